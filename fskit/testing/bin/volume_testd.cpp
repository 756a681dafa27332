// vorn-volume-testd: the volume-protocol server as the daemon runs it, over a real engine on a
// drive root under --data-dir with no sync client, its store a local directory or, with --s3-url,
// a prefix of an S3 server's bucket (the keys from VORN_TEST_S3_KEY_ID and VORN_TEST_S3_SECRET, so
// they never show in a process listing). With VORN_TEST_DRIVE_KEY (64 hex digits) set, the drive
// seals with that key as key version 1. Test builds only. Binds 127.0.0.1, prints the port on its
// own line, then serves until SIGTERM or SIGINT.
//
//   vorn-volume-testd --data-dir DIR [--backend local] [--blob-dir DIR] [--drive-id ID]
//                     [--s3-url URL [--s3-bucket NAME] [--s3-prefix PREFIX]]
//                     [--channel-key FILE] [--port N] [--volume-name NAME] [--debug]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/fskit/channel.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/options.h"

namespace asio = boost::asio;
using namespace vorn;

// Setup runs in a fixed order: options, channel key, store, drive key, engine, daemon, then
// listener, since the engine takes the store and keys and the daemon takes the engine. A refused
// option or drive key ends the process with 2, and a reported failure to load, open or bind ends
// it with 1. All coroutines run on one Runtime through block_on, so main stays inside serve until
// a signal sets the stop event. Only then is the engine shut down and the process ended without
// unwinding.
int main(int argc, char** argv) {
  std::string data_dir, blob_dir, channel_key, volume = "Vorn", drive = "test-drive", backend = "local";
  std::string s3_url, s3_bucket = "vorn-test", s3_prefix;
  std::uint16_t port = 0;
  bool debug = false;
  CLI::App app{"the volume-protocol server over a real engine, for tests", "vorn-volume-testd"};
  app.add_option("--data-dir", data_dir, "the folder of the drive root, the store and the trash")->required();
  app.add_option("--backend", backend, "the store's backend (only local)");
  app.add_option("--blob-dir", blob_dir, "the local store's folder");
  app.add_option("--drive-id", drive, "the drive's name");
  app.add_option("--s3-url", s3_url, "an S3 server for the store, in place of the local directory");
  app.add_option("--s3-bucket", s3_bucket, "the S3 server's bucket");
  app.add_option("--s3-prefix", s3_prefix, "the prefix of the drive's objects in the bucket");
  app.add_option("--channel-key", channel_key, "the channel key's file, loaded or made");
  app.add_option("--port", port, "the port on 127.0.0.1 (0: any free one)");
  app.add_option("--volume-name", volume, "the volume's name in hello");
  app.add_flag("--debug", debug, "log every request");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The exit call prints the help or the error and gives 0 for --help. Every other parser code
    // is folded into 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  auto chosen = storage::parse_backend(backend);
  // Checked even when --s3-url picks the store below, so --backend must stay local there too.
  if (!chosen || *chosen != storage::Backend::Local) {
    std::fprintf(stderr, "vorn-volume-testd: only --backend local serves a test daemon\n");
    return 2;
  }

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
  // With the default id the root is DIR/drives/test-drive. The default blobs folder and the trash
  // sit beside drives, so runs with different ids under one data dir share them.
  const std::filesystem::path root = std::filesystem::path(data_dir) / "drives" / drive;
  std::filesystem::create_directories(root);
  storage::SharedStore store;
  if (!s3_url.empty()) {
    storage::S3Settings settings;
    // The lambda keeps its own copy of the URL. A URL U with bucket vorn-test gives U/vorn-test;
    // the slash is added here, so U is given without one at its end.
    settings.bucket_url = [u = s3_url](const storage::Location& l) -> std::expected<std::string, storage::StorageError> {
      return u + "/" + l.bucket;
    };
    store = storage::S3Store::issued(
        std::make_shared<engine::testing::FixedSource>(engine::testing::env("VORN_TEST_S3_KEY_ID").value_or(""),
                                                       engine::testing::env("VORN_TEST_S3_SECRET").value_or(""),
                                                       s3_bucket, s3_prefix),
        settings);
  } else {
    storage::BlobArgs args;
    args.backend = storage::Backend::Local;
    if (!blob_dir.empty()) args.blob_dir = blob_dir;
    storage::OpenContext ctx;
    ctx.executor = rt.executor();
    ctx.blocking = rt.blocking().get_executor();
    auto local = args.open(std::filesystem::path(data_dir) / "blobs", ctx);
    if (!local) {
      std::fprintf(stderr, "vorn-volume-testd: %s\n", local.error().text().c_str());
      return 1;
    }
    store = *local;
  }
  auto config = engine::EngineConfig::make(root);
  config.trash_dir = std::filesystem::path(data_dir) / "trash";
  if (auto hex = engine::testing::env("VORN_TEST_DRIVE_KEY")) {
    // Starts as an error because the ring is made only once the hex has parsed. After a bad key it
    // still holds that placeholder, which the message below must not print.
    std::expected<model::Keyring, model::SealError> ring = std::unexpected(model::SealError{});
    auto drive_key = model::DriveKey::from_hex(1, *hex);
    if (drive_key) {
      // The drive id's bytes are the ring's context, so the ring depends on --drive-id as well as
      // on the key. Both spans only point at locals, which outlive the call.
      const std::span context(reinterpret_cast<const std::uint8_t*>(drive.data()), drive.size());
      ring = model::Keyring::make(context, std::span<const model::DriveKey>(&*drive_key, 1), 1);
    }
    if (!drive_key || !ring) {
      // Asks ring for its error only when the key parsed, because error() may be called only on a
      // result that failed.
      std::fprintf(stderr, "vorn-volume-testd: VORN_TEST_DRIVE_KEY: %s\n",
                   (drive_key ? ring.error() : drive_key.error()).text().c_str());
      return 2;
    }
    config.keys = std::make_shared<engine::Keys>(engine::Keys::Sealed{std::make_shared<const model::Keyring>(*ring)});
  }
  engine::EngineHost host;
  host.executor = rt.executor();
  host.blocking = &rt.blocking();
  auto opened = rt.block_on(engine::Engine::open(config, store, host));
  if (!opened) {
    std::fprintf(stderr, "vorn-volume-testd: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto daemon = fskit::Daemon::make(*opened, volume);
  daemon->serve_drive(drive);
  // Set before the listener is bound, so no connection is served without the demand for a proof.
  // Without --channel-key the daemon demands none.
  if (key) daemon->require_channel_key(*key);

  auto listener = runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), port},
                                          {.name = "fskit::server"});
  if (!listener) {
    std::fprintf(stderr, "vorn-volume-testd: bind failed: %s\n", listener.error().message().c_str());
    return 1;
  }
  // Read from the listener, not from the option: with --port 0 the option still says 0 while the
  // listener has the port the system picked.
  std::printf("%u\n", static_cast<unsigned>(listener->local_endpoint().port()));
  // Stdout to a pipe is buffered in full, so without the flush a parent waiting for the port would
  // see nothing while the server runs.
  std::fflush(stdout);

  runtime::Event stop;
  asio::signal_set signals(rt.io(), SIGTERM, SIGINT);
  // Waits for one signal only. The set stays registered afterwards, so a second SIGTERM during
  // shutdown does not kill the process by its default action.
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set(); });
  auto serve = [&]() -> asio::awaitable<void> {
    // A coroutine lambda reads its captures from the lambda object, so the object must outlive the
    // coroutine. This one lives in serve's frame until the daemon's serve returns.
    auto stopped = [&]() -> asio::awaitable<void> { co_await stop.wait(); };
    co_await daemon->serve(*listener, stopped());
  };
  rt.block_on(serve());
  // The result is dropped, so a failed shutdown still exits with 0.
  auto shut = rt.block_on((*opened)->shutdown());
  (void)shut;
  // _Exit neither flushes stdio nor runs destructors, so buffered output has to go out here and
  // the engine has to be shut down before this point.
  std::fflush(nullptr);
  std::_Exit(0);
}
