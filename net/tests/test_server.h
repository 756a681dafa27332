// A small scripted HTTP/1.1 server on 127.0.0.1 for the client's tests, with TLS certificates made
// on the spot with OpenSSL. It runs on a thread and io_context of its own, so the client's
// manual clock and event loop do not drive it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vorn/base/check.h"

namespace vorn::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// ---- certificates ----------------------------------------------------------------------------

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Takes ownership of the memory BIO. The bytes belong to the BIO and carry no terminating NUL, so
// they are copied by length before it is freed.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// The context lets OpenSSL build values that depend on the certificates: "hash" is computed from
// the public key of `cert`, so that key must be set already. For a self-signed certificate,
// `issuer` is `cert` itself.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // OpenSSL gives null for a value it cannot parse, so a malformed `san` passed to `TestPki::make`
  // stops here.
  VORN_CHECK(ext != nullptr, "test certificate extension");
  // The certificate takes a copy, which is why `ext` is freed afterwards; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller frees. The caller adds the extensions first and
// signs last, because the signature covers them.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, so small clock differences do not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so adding the CN changes the certificate itself and the name
  // is not freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate names itself, as a root does; the leaf's issuer must equal the
  // CA's subject for a client to build the chain.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

}  // namespace detail

// A CA and a server certificate it signed for `san` (an OpenSSL subjectAltName value such as
// "IP:127.0.0.1,DNS:localhost").
struct TestPki {
  KeyPair ca;
  KeyPair server;

  // Each call makes fresh keys, so a client that trusts the `ca` of one result rejects a server
  // using another's. Clients are given `ca.cert_pem`; `server` goes to `TestServer`.
  static TestPki make(const std::string& san) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    VORN_CHECK(ca_key && leaf_key, "test keys");
    X509* ca = detail::make_cert(ca_key, "Vorn Test CA", nullptr, nullptr, 1);
    detail::add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    detail::add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    detail::add_ext(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());
    X509* leaf = detail::make_cert(leaf_key, "test server", ca, ca_key, 2);
    detail::add_ext(leaf, ca, NID_basic_constraints, "CA:FALSE");
    detail::add_ext(leaf, ca, NID_subject_alt_name, san.c_str());
    detail::add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key, not the leaf's own; this is what ties the leaf to `ca`.
    X509_sign(leaf, ca_key, EVP_sha256());
    TestPki pki{{detail::pem_of(ca), detail::pem_of(ca_key)}, {detail::pem_of(leaf), detail::pem_of(leaf_key)}};
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
    return pki;
  }
};

// A file that is removed with the object.
struct TempFile {
  explicit TempFile(const std::string& text) {
    // A writable array, since `mkstemp` replaces the six X's in place with the name it created.
    char name[] = "/tmp/vorn-net-test-XXXXXX";
    const int fd = mkstemp(name);
    VORN_CHECK(fd >= 0, "temporary file");
    close(fd);
    path = name;
    // The temporary stream is flushed and closed at the end of this statement, so the text can be
    // read by path once the constructor returns.
    std::ofstream(path) << text;
  }
  ~TempFile() { std::remove(path.c_str()); }
  // A copy would remove the same path a second time, and while the other object still used it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
};

// ---- the server ------------------------------------------------------------------------------

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection it came on, from 1

  // Names compare without regard to case. A repeated header gives its first value only; the others
  // are in `headers`. An empty value is still a value, distinct from none.
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

// What the server does with one request.
struct Action {
  std::string raw;           // bytes written back as they are
  bool close = false;        // close the connection after writing
  // Tested before `close`, so with both set the connection stays open.
  bool stall = false;        // after writing, keep the connection open and read nothing more
  bool skip_request = false; // answer without reading the request (only for `on_accept`)
};

// `answer(200, "OK", "hi")` gives the status line, "Content-Length: 2", an empty line and "hi".
// Each line in `extra_headers` must bring its own CRLF, as only the empty line's is added after
// them.
inline std::string answer(unsigned status, const std::string& reason, const std::string& body,
                          const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

class TestServer {
 public:
  using Handler = std::function<Action(const Seen&)>;

  // Plain HTTP, or TLS with `tls` as the server's certificate and key. With `stall_handshake`,
  // TLS connections are accepted and then left without a handshake.
  explicit TestServer(Handler handler, std::optional<KeyPair> tls = std::nullopt, bool stall_handshake = false)
      : handler_(std::move(handler)), stall_handshake_(stall_handshake), acceptor_(io_) {
    if (tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
      // The SSL_CTX_set_tlsext_servername_* macros, spelt out: they cast in old style.
      SSL_CTX_callback_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                            reinterpret_cast<void (*)()>(&TestServer::on_servername));
      SSL_CTX_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, this);
    }
    // Port 0 lets the system pick a free port, so servers can run side by side; the real number is
    // known only after `bind`.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because `run()` returns at once when the context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // `stop` abandons pending waits, including those in `hold`; the join then waits for a handler
  // still running. Suspended connections are destroyed later, with `io_`.
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counts requests read in full, so on a reused connection it can exceed `accepted()`.
  [[nodiscard]] std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  [[nodiscard]] std::string server_name() const {
    std::lock_guard lock(mutex_);
    return sni_;
  }

 private:
  // Runs on the server's thread during the handshake. It only records the name, empty when the
  // client sent none, and the same certificate is served whatever was asked for. A later handshake
  // overwrites it.
  static int on_servername(SSL* ssl_handle, int*, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    const char* name = SSL_get_servername(ssl_handle, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    self->sni_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::size_t n = ++accepted_;
      // Each connection has its own coroutine, so a stalled one does not hold up accepting.
      asio::co_spawn(io_, serve(std::move(socket), n), asio::detached);
    }
  }

  // Suspends the caller, whose frame owns the socket and so keeps it open.
  asio::awaitable<void> hold() {
    asio::steady_timer forever(io_, std::chrono::hours(24));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t n) {
    if (tls_) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      if (stall_handshake_) {
        co_await hold();
        co_return;
      }
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await exchange(stream, n);
    } else {
      co_await exchange(socket, n);
    }
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, std::size_t n) {
    // Lives across requests because a read may take in bytes of the next one; the parser handles a
    // single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit of 1 MiB for requests; a body above 64 MiB fails the read and
      // ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& req = parser.get();
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      s.body = req.body();
      s.connection = n;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is written, so a client holding a response finds its request
        // in `seen()`.
        seen_.push_back(s);
      }
      // Called on the server's thread without the lock, so it may call `seen()`; while it runs,
      // every connection waits.
      Action a = handler_(s);
      if (!a.raw.empty()) {
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(a.raw), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (a.stall) {
        co_await hold();
        co_return;
      }
      if (a.close) {
        // Closes the TCP socket directly, so a TLS client sees the stream end without a
        // close_notify.
        beast::get_lowest_layer(stream).close();
        co_return;
      }
    }
  }

  Handler handler_;
  bool stall_handshake_;
  // Declared before `acceptor_`, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> accepted_{0};
  // Guards `seen_` and `sni_`, written by the server's thread and read by the test's.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::string sni_;
};

}  // namespace vorn::net::testing
