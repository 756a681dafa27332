// The account service's records and their watchers (see account.h).
#include "vorn/daemon/server/account.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "vorn/engine/engine.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/log.h"
#include "vorn/storage/credentials/server.h"

namespace vorn::daemon::server {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

spdlog::logger& logger() {
  static auto& l = runtime::log::target("daemon::account");
  return l;
}

// Gives nothing when the file cannot be opened, which callers take as no record kept. An empty
// file gives an empty string instead, and that goes on to the parser.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parser stores a number that fits as signed and only larger ones as unsigned, so both kinds
// are looked at. A missing, negative, fractional or non-numeric value gives 0.
std::uint64_t number(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64()) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  return 0;
}

}  // namespace

// Only text that is not JSON, or whose top level is not an object, is refused. A field that is
// missing or has the wrong type falls back to its default, and unknown fields are ignored, so the
// service can add some without breaking this reader.
std::expected<AccessRecord, std::string> read_access_record(std::string_view text) {
  std::error_code ec;
  auto v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(fmt::format("the access record is not JSON: {}", ec.message()));
  const auto* o = v.if_object();
  if (o == nullptr) return std::unexpected(std::string("the access record is not a JSON object"));
  AccessRecord r;
  r.capacity = number(*o, "capacity");
  r.pool = number(*o, "pool");
  r.used_elsewhere = number(*o, "used_elsewhere");
  if (const auto* b = o->if_contains("view_only"); b != nullptr && b->is_bool()) r.view_only = b->as_bool();
  if (const auto* s = o->if_contains("sync_url"); s != nullptr && s->is_string() && !s->as_string().empty())
    r.sync_url = std::string(s->as_string());
  return r;
}

std::string write_access_record(const AccessRecord& r) {
  json::object o;
  o["capacity"] = r.capacity;
  o["pool"] = r.pool;
  o["used_elsewhere"] = r.used_elsewhere;
  o["view_only"] = r.view_only;
  if (r.sync_url) o["sync_url"] = *r.sync_url;
  return json::serialize(o);
}

// Replaces a file so that a reader finds either the old text or all of the new. The text goes to a
// temporary file in the same folder, is synced, and is then renamed over the target. The folder
// must exist already. Two writers of the same name would share one temporary file, so calls for a
// name must not overlap.
std::expected<void, std::string> write_whole(const fs::path& dir, std::string_view name, std::string_view text) {
  const fs::path file = dir / name;
  const fs::path tmp = file.string() + ".tmp";
  // Owner-only access, because the drive's keys are written through here as well as the access
  // record.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(
        fmt::format("could not write {}: {}", name, std::error_code(errno, std::system_category()).message()));
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before the first byte is no failure, so the same piece is tried again. A short
    // write moves done forward, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno before the message is made.
      const int e = errno;
      ::close(fd);
      return std::unexpected(
          fmt::format("could not write {}: {}", name, std::error_code(e, std::system_category()).message()));
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename. Otherwise a crash could leave the final name pointing at text
  // that never reached the disk.
  auto synced = platform::full_sync(fd);
  ::close(fd);
  if (!synced) return std::unexpected(fmt::format("could not sync {}", name));
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) return std::unexpected(fmt::format("could not put {} in place: {}", name, ec.message()));
  // The rename is a change to the folder, so the folder needs its own sync to survive a crash. An
  // error here is returned although the new file is already in place.
  if (!platform::sync_dir(dir.string())) return std::unexpected(fmt::format("could not sync the folder of {}", name));
  return {};
}

// Turns a keys record into the engine's state. The drive id's bytes are the context for the
// keyring, so the same id must be passed each time. No keyring means a plain drive, and an error
// means the record cannot be used, for instance when no key has the current version.
std::expected<engine::Keys::State, std::string> key_state(const storage::DriveKeys& keys, std::string_view drive) {
  const auto context = std::span(reinterpret_cast<const std::uint8_t*>(drive.data()), drive.size());
  auto ring = keys.keyring(context);
  if (!ring) return std::unexpected(fmt::format("this drive's keys cannot be used: {}", ring.error().text()));
  if (!*ring) return engine::Keys::State{engine::Keys::Plain{}};
  return engine::Keys::State{engine::Keys::Sealed{std::make_shared<const model::Keyring>(std::move(**ring))}};
}

