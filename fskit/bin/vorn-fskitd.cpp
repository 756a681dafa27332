// vorn-fskitd: the per-user daemon that holds one drive and serves it to this Mac through the
// volume protocol and, with `--adapter smb`, a loopback SMB share.
//
// Start-up runs in a fixed order (each step may stop it with a message and status 1; a bad
// command line is status 2): file-creation mask and logging; options; the device token and the
// SMB password; log rotation; the checks of the drive id and server addresses; the data directory
// and drive root; a requested rebuild and old set-aside stores; the inner chunk store; the engine
// configuration; the sync server's address; the engine; the volume-protocol server with its
// channel key and listener; the adapter and its mount keeper. Then it serves until SIGINT, SIGTERM
// or a restart request. Shutdown stops the keepers, unmounts within 8 s (before the volume-protocol
// server stops, so the module's last requests are answered), shuts the engine down within what is
// left of 13 s (at most 10 s) and logs "clean shutdown"; a second signal during it ends the
// process at once with 130 (SIGINT) or 143 (SIGTERM). After a restart request (the store
// no longer follows the sync server and a rebuild was scheduled) the status is 75, so that the
// companion app starts the daemon again.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "vorn/daemon/drive.h"
#include "vorn/daemon/log_rotation.h"
#include "vorn/daemon/options.h"
#include "vorn/daemon/server/account.h"
#include "vorn/engine/engine.h"
#include "vorn/fskit/channel.h"
#include "vorn/fskit/coherence.h"
#include "vorn/fskit/mount.h"
#include "vorn/fskit/server.h"
#include "vorn/model/checks.h"
#include "vorn/platform/nudge.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"
#include "vorn/smb/backend.h"
#include "vorn/smb_server/server.h"
#include "vorn/storage/credentials/device_token.h"
#include "vorn/storage/credentials/server.h"
#include "vorn/sync/rebuild.h"
#include "vorn/sync/syncer.h"

namespace asio = boost::asio;
using namespace vorn;
namespace fs = std::filesystem;

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_restart = 75;
constexpr auto unmount_within = std::chrono::seconds(8);
constexpr auto shutdown_within = std::chrono::seconds(13);
constexpr auto engine_at_most = std::chrono::seconds(10);

spdlog::logger& logger() {
  static auto& l = runtime::log::target("vorn_fskitd");
  return l;
}

// The filter of spdlog's own variable: a level name, or a list whose entry without a logger name
// is the level ("info,smb=debug" -> info); anything else leaves "info".
spdlog::level::level_enum log_level() {
  const char* v = std::getenv("SPDLOG_LEVEL");
  if (v == nullptr) return spdlog::level::info;
  std::string_view text(v);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.find('=') == std::string_view::npos && !item.empty()) {
      const auto level = spdlog::level::from_str(std::string(item));
      // from_str answers "off" for a name it does not know: only "off" itself may mean off.
      if (level != spdlog::level::off || item == "off") return level;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return spdlog::level::info;
}

