// vorn-smb-testd: the SMB server as the daemon builds it (127.0.0.1, a port the system chooses,
// NetBIOS name "VORN", user "vorn", share "Vorn"), over a plain folder instead of the engine.
// Test builds only. Prints the port on its own line, then serves until SIGTERM or SIGINT.
// `--debug` logs every target at debug level (peer tests read that log for secrets); `--threads N`
// runs the runtime on N threads instead of 4 (to see what a benchmark owes to thread hand-overs).
//
//   VORN_SMB_PASSWORD=... vorn-smb-testd --dir <folder> [--debug] [--threads N]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorn/smb_server/testing/folder_backend.h"
#include "log.h"
#include "vorn/smb_server/server.h"

namespace asio = boost::asio;
using namespace vorn::smb_server;

int main(int argc, char** argv) {
  std::string dir;
  bool debug = false;
  int threads = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    if (std::strcmp(argv[i], "--debug") == 0) debug = true;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
  }
  log::install_default();
  if (debug) log::set_level(spdlog::level::debug);
  const char* password = std::getenv("VORN_SMB_PASSWORD");
  if (dir.empty() || password == nullptr || *password == '\0' || threads < 1 || threads > 64) {
    std::fprintf(stderr,
                 "usage: VORN_SMB_PASSWORD=<password> vorn-smb-testd --dir <folder> [--debug]"
                 " [--threads N]\n");
    return 2;
  }

  auto built = SmbServer::builder()
                   .listen({asio::ip::make_address_v4("127.0.0.1"), 0})
                   .netbios_name("VORN")
                   .user("vorn", password)
                   .share(Share::make("Vorn", testing::FolderBackend(dir)).user("vorn", Access::ReadWrite))
                   .build();
  if (!built) {
    std::fprintf(stderr, "vorn-smb-testd: %s\n", built.error().text().c_str());
    return 1;
  }
  SmbServer server = std::move(*built);

  asio::io_context io;
  auto bound = asio::co_spawn(io, server.bind(), asio::use_future);
  io.run();
  io.restart();
  auto port = bound.get();
  if (!port) {
    std::fprintf(stderr, "vorn-smb-testd: bind failed: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(port->port()));
  std::fflush(stdout);

  // A signal stops the server as the daemon does: every connection is ended and joined, and
  // `serve` returns once they all have.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { server.shutdown(); });
  asio::co_spawn(io, server.serve(), [&](std::exception_ptr, IoResult) { io.stop(); });
  std::vector<std::thread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : runners) t.join();
  // What the server's tasks posted last (a strand let go after a task's end) would run inside
  // the io_context's destruction. The process is ending: leave at once.
  std::fflush(nullptr);
  std::_Exit(0);
}
