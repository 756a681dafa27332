/*
 * Runs the helper's process: it settles the configuration, binds the socket and then accepts
 * connections until SIGTERM or SIGINT. Each caller is identified from its socket and its program
 * looked up in the allowed list, and only a match gets a service carrying the caller's own ids;
 * others get a fixed refusal. Every connection is its own task on the single socket thread, while
 * the file-system work runs on a separate blocking pool. The process leaves without unwinding, so
 * what the tasks point to in the main function stays alive for them.
 */
#include "vorn/mount_helper/helper.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "vorn/runtime/frame.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"

namespace vorn::mount_helper {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

spdlog::logger& logger() {
  // The target is looked up once and kept, so the first use has to come after the log is
  // installed, as it does in helperMain.
  static spdlog::logger& l = runtime::log::target(log_target);
  return l;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Callers get only these fixed texts, and the details go to the log. This one also answers a
// caller whose program path could not be read.
constexpr std::string_view credentials_refusal = "refusing a caller whose credentials cannot be read";
constexpr std::string_view program_refusal = "refusing a caller that is not one of the programs this service serves";

// A pause after a failed accept (out of descriptors, say), so the loop does not spin on it.
constexpr std::chrono::milliseconds accept_retry_after{100};

struct Settings {
  std::string socket_path;
  std::string parent;
  std::vector<std::string> programs;  // resolved
  std::chrono::milliseconds request_timeout;
};

Settings settle(const HelperConfig& config) {
  Settings s{config.socket_path, config.mountpoint_parent, {}, std::chrono::milliseconds(config.request_timeout_ms)};
  for (const auto& program : config.allowed_programs) {
    char resolved[PATH_MAX];
    // Callers are matched by the path behind their /proc exe link, which has no symbolic links in
    // it, so a program allowed through a link must be resolved to compare equal. This happens once
    // at start: a link changed later has no effect until a restart.
    if (::realpath(program.c_str(), resolved) != nullptr) {
      s.programs.emplace_back(resolved);
    } else {
      logger().warn("an allowed program cannot be found; it is kept as written program={} error={}", program,
                    system_text(errno));
      // Kept so that a program installed later at exactly this path still matches.
      s.programs.push_back(program);
    }
  }
  return s;
}

// One connection: its request, then its reply. `service` is empty for a refused caller, who is
// answered `refusal` whatever it asked.
asio::awaitable<void> serve(Local::socket socket, std::optional<Service> service, std::string refusal,
                            std::chrono::milliseconds timeout, asio::thread_pool* pool) {
  // The socket and the timer share the helper's one socket thread, so the timer may close the
  // socket under a pending read or write: that read or write then fails and the task ends.
  asio::steady_timer deadline(socket.get_executor(), timeout);
  // A cancelled wait arrives here with an error and must leave the socket alone; only a real
  // expiry closes it.
  deadline.async_wait([&socket](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  runtime::StreamIo io(socket);
  runtime::FrameReader reader(io, max_request_part_bytes);
  // A refused caller's request is read too, under the same size and time limits. If no whole frame
  // arrives, the connection ends without a reply.
  auto frame = co_await reader.read_frame();
  if (!frame) {
    logger().debug("connection ended error={}", frame.error().text());
    co_return;
  }
  Reply reply;
  if (service) {
    // The job borrows the service and the frame from this coroutine, which stays suspended until
    // the job is done.
    auto job = [&] { return answer(*service, frame->header); };
    // The service blocks on the file system, which would stall every connection if done on the
    // socket thread. The deadline keeps running meanwhile; if it closes the socket, the folder
    // work still goes on and only the reply is lost.
    reply = co_await runtime::run_blocking(*pool, std::move(job));
  } else {
    reply.error = std::move(refusal);
  }
  const std::string header = encode_reply(reply);
  runtime::FrameWriter writer(io);
  const std::span<const std::uint8_t> no_payload;
  auto written = co_await writer.write_frame(header, no_payload);
  if (!written) logger().debug("connection ended error={}", written.error().text());
  deadline.cancel();
  boost::system::error_code ignored;
  socket.shutdown(Local::socket::shutdown_both, ignored);
}

bool allowed(const Settings& s, const std::string& program) {
  return std::find(s.programs.begin(), s.programs.end(), program) != s.programs.end();
}

asio::awaitable<void> accept_loop(Local::acceptor* acceptor, const Settings* s, asio::thread_pool* pool) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      logger().warn("accept failed; trying again error={}", ec.message());
      asio::steady_timer pause(ex, accept_retry_after);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    std::optional<Service> service;
    std::string refusal;
    // The caller is read before the socket is moved into its task below.
    auto caller = read_caller(socket.native_handle());
    if (!caller) {
      logger().info("refused a connection: {}", caller.error());
      refusal = credentials_refusal;
    } else if (!allowed(*s, caller->program)) {
      logger().info("refused a connection from uid {}: its program is not one this service serves program={}",
                    caller->uid, caller->program);
      refusal = program_refusal;
    } else {
      service.emplace(caller->uid, caller->gid, s->parent);
      logger().info("accepted a connection from uid {}", caller->uid);
    }
    // Spawned rather than awaited, so a slow caller does not hold up the next accept.
    runtime::spawn(ex, serve(std::move(socket), std::move(service), std::move(refusal), s->request_timeout, pool),
                   "mount-helper connection");
  }
}

// Binds the socket, replacing a stale one that nothing serves; the socket's folder is made when it
// is missing. Anyone may connect (mode 0666): callers are checked at accept.
std::expected<void, std::string> bind_socket(Local::acceptor& acceptor, const std::string& path) {
  const auto slash = path.rfind('/');
  // Only the last folder is made: for "/run/vorn/mount-helper.sock" that is "/run/vorn", and
  // "/run" must exist already. A path without a folder, or directly under "/", needs none.
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected("cannot make the socket's folder " + folder + ": " + system_text(errno));
  }
  try {
    const Local::endpoint endpoint(path);
    struct stat st {};
    // Binding fails while any entry has this name, so an old socket must go first. The check does
    // not follow a link, so a link is refused as not being a socket.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected(path + " exists and is not a socket");
      Local::socket probe(acceptor.get_executor());
      boost::system::error_code ec;
      // A connect that succeeds proves that a process is listening there, and its socket must not
      // be taken away.
      probe.connect(endpoint, ec);
      if (!ec) return std::unexpected("another mount helper is serving at " + path);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("cannot remove the stale socket " + path + ": " + system_text(errno));
    }
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(Local::acceptor::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    return std::unexpected("cannot listen at " + path + ": " + e.code().message());
  }
  // Connecting needs write permission on the socket file, and under the mask of 022 the bind
  // leaves 0755, which gives that to the owner alone.
  if (::chmod(path.c_str(), 0666) != 0) return std::unexpected("chmod " + path + ": " + system_text(errno));
  return {};
}

[[noreturn]] void leave(int status) {
  // _Exit does not flush the C streams, so it is done here.
  std::fflush(nullptr);
  // The runtime's threads are still running: no destructor may run under them.
  std::_Exit(status);
}

}  // namespace