// Test tooling: a CA file to trust instead of the system's, for peers with their own certificates.
std::optional<std::string> ca_file() {
  const char* v = std::getenv("VORN_TEST_CA_FILE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Test tooling: the server backend's bucket on a test peer of this computer (an S3 server such
// as moto) instead of the address the credentials name. Anything but a loopback address is
// refused: the signed requests would carry the drive's credentials there.
std::optional<std::string> test_bucket_url(std::string& refused) {
  const char* v = std::getenv("VORN_TEST_BUCKET_URL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(v);
  if (!parsed || !parsed->has_authority() || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      !model::checks::is_loopback_host(parsed->host()) ||
      (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')) {
    refused = "VORN_TEST_BUCKET_URL must name a test peer on this computer";
    return std::nullopt;
  }
  return std::string(v);
}

[[noreturn]] void stop_start(const std::string& text) {
  logger().error("{} event=start_failed", text);
  std::fprintf(stderr, "vorn-fskitd: %s\n", text.c_str());
  std::fflush(nullptr);
  std::_Exit(exit_failure);
}

// Why serving ended.
struct Stop {
  runtime::Event event;
  std::atomic<int> signal{0};
  std::atomic<bool> restart{false};
};

// The sync server's address: the option, else the one remembered in the drive root's "sync-url".
std::optional<std::string> settle_sync_server(const daemon::Options& o, const fs::path& root) {
  if (o.sync_server && !o.sync_server->empty()) return o.sync_server;
  std::ifstream in(root / "sync-url");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  return std::nullopt;
}

asio::awaitable<void> log_statistics(std::weak_ptr<engine::Engine> weak, std::shared_ptr<runtime::Clock> clock,
                                     std::chrono::seconds every) {
  auto& log = runtime::log::target("daemon::stats");
  for (;;) {
    co_await clock->sleep(every);
    auto e = weak.lock();
    if (!e) co_return;
    const auto space = e->space();
    const auto remote = e->remote_stats();
    (void)remote;
    log.info("statistics event=stats used_bytes={} files={} remote_gets={} local_space_low={}", space.used_bytes,
             space.files, e->remote_gets(), e->local_space_low());
  }
}

// What shutdown needs to stop the keepers and unmount the volume.
struct Ending {
  std::vector<runtime::TaskHandle>* keepers = nullptr;
  std::shared_ptr<fskit::Daemon> daemon;
  std::shared_ptr<platform::Mounter> mounter;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<runtime::Clock> clock;
  // How long stopping the keepers and unmounting took: the engine has what is left of 13 s. The
  // wait for the server's requests in flight after it does not count (a follower's long poll
  // holds its request up to 20 s even once its connection is gone).
  runtime::Clock::Duration* took = nullptr;
};

// The volume-protocol server's stop: once serving is to end, the keepers stop and the volume is
// unmounted (within 8 s) while the server still answers, so that the module's last requests are
// served; stopping the listener first would close the module's connection under a mounted
// volume, which a keeper then takes for a lost mount, and the volume would be left mounted.
asio::awaitable<void> stop_then_unmount(std::shared_ptr<Stop> stop, Ending e) {
  co_await stop->event.wait();
  const auto began = e.clock->now();
  for (auto& k : *e.keepers) k.cancel();
  for (auto& k : *e.keepers) co_await k.join();
  const auto state = e.daemon->mount_state();
  if (state.mounted && state.mountpoint) {
    auto unmounting = fskit::mount::unmount(*state.mountpoint, *e.mounter, *e.blocking, *e.clock);
    auto done = co_await runtime::with_timeout(*e.clock, unmount_within, std::move(unmounting));
    if (!done) {
      logger().warn("the volume did not unmount in time event=unmount_timed_out");
    } else if (*done) {
      logger().warn("could not unmount the volume event=unmount_failed error={}", **done);
    }
  }
  *e.took = e.clock->now() - began;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  runtime::log::install_default();
  runtime::log::set_level(log_level());

  daemon::Options o;
  CLI::App app{"the Vorn drive daemon: one drive, served to this Mac", "vorn-fskitd"};
  daemon::add_options(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : exit_usage;
  }

  auto env = daemon::Environment::process();
  auto taken = daemon::take_environment(o, env, [] {
    std::string line;
    if (!std::getline(std::cin, line)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
  });
  if (taken.device_token) (void)storage::give_device_token(taken.device_token->expose());
  taken.device_token.reset();
  logger().info("starting event=daemon_starting adapter={} backend={} token_given={}", daemon::name_of(o.adapter),
                storage::name_of(o.blob.backend), storage::device_token().has_value());

  runtime::Runtime rt;
  auto clock = runtime::real_clock();
  if (o.log_file) runtime::spawn(rt.executor(), daemon::rotate_logs(*o.log_file, clock), "daemon::log_rotation");

  if (auto refused = daemon::check(o)) stop_start(*refused);
  const std::string drive = daemon::drive_id(o);
  auto dirs = daemon::prepare_data_dir(o.data_dir, drive);
  if (!dirs) stop_start(dirs.error());
  logger().info("data directory ready event=data_dir_ready drive={}", drive);
  if (auto rebuilt = daemon::rebuild_if_asked(dirs->root, clock->wall_now()); !rebuilt) stop_start(rebuilt.error());
  (void)daemon::remove_old_set_aside(dirs->root, clock->wall_now());

  storage::OpenContext ctx;
  ctx.executor = rt.executor();
  ctx.blocking = rt.blocking().get_executor();
  ctx.clock = clock;
  ctx.ca_file = ca_file();
  std::string bucket_refused;
  ctx.bucket_url = test_bucket_url(bucket_refused);
  if (!bucket_refused.empty()) stop_start(bucket_refused);
  auto store = o.blob.open(o.data_dir / "blobs", ctx);
  if (!store) stop_start(store.error().text());
  logger().info("chunk store ready event=store_ready backend={}", storage::name_of(o.blob.backend));

  auto config = daemon::engine_config(o, dirs->root);

  // The account service's records, fetched and read before the engine opens.
  std::optional<daemon::server::Account> account;
  if (o.blob.backend == storage::Backend::Server) {
    auto token = storage::device_token();
    if (!token) stop_start(std::string(storage::needs_device_token));
    account.emplace(rt.executor(), o.blob.server_url.value_or(""), drive, *token, dirs->root, ca_file());
    auto prepared = rt.block_on(account->prepare());
    if (!prepared) stop_start(prepared.error());
    config.keys = prepared->keys;
    if (prepared->sync_server && !o.sync_server) o.sync_server = prepared->sync_server;
    logger().info("account service records read event=account_ready keys={} access_known={}",
                  prepared->keys->state_name(), prepared->access.has_value());
  }

  std::function<void()> restart;  // set below, once serving can be stopped
  auto stop = std::make_shared<Stop>();
  restart = [stop] {
    stop->restart.store(true);
    stop->event.set();
  };
  if (auto server = settle_sync_server(o, dirs->root)) {
    if (auto ok = storage::check_bearer_url(*server, "the sync server"); !ok) stop_start(ok.error().text());
    auto sc = sync::SyncConfig::make(*server);
    sc.drive = drive;
    sc.token = storage::device_token();
    sc.backstop = std::chrono::seconds(o.sync_backstop_secs);
    const fs::path root = dirs->root;
    sc.on_diverged = std::make_shared<std::function<void(std::string_view)>>(
        [root, restart, clock](std::string_view text) { sync::rebuild::ask_for_rebuild(root, text, restart, *clock); });
    config.sync = std::move(sc);
    config.sweep = false;
    logger().info("syncing through the sync server event=sync_configured");
  }

  engine::EngineHost host;
  host.executor = rt.executor();
  host.blocking = &rt.blocking();
  host.clock = clock;
  host.start_sync = [](std::shared_ptr<engine::MetaCell> cell, sync::SyncConfig sc,
                       std::shared_ptr<sync::ChangeSignal> signal) {
    return sync::Syncer::with_signal(std::move(cell), std::move(sc), std::move(signal));
  };
  auto opened = rt.block_on(engine::Engine::open(std::move(config), *store, std::move(host)));
  if (!opened) stop_start(opened.error().text());
  std::shared_ptr<engine::Engine> engine = *opened;
  logger().info("engine open event=engine_opened");

  std::vector<runtime::TaskHandle> keepers;
  if (account) keepers.push_back(account->start(engine, clock));
  if (o.stats_every_secs > 0)
    keepers.push_back(runtime::spawn_task(
        rt.executor(), log_statistics(engine, clock, std::chrono::seconds(o.stats_every_secs)), "daemon::stats"));

  auto daemon = fskit::Daemon::make(engine, o.volume_name);
  daemon->serve_drive(drive);
  if (o.channel_key) {
    auto key = fskit::ChannelKey::load_or_make(*o.channel_key);
    if (!key) stop_start(key.error().text());
    daemon->require_channel_key(*key);
  }
  const std::uint16_t port = o.port.value_or(fskit::app_port());
  auto listener = runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), port},
                                          {.name = "fskit::server"});
  if (!listener) stop_start(fmt::format("could not listen on 127.0.0.1:{}: {}", port, listener.error().message()));
  const std::uint16_t bound = listener->local_endpoint().port();
  logger().info("serving the volume protocol event=listening port={}", bound);

  fskit::KeeperHost kh;
  kh.mounter = platform::system_mounter();
  kh.blocking = &rt.blocking();
  kh.clock = clock;
  kh.retry = std::chrono::seconds(o.mount_retry_secs);
  daemon->set_unmount_host(fskit::UnmountHost{kh.mounter, kh.blocking, kh.clock});
  const std::optional<std::string> mountpoint =
      o.mount ? std::optional<std::string>(o.mount->string()) : std::optional<std::string>();

  std::optional<smb_server::SmbServer> smb;
  if (o.adapter == daemon::Adapter::Smb) {
    auto built = smb_server::SmbServer::builder()
                     .listen({asio::ip::make_address_v4("127.0.0.1"), 0})
                     .netbios_name("VORN")
                     .user(daemon::smb_user, taken.smb_password.expose())
                     .share(smb_server::Share(o.volume_name, std::make_shared<smb::VornBackend>(engine, rt.executor()))
                                .user(daemon::smb_user, smb_server::Access::ReadWrite))
                     .build();
    if (!built) stop_start(fmt::format("could not build the SMB server: {}", built.error().text()));
    smb.emplace(std::move(*built));
    auto smb_port = rt.block_on(smb->bind());
    if (!smb_port) stop_start(fmt::format("could not listen for SMB on 127.0.0.1: {}", smb_port.error().message()));
    logger().info("serving the SMB share event=smb_listening port={} user={} share={} password_generated={}",
                  smb_port->port(), daemon::smb_user, o.volume_name, taken.smb_password_generated);
    // The companion app (and scripts/run) reads the password from here: the data directory is
    // this user's alone, and the file is written 0600 under the 077 mask.
    if (taken.smb_password_generated) {
      const fs::path pw = o.data_dir / "smb-password";
      std::ofstream out(pw, std::ios::trunc);
      out << taken.smb_password.expose() << "\n";
      out.close();
      ::chmod(pw.c_str(), 0600);
    }
    std::printf("smb 127.0.0.1 %u %s %s\n", static_cast<unsigned>(smb_port->port()), std::string(daemon::smb_user).c_str(),
                o.volume_name.c_str());
    platform::SmbMount share{smb_port->port(), std::string(daemon::smb_user), taken.smb_password, o.volume_name, {}};
    keepers.push_back(runtime::spawn_task(rt.executor(), fskit::keep_mounted_smb(daemon, kh, std::move(share), mountpoint),
                                          "fskit::mount"));
  } else {
    auto sentinel = fskit::write_sentinel(dirs->sentinels, bound);
    if (!sentinel) stop_start(sentinel.error());
    keepers.push_back(
        runtime::spawn_task(rt.executor(), fskit::keep_mounted(daemon, kh, *sentinel, mountpoint), "fskit::mount"));
    if (mountpoint)
      keepers.push_back(runtime::spawn_task(
          rt.executor(), fskit::coherence::follow(daemon, std::make_shared<platform::LinuxNudgeCalls>(), clock, rt.blocking()),
          "fskit::coherence"));
  }
  std::printf("volume 127.0.0.1 %u\n", static_cast<unsigned>(bound));
  std::fflush(stdout);

  // The first signal begins shutdown; a second one during it ends the process at once.
  asio::signal_set signals(rt.io(), SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (stop->signal.exchange(sig) != 0) {
      std::fflush(nullptr);
      std::_Exit(128 + sig);
    }
    logger().info("shutting down event=shutdown_started signal={}", sig);
    stop->event.set();
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  runtime::Clock::Duration unmount_took{0};
  Ending ending{&keepers, daemon, kh.mounter, &rt.blocking(), clock, &unmount_took};
  auto serve = [&]() -> asio::awaitable<void> {
    // The tasks take what they use as parameters, kept in their own frames: the two spawned ones
    // outlive this frame, and with it any lambda object whose captures they would read.
    if (smb) {
      auto end_smb = [](std::shared_ptr<Stop> s, smb_server::SmbServer* server) -> asio::awaitable<void> {
        co_await s->event.wait();
        server->shutdown();
      };
      runtime::spawn(rt.executor(), end_smb(stop, &*smb), "daemon::smb_stop");
      auto smb_serving = [](smb_server::SmbServer* server) -> asio::awaitable<void> {
        (void)co_await server->serve();
      };
      runtime::spawn(rt.executor(), smb_serving(&*smb), "smb_server::serve");
    }
    co_await daemon->serve(std::move(*listener), stop_then_unmount(stop, ending));
  };
  rt.block_on(serve());
  if (stop->restart.load() && stop->signal.load() == 0)
    logger().info("restarting to rebuild this drive's store event=restart_requested");

  auto finish = [&]() -> asio::awaitable<void> {
    runtime::Clock::Duration left = shutdown_within - unmount_took;
    if (left > engine_at_most) left = engine_at_most;
    if (left < std::chrono::seconds(0)) left = std::chrono::seconds(0);
    auto shutting = engine->shutdown();
    auto shut = co_await runtime::with_timeout(*clock, left, std::move(shutting));
    if (!shut) {
      logger().warn("the engine did not shut down in time event=shutdown_timed_out");
    } else if (!*shut) {
      logger().warn("the engine's shutdown failed event=shutdown_failed error={}", shut->error().text());
    } else {
      logger().info("clean shutdown event=clean_shutdown");
    }
  };
  rt.block_on(finish());
  const int status = stop->restart.load() && stop->signal.load() == 0 ? exit_restart : 0;
  std::fflush(nullptr);
  // Tasks still posted would run inside the runtime's teardown, past the engine they served.
  std::_Exit(status);
}
