// Test helpers: a blocking loopback client that speaks raw frames, and frame bytes built by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/endian.h"

namespace vorn::fskit::testing {

// Builds length-prefixed frames and exchanges them over a blocking loopback socket. A frame starts
// with eight bytes, two little-endian 32-bit lengths for header and payload, followed by the two
// parts in that order; read_frame undoes what frame lays out. The prefix can also be made alone,
// so a test can announce lengths that differ from the bytes it sends. The client connects while it
// is constructed, so connected() is the first thing to ask.
inline std::string prefix(std::uint32_t h, std::uint32_t p) {
  std::string out(8, '\0');
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(out.data()), h);
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(out.data()) + 4, p);
  return out;
}

inline std::string frame(std::string_view header, std::string_view payload = {}) {
  return prefix(static_cast<std::uint32_t>(header.size()), static_cast<std::uint32_t>(payload.size())) +
         std::string(header) + std::string(payload);
}

struct RawFrame {
  std::string header;
  std::string payload;
};

// One blocking connection to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The destructor closes the descriptor, so a copy would close the same number twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into a false return instead of a SIGPIPE that ends the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_frame(std::string_view header, std::string_view payload = {}) { return send(frame(header, payload)); }
  // Ends only the sending direction: the peer sees the end of the stream while its replies can
  // still be read.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

  // The next frame, or none when the stream ends first.
  std::optional<RawFrame> read_frame() {
    std::string pre;
    if (!read_n(8, pre)) return std::nullopt;
    const auto h = base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(pre.data()));
    const auto p = base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(pre.data()) + 4);
    RawFrame f;
    // A zero length succeeds without touching the socket, so lengths 3 and 0 give a three-byte
    // header and an empty payload.
    if (!read_n(h, f.header) || !read_n(p, f.payload)) return std::nullopt;
    return f;
  }
  // True when the daemon closed the connection (a read finds the end of the stream).
  bool closed_by_peer() {
    char c;
    // Blocks until a byte or the end arrives; a waiting byte is consumed and gives false, so read
    // expected frames first.
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  int fd() const { return fd_; }

 private:
  bool read_n(std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vorn::fskit::testing