// Trailing slashes are dropped from the service address because get adds its own before v1.
Account::Account(boost::asio::any_io_executor ex, std::string service, std::string drive, model::DeviceToken token,
                 fs::path root, std::optional<std::string> ca_file)
    : ex_(std::move(ex)),
      service_(std::move(service)),
      drive_(std::move(drive)),
      token_(std::move(token)),
      root_(std::move(root)) {
  while (!service_.empty() && service_.back() == '/') service_.pop_back();
  net::Settings settings;
  settings.request_timeout = std::chrono::milliseconds(15'000);
  settings.ca_file = std::move(ca_file);
  auto made = net::Client::make(ex_, settings);
  VORN_CHECK(made.has_value(), "the account service's HTTP client cannot be built");
  client_ = *made;
}

// Fetches one record of this drive: the name keys for drive d1 asks for /v1/drives/d1/keys. Any
// status outside 200 to 299 becomes an error, and max_bytes limits how large a body is accepted.
boost::asio::awaitable<std::expected<std::string, std::string>> Account::get(std::string_view name,
                                                                             std::size_t max_bytes) {
  const std::string url = fmt::format("{}/v1/drives/{}/{}", service_, drive_, name);
  // Checked before the request is built, so the token is not sent to an address that the check
  // refuses.
  if (auto ok = storage::check_bearer_url(url, "the account service"); !ok)
    co_return std::unexpected(ok.error().text());
  net::Request req;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token_.get(), true);
  req.max_body_bytes = max_bytes;
  auto answer = co_await client_->request(req);
  if (!answer) co_return std::unexpected(fmt::format("asking for this drive's {}: {}", name, answer.error().text()));
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(fmt::format("the account service answered {} for this drive's {}", answer->status, name));
  co_return std::string(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
}

boost::asio::awaitable<std::expected<AccessRecord, std::string>> Account::fetch_access() {
  VORN_CO_TRY(auto text, co_await get("access", access_max_bytes));
  co_return read_access_record(text);
}

boost::asio::awaitable<std::expected<storage::DriveKeys, std::string>> Account::fetch_keys() {
  VORN_CO_TRY(auto text, co_await get("keys", storage::drive_keys_max_bytes));
  auto keys = storage::read_drive_keys(text);
  if (!keys) co_return std::unexpected(fmt::format("this drive's keys record: {}", keys.error().text()));
  co_return std::move(*keys);
}

// Loads what the engine needs at start and must run before start, which uses the access record and
// keys left here. The access record is fetched, with the kept one as fallback. Keys come from disk
// only, and watch fetches newer ones. A failed fetch does not stop the start, but a refused sync
// address or unusable kept keys do.
boost::asio::awaitable<std::expected<Prepared, std::string>> Account::prepare() {
  Prepared p;
  if (auto kept = read_file(root_ / access_file)) {
    auto r = read_access_record(*kept);
    if (r)
      kept_access_ = *r;
    else
      logger().warn("the kept access record is unreadable; waiting for the service's event=access_kept_unreadable");
  }
  auto fetched = co_await fetch_access();
  if (fetched) {
    kept_access_ = *fetched;
    if (auto w = write_whole(root_, access_file, write_access_record(*fetched)); !w)
      logger().warn("could not keep the access record event=access_keep_failed error={}", w.error());
  } else {
    logger().warn("could not fetch this drive's access record; using the kept one event=access_fetch_failed error={}",
                  fetched.error());
  }
  p.access = kept_access_;
  if (p.access && p.access->sync_url) {
    if (auto ok = storage::check_bearer_url(*p.access->sync_url, "the sync server"); !ok)
      co_return std::unexpected(ok.error().text());
    p.sync_server = p.access->sync_url;
    // Remembered, so that a start without the service still finds the sync server.
    if (auto w = write_whole(root_, "sync-url", *p.sync_server + "\n"); !w)
      logger().warn("could not remember the sync server's address event=sync_url_keep_failed error={}", w.error());
  }
  // Stays Unknown when no record is kept, as on a first start, until watch has fetched one.
  keys_ = std::make_shared<engine::Keys>(engine::Keys::Unknown{});
  if (auto kept = read_file(root_ / keys_file)) {
    auto keys = storage::read_drive_keys(*kept);
    // Stops here, unlike for the access record. Going on without the kept keys would leave watch
    // nothing to merge with, and it would write the fetched record over this file.
    if (!keys) co_return std::unexpected(fmt::format("the kept keys record is unreadable: {}", keys.error().text()));
    auto state = key_state(*keys, drive_);
    if (!state) co_return std::unexpected(state.error());
    kept_keys_ = std::move(*keys);
    keys_ = std::make_shared<engine::Keys>(std::move(*state));
  }
  p.keys = keys_;
  co_return p;
}

// Applies the kept allowance before the watcher is spawned, so the engine has limits even if the
// service cannot be reached.
runtime::TaskHandle Account::start(const std::shared_ptr<engine::Engine>& engine,
                                   std::shared_ptr<runtime::Clock> clock) {
  if (kept_access_)
    engine->apply_allowance(kept_access_->capacity, kept_access_->pool, kept_access_->used_elsewhere,
                            kept_access_->view_only);
  auto keys_state = keys_ ? keys_ : std::make_shared<engine::Keys>(engine::Keys::Unknown{});
  // A member coroutine, not a lambda's: a lambda's captures stay in the lambda object, which is
  // gone once this returns, while the task still reads them.
  return runtime::spawn_task(ex_, watch(engine, std::move(clock), std::move(keys_state)), "daemon::account");
}

// Refreshes keys and access, each on its own schedule, until the engine is gone. It holds the
// engine weakly so that this task does not keep it alive. As a member coroutine it uses this
// object throughout, so the Account must outlive the task.
boost::asio::awaitable<void> Account::watch(std::weak_ptr<engine::Engine> weak, std::shared_ptr<runtime::Clock> clock,
                                            std::shared_ptr<engine::Keys> keys_state) {
  auto access_due = clock->now() + access_every;  // start-up fetched it
  auto keys_due = clock->now();                   // at once: the kept keys may be old
  for (;;) {
    // Keys: each period, and at once when a read or a seal asks for a key this Mac lacks.
    if (clock->now() >= keys_due) {
      // Set before the fetch, so a failed one also waits for the next period or for a signal
      // instead of repeating at once.
      keys_due = clock->now() + keys_every;
      auto fetched = co_await fetch_keys();
      if (!fetched) {
        logger().warn("could not fetch this drive's keys; will retry event=keys_fetch_failed error={}",
                      fetched.error());
      } else {
        // With keys already held, the two records are merged and a version on which they differ
        // keeps the local key. With none held, the fetched record is taken as it is, with no
        // conflicts.
        const auto merged = kept_keys_ ? kept_keys_->merged(*fetched) : storage::DriveKeys::Merged{*fetched, {}};
        for (const auto v : merged.conflicts)
          logger().warn("the service's key differs from this Mac's; keeping this Mac's event=key_conflict version={}",
                        v);
        if (auto w = write_whole(root_, keys_file, storage::write_drive_keys(merged.keys)); !w)
          logger().warn("could not keep this drive's keys event=keys_keep_failed error={}", w.error());
        // Kept in memory even if the write failed, so the next merge still starts from these keys.
        kept_keys_ = merged.keys;
        auto state = key_state(merged.keys, drive_);
        // Locked only after the fetch and released at the end of this block, so the engine is not
        // held during a request or the wait below.
        auto e = weak.lock();
        if (!e) co_return;
        if (!state) {
          // The engine goes on with the keys it had, since nothing is applied.
          logger().warn("{} event=keys_unusable", state.error());
        } else if (e->apply_keys(std::move(*state))) {
          logger().info("this drive's keys changed event=keys_applied");
        }
      }
    }
    if (clock->now() >= access_due) {
      auto access = co_await fetch_access();
      if (!access) {
        logger().warn("could not fetch this drive's access record; will retry event=access_fetch_failed error={}",
                      access.error());
      } else {
        if (auto w = write_whole(root_, access_file, write_access_record(*access)); !w)
          logger().warn("could not keep the access record event=access_keep_failed error={}", w.error());
        kept_access_ = *access;
        auto e = weak.lock();
        if (!e) co_return;
        // The new numbers go in before retry_held, so the retry runs under the new allowance.
        e->apply_allowance(access->capacity, access->pool, access->used_elsewhere, access->view_only);
        (void)e->retry_held();
      }
      access_due = clock->now() + access_every;
    }
    // Sleeps until the nearer deadline: with keys due in 40 seconds and access in 10, it waits 10.
    const auto wait = std::min<runtime::Clock::Duration>(keys_due - clock->now(), access_due - clock->now());
    // True when the engine's signal came before the timeout. That brings only the key fetch
    // forward, and the access deadline stays as it was.
    const bool wanted = co_await runtime::with_timeout(*clock, wait, keys_state->want_signal().wait());
    if (wanted) keys_due = clock->now();
  }
}

}  // namespace vorn::daemon::server
