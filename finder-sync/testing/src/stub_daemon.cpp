/*
 * Starts the stub daemon as a child process, gives it a channel key and steers it over a loopback
 * control socket. Each command is one line of JSON answered by one line, and add, set, requests
 * and clear are all built on command(). Failures end the test's process through VORN_CHECK or
 * VORN_FATAL, so callers have no errors to handle. The socket and its buffer have no lock, so use
 * a stub from one thread at a time.
 */
#include "vorn/finder_sync/testing/stub_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <sstream>

#include "vorn/base/check.h"
#include "vorn/platform/keychain.h"

namespace vorn::finder_sync::testing {

namespace {

// The next line from the control socket.
std::string readLine(int fd, std::string& buffer) {
  // A read may return part of a line or more than one. With "ok\nne" buffered this returns "ok"
  // and keeps "ne" for the next call, so the same buffer must be passed each time.
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string out = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return out;
    }
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    VORN_CHECK(n > 0, "the stub daemon went away");
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

StubDaemon::StubDaemon(const std::string& script, const std::filesystem::path& keychain, std::vector<std::string> extra)
    : keychain_(keychain) {
  // Stubs that share a keychain folder share its key, as one user's daemons do.
  std::vector<std::uint8_t> key(32);
  auto found = platform::keychain::find_generic_password("com.vorn.client.channel", keychain);
  if (found && *found) {
    key = found->value().expose();
  } else {
    std::random_device rd;
    // Keeps the low 8 bits of each random value.
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
    auto stored = platform::keychain::add_generic_password("com.vorn.client.channel", key, keychain);
    VORN_CHECK(stored.has_value(), "cannot store the test's channel key");
  }
  std::string hex;
  for (const auto b : key) {
    // Room for two digits and the terminating zero; byte 10 becomes "0a".
    std::array<char, 3> two{};
    std::snprintf(two.data(), two.size(), "%02x", b);
    hex += two.data();
  }
  std::vector<std::string> args{"/usr/bin/python3", script, "--key", hex};
  args.insert(args.end(), extra.begin(), extra.end());
  auto started = platform::Child::start(std::move(args), platform::Child::Options{.pipe_stdin = true});
  VORN_CHECK(started.has_value(), "the stub daemon did not start");
  child_ = std::make_unique<platform::Child>(std::move(*started));
  // The stub announces its ports in its first line, so waiting for it also means waiting until the
  // stub has got that far. Nothing else is read from its output, which is then closed.
  const auto first_line = child_->read_line();
  child_->close_stdout();
  VORN_CHECK(first_line.has_value(), "the stub daemon went away");
  const std::string first = *first_line;
  unsigned volume = 0;
  unsigned control = 0;
  // "ports 5001 5002" gives 5001 for clients and 5002 for control; anything without two numbers
  // fails the test.
  VORN_CHECK(std::sscanf(first.c_str(), "ports %u %u", &volume, &control) == 2, "the stub daemon's first line");
  port_ = static_cast<std::uint16_t>(volume);
  control_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(control));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  VORN_CHECK(::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "the stub's control port");
}

StubDaemon::~StubDaemon() {
  if (control_ >= 0) ::close(control_);
  child_.reset();  // closes its standard input, then SIGTERM and the wait
}

// Points a client at the keychain folder that holds this stub's key.
fskit_module::ClientOptions StubDaemon::clientOptions() const {
  fskit_module::ClientOptions o;
  o.keychain_folder = keychain_;
  return o;
}

std::string StubDaemon::line(const std::string& text) {
  const std::string out = text + "\n";
  std::size_t sent = 0;
  // write() may accept only part of the text, so the rest is sent until none is left.
  while (sent < out.size()) {
    const ssize_t n = ::write(control_, out.data() + sent, out.size() - sent);
    VORN_CHECK(n > 0, "write to the stub's control port");
    sent += static_cast<std::size_t>(n);
  }
  return readLine(control_, buffer_);
}

// The reply is read before this returns, so only one command is under way at a time.
boost::json::value StubDaemon::command(boost::json::object cmd) {
  const auto reply = boost::json::parse(line(boost::json::serialize(cmd)));
  const auto& obj = reply.as_object();
  if (const auto* e = obj.if_contains("error")) {
    VORN_FATAL(std::string("stub daemon command failed: ") + boost::json::serialize(*e));
  }
  return obj.at("ok");
}

// The three names set here overwrite any that the caller put in `fields`. Returns the id from the
// stub's reply.
std::uint64_t StubDaemon::add(const std::string& path, const std::string& kind, boost::json::object fields) {
  fields["cmd"] = "add";
  fields["path"] = path;
  fields["kind"] = kind;
  return command(std::move(fields)).as_object().at("id").to_number<std::uint64_t>();
}

std::uint64_t StubDaemon::set(const std::string& path, boost::json::object fields) {
  fields["cmd"] = "set";
  fields["path"] = path;
  return command(std::move(fields)).as_object().at("id").to_number<std::uint64_t>();
}

std::vector<std::pair<std::string, boost::json::object>> StubDaemon::requests() {
  std::vector<std::pair<std::string, boost::json::object>> out;
  // Kept in a named variable because the loop refers into it. Each entry is an array of the
  // operation's name and its fields.
  const auto all = command({{"cmd", "requests"}});
  for (const auto& r : all.as_object().at("requests").as_array()) {
    out.emplace_back(std::string(r.as_array()[0].as_string()), r.as_array()[1].as_object());
  }
  return out;
}

// Fetches the whole list on each call, so a test that polls it sees new requests.
std::size_t StubDaemon::count(const std::string& op) {
  std::size_t n = 0;
  for (const auto& [o, f] : requests()) n += o == op ? 1u : 0u;
  return n;
}

void StubDaemon::clear() { command({{"cmd", "clear"}}); }

}  // namespace vorn::finder_sync::testing