// The ids are those the kernel recorded when the caller connected, not anything the caller sent;
// the program is looked up now, through the process id.
std::expected<Caller, std::string> read_caller(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected("its credentials cannot be read: " + system_text(errno));
  // Without a process at the other end (or with ids the kernel could not map into this
  // namespace), nothing says who is asking.
  if (len != sizeof cred || cred.pid <= 0 || cred.uid == static_cast<uid_t>(-1) || cred.gid == static_cast<gid_t>(-1))
    return std::unexpected(std::string("its credentials cannot be read"));
  Caller caller{cred.uid, cred.gid, cred.pid, {}};
  // If the program's file was deleted or replaced while it runs, the kernel adds " (deleted)" to
  // this path, so it no longer matches its allowed entry until the caller is restarted.
  const std::string exe = "/proc/" + std::to_string(cred.pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
  if (n < 0) return std::unexpected("its program cannot be read: " + system_text(errno));
  // readlink cuts a long path without saying so and adds no final NUL. A full buffer may therefore
  // hold only part of a path: with 4096 bytes, 4095 is accepted and 4096 refused.
  if (static_cast<std::size_t>(n) >= sizeof target) return std::unexpected(std::string("its program cannot be read"));
  caller.program.assign(target, static_cast<std::size_t>(n));
  return caller;
}

void helperMain(const HelperConfig& config) {
  // A new mount point's mode is exactly 0755; the mask must not narrow it.
  ::umask(022);
  // Writing to a caller that has gone must return an error to its task, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  runtime::log::install_default();
  const Settings settings = settle(config);
  if (settings.programs.empty()) logger().warn("no program may call this mount helper; every caller is refused");

  // One socket thread is what lets a connection's timer and its reads share the socket without a
  // lock. Two blocking threads let two requests work on folders at once.
  runtime::Runtime rt(runtime::Runtime::Options{.threads = 1, .blocking_threads = 2});
  Local::acceptor acceptor(rt.io());
  auto bound = bind_socket(acceptor, settings.socket_path);
  if (!bound) {
    logger().error("the mount helper cannot start: {}", bound.error());
    leave(1);
  }

  asio::signal_set signals(rt.io(), SIGTERM, SIGINT);
  // This runs as an ordinary handler on the runtime's thread, not inside the signal itself, so it
  // may log and flush.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    ::unlink(settings.socket_path.c_str());
    logger().info("mount helper stopped");
    leave(0);
  });
  logger().info("mount helper listening socket={}", settings.socket_path);
  runtime::spawn(rt.executor(), accept_loop(&acceptor, &settings, &rt.blocking()), "mount-helper accept");
  // pause returns after each handled signal, hence the loop; the process ends only through leave.
  for (;;) ::pause();
}

}  // namespace vorn::mount_helper
