// vorn-volume-testd: the volume-protocol server as the daemon runs it, over a real engine on a
// drive root under --data-dir with a local-directory store and no sync client. Test builds only.
// Binds 127.0.0.1, prints the port on its own line, then serves until SIGTERM or SIGINT.
//
//   vorn-volume-testd --data-dir DIR [--backend local] [--blob-dir DIR] [--drive-id ID]
//                     [--channel-key FILE] [--port N] [--volume-name NAME] [--debug]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "vorn/engine/engine.h"
#include "vorn/fskit/channel.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/options.h"

namespace asio = boost::asio;
using namespace vorn;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "vorn-volume-testd: %s\nusage: vorn-volume-testd --data-dir DIR [--backend local] [--blob-dir DIR]"
               " [--drive-id ID] [--channel-key FILE] [--port N] [--volume-name NAME] [--debug]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, blob_dir, channel_key, volume = "Vorn", drive = "test-drive", backend = "local";
  std::uint16_t port = 0;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--debug") {
      debug = true;
      continue;
    }
    if ((v = value()) == nullptr) return usage(("missing value for " + a).c_str());
    if (a == "--data-dir") data_dir = v;
    else if (a == "--blob-dir") blob_dir = v;
    else if (a == "--channel-key") channel_key = v;
    else if (a == "--volume-name") volume = v;
    else if (a == "--drive-id") drive = v;
    else if (a == "--backend") backend = v;
    else if (a == "--port") port = static_cast<std::uint16_t>(std::atoi(v));
    else return usage(("unknown option " + a).c_str());
  }
  if (data_dir.empty()) return usage("--data-dir is required");
  auto chosen = storage::parse_backend(backend);
  if (!chosen || *chosen != storage::Backend::Local) return usage("only --backend local serves a test daemon");

  runtime::log::install_default();
  runtime::log::set_level(debug ? spdlog::level::trace : spdlog::level::info);

  // Started before anything else, as the daemon does: the key must load or be made.
  std::optional<fskit::ChannelKey> key;
  if (!channel_key.empty()) {
    auto k = fskit::ChannelKey::load_or_make(channel_key);
    if (!k) {
      std::fprintf(stderr, "vorn-volume-testd: %s\n", k.error().text().c_str());
      return 1;
    }
    key = *k;
  }

  runtime::Runtime rt;
  const std::filesystem::path root = std::filesystem::path(data_dir) / "drives" / drive;
  std::filesystem::create_directories(root);
  storage::BlobArgs args;
  args.backend = storage::Backend::Local;
  if (!blob_dir.empty()) args.blob_dir = blob_dir;
  storage::OpenContext ctx;
  ctx.executor = rt.executor();
  ctx.blocking = rt.blocking().get_executor();
  auto store = args.open(std::filesystem::path(data_dir) / "blobs", ctx);
  if (!store) {
    std::fprintf(stderr, "vorn-volume-testd: %s\n", store.error().text().c_str());
    return 1;
  }
  auto config = engine::EngineConfig::make(root);
  config.trash_dir = std::filesystem::path(data_dir) / "trash";
  engine::EngineHost host;
  host.executor = rt.executor();
  host.blocking = &rt.blocking();
  auto opened = rt.block_on(engine::Engine::open(config, *store, host));
  if (!opened) {
    std::fprintf(stderr, "vorn-volume-testd: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto daemon = fskit::Daemon::make(*opened, volume);
  daemon->serve_drive(drive);
  if (key) daemon->require_channel_key(*key);

  auto listener = runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), port},
                                          {.name = "fskit::server"});
  if (!listener) {
    std::fprintf(stderr, "vorn-volume-testd: bind failed: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(listener->local_endpoint().port()));
  std::fflush(stdout);

  runtime::Event stop;
  asio::signal_set signals(rt.io(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set(); });
  auto serve = [&]() -> asio::awaitable<void> {
    auto stopped = [&]() -> asio::awaitable<void> { co_await stop.wait(); };
    co_await daemon->serve(*listener, stopped());
  };
  rt.block_on(serve());
  auto shut = rt.block_on((*opened)->shutdown());
  (void)shut;
  std::fflush(nullptr);
  std::_Exit(0);
}
