// Who owns the other end of a loopback TCP connection. The kernel knows each socket's owner; for
// a connection on this machine both ends are sockets here, so the peer's end can be looked up by
// its exact pair of endpoints.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vorn/base/text.h"
#include "vorn/fskit/server.h"
#include "vorn/platform/fd.h"

namespace vorn::fskit::server {

namespace {

using tcp = boost::asio::ip::tcp;

// The socket-diagnostics query: the socket whose source is `from` and destination `to`.
std::optional<std::uint32_t> owner_by_netlink(const tcp::endpoint& from, const tcp::endpoint& to) {
  const bool v4 = from.address().is_v4();
  if (v4 != to.address().is_v4()) return std::nullopt;
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.ok()) return std::nullopt;
  struct timeval tv {1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(from.port());
  msg.req.id.idiag_dport = htons(to.port());
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (v4) {
    const auto a = from.address().to_v4().to_bytes();
    const auto b = to.address().to_v4().to_bytes();
    std::memcpy(msg.req.id.idiag_src, a.data(), a.size());
    std::memcpy(msg.req.id.idiag_dst, b.data(), b.size());
  } else {
    const auto a = from.address().to_v6().to_bytes();
    const auto b = to.address().to_v6().to_bytes();
    std::memcpy(msg.req.id.idiag_src, a.data(), a.size());
    std::memcpy(msg.req.id.idiag_dst, b.data(), b.size());
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  const auto len = static_cast<std::size_t>(n);
  // The netlink macros are C casts; the walk is written out instead.
  std::size_t at = 0;
  while (len - at >= sizeof(nlmsghdr)) {
    nlmsghdr h{};
    std::memcpy(&h, buf + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - at) break;
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg d{};
      std::memcpy(&d, buf + at + NLMSG_LENGTH(0), sizeof d);
      if (ntohs(d.id.idiag_sport) == from.port() && ntohs(d.id.idiag_dport) == to.port()) return d.idiag_uid;
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return std::nullopt;
}

// "0100007F:1F90" as /proc/net/tcp writes an IPv4 endpoint.
std::string proc_endpoint(const tcp::endpoint& e) {
  const auto b = e.address().to_v4().to_bytes();
  char out[16];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X:%04X", b[3], b[2], b[1], b[0], e.port());
  return out;
}

std::optional<std::uint32_t> owner_by_proc(const tcp::endpoint& from, const tcp::endpoint& to) {
  if (!from.address().is_v4() || !to.address().is_v4()) return std::nullopt;
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  const std::string want_local = proc_endpoint(from);
  const std::string want_remote = proc_endpoint(to);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != want_local || remote != want_remote) continue;
    auto n = base::parse_u64(uid);
    if (!n || *n > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> peer_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  // The peer's socket runs from its address (our remote) to ours.
  if (auto uid = owner_by_netlink(remote, local)) return uid;
  return owner_by_proc(remote, local);
}

}  // namespace vorn::fskit::server
