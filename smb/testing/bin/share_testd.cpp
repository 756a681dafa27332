// vorn-share-testd: the SMB server as the daemon builds it (127.0.0.1, a port the system chooses,
// NetBIOS name "VORN", user "vorn", share "Vorn") over the drive's real engine: a drive root in a
// temporary folder (or --dir) with a local-directory chunk store, files finalized by the engine's
// own pipeline. Test builds only. Prints the port on its own line, then serves until SIGTERM or
// SIGINT.
//
// Standard input takes one command a line, for tests that change the drive behind the share's
// back as another device would: "pull <name> <text>" writes <text> into the root's file <name>
// through the engine and announces it as a pulled change; each command answers "ok" or an error
// line on standard error.
//
//   VORN_SMB_PASSWORD=... vorn-share-testd [--dir <folder>] [--debug] [--threads N]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "vorn/engine/engine.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/smb/backend.h"
#include "vorn/smb_server/server.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/temp_dir.h"

namespace asio = boost::asio;
using namespace vorn;

namespace {

// Writes `text` into the root's file `name` through the engine, then tells the change log as the
// sync client tells it of a pulled change.
asio::awaitable<std::string> pull(std::shared_ptr<engine::Engine> e, std::string name, std::string text) {
  auto found = e->lookup(meta::NodeId::ROOT, name);
  if (!found) co_return found.error().text();
  meta::NodeId id;
  if (*found) {
    id = **found;
  } else {
    auto made = e->create(meta::NodeId::ROOT, name);
    if (!made) co_return made.error().text();
    id = *made;
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto wrote = co_await e->write(id, 0, bytes);
  if (!wrote) co_return wrote.error().text();
  e->changes()->changed(sync::RemoteChange::named(name, meta::NodeId::ROOT, id));
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool debug = false;
  std::size_t threads = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    if (std::strcmp(argv[i], "--debug") == 0) debug = true;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::strtoul(argv[++i], nullptr, 10);
  }
  runtime::log::install_default();
  if (debug) runtime::log::set_level(spdlog::level::debug);
  const char* password = std::getenv("VORN_SMB_PASSWORD");
  if (password == nullptr || *password == '\0' || threads < 1 || threads > 64) {
    std::fprintf(stderr, "usage: VORN_SMB_PASSWORD=<password> vorn-share-testd [--dir <folder>] [--debug] [--threads N]\n");
    return 2;
  }
  std::optional<vorn::testing::TempDir> temp;
  if (dir.empty()) {
    temp.emplace();
    dir = temp->path();
  }
  const std::filesystem::path root(dir);

  runtime::Runtime rt{runtime::Runtime::Options{.threads = threads, .blocking_threads = 4}};
  auto config = engine::EngineConfig::make(root / "drive");
  config.trash_dir = root / "trash";
  config.cache = storage::CacheOptions{.dir = root / "cache", .min_free_bytes = 0};
  auto store = storage::S3Store::local_dir(root / "blobs", rt.executor());
  if (!store) {
    std::fprintf(stderr, "vorn-share-testd: the local store does not open\n");
    return 1;
  }
  engine::EngineHost host;
  host.executor = rt.executor();
  host.blocking = &rt.blocking();
  auto opened = rt.block_on(engine::Engine::open(std::move(config), *store, std::move(host)));
  if (!opened) {
    std::fprintf(stderr, "vorn-share-testd: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::shared_ptr<engine::Engine> drive = *opened;

  auto built = smb_server::SmbServer::builder()
                   .listen({asio::ip::make_address_v4("127.0.0.1"), 0})
                   .netbios_name("VORN")
                   .user("vorn", password)
                   .share(smb_server::Share("Vorn", std::make_shared<smb::VornBackend>(drive, rt.executor()))
                              .user("vorn", smb_server::Access::ReadWrite))
                   .build();
  if (!built) {
    std::fprintf(stderr, "vorn-share-testd: %s\n", built.error().text().c_str());
    return 1;
  }
  smb_server::SmbServer server = std::move(*built);
  auto port = rt.block_on(server.bind());
  if (!port) {
    std::fprintf(stderr, "vorn-share-testd: bind failed: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(port->port()));
  std::fflush(stdout);

  // Commands from standard input, on a thread of their own; its end (EOF) changes nothing.
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb, name, text;
      words >> verb >> name;
      std::getline(words >> std::ws, text);
      if (verb != "pull" || name.empty()) {
        std::fprintf(stderr, "vorn-share-testd: unknown command\n");
        continue;
      }
      const std::string failed = rt.block_on(pull(drive, name, text));
      if (failed.empty()) {
        std::printf("ok\n");
      } else {
        std::fprintf(stderr, "vorn-share-testd: %s\n", failed.c_str());
      }
      std::fflush(stdout);
    }
  });
  commands.detach();

  asio::signal_set signals(rt.io(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { server.shutdown(); });
  (void)rt.block_on(server.serve());
  (void)rt.block_on(drive->shutdown());
  drive.reset();
  rt.stop();
  temp.reset();
  // The process is ending: what the tasks posted last would run inside the runtime's teardown.
  // Only the output streams are flushed: flushing every stream would wait for standard input's
  // lock, which the command thread holds while it waits for a line that may never come.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
