// The daemon's options and environment (see options.h).
#include "vorn/daemon/options.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vorn/base/check.h"
#include <fmt/format.h>

#include "vorn/storage/credentials/device_token.h"
#include "vorn/storage/credentials/server.h"

namespace vorn::daemon {

std::string_view name_of(Adapter a) { return a == Adapter::Smb ? "smb" : "fskit"; }

// Binds each option to a field of o by reference, so o must outlive the parse. A field whose
// option is not given keeps the value it had.
void add_options(CLI::App& app, Options& o) {
  app.add_option("--port", o.port, "The volume protocol's port on 127.0.0.1 (default: 11150 + (uid - 501) mod 1000)");
  app.add_option("--volume-name", o.volume_name, "The volume's name, and the SMB share's")->capture_default_str();
  app.add_option("--mount", o.mount, "Where to mount the volume");
  app.add_option("--mount-retry-secs", o.mount_retry_secs, "Seconds between attempts to mount")->capture_default_str();
  // Names are matched without regard to case, so SMB gives Adapter::Smb, and a name outside the
  // map fails the parse.
  const std::map<std::string, Adapter> adapters{{"fskit", Adapter::Fskit}, {"smb", Adapter::Smb}};
  app.add_option("--adapter", o.adapter, "How the volume is mounted: fskit or smb")
      ->transform(CLI::CheckedTransformer(adapters, CLI::ignore_case))
      ->default_str("fskit");
  app.add_option("--log-file", o.log_file, "The log file the companion app writes; rotated past 10 MiB");
  app.add_flag("--token-from-stdin", o.token_from_stdin, "Read the device token from the first line of standard input");
  app.add_option("--channel-key", o.channel_key, "The channel key's file (64 hex characters), loaded or made");

  app.add_option("--data-dir", o.data_dir, "The data directory")->capture_default_str();
  app.add_option("--flush-after-ms", o.flush_after_ms, "Quiet milliseconds before a written file is made durable")
      ->capture_default_str();
  app.add_option("--cache-dir", o.cache_dir, "The disk cache's folder (default: <data-dir>/cache)");
  app.add_option("--trash-dir", o.trash_dir, "The local Trash's folder (default: <data-dir>/trash)");
  app.add_flag("--local-ignore", o.local_ignore,
               "Keep ignored paths on this Mac: what the root `.gitignore` ignores is never uploaded");
  app.add_option("--local-pattern", o.local_patterns,
                 "A gitignore-syntax pattern to keep local, repeatable. Only with `--local-ignore`");
  app.add_flag("--paused", o.paused, "Start with syncing paused");
  app.add_option("--cache-max-gb", o.cache_max_gb, "The disk cache's ceiling in GiB")->capture_default_str();
  app.add_option("--min-free-gb", o.min_free_gb, "Free GiB the disk cache leaves on its disk")->capture_default_str();
  app.add_option("--ram-cache-mb", o.ram_cache_mb, "The memory cache's ceiling in MiB")->capture_default_str();
  app.add_option("--stats-every", o.stats_every_secs, "Seconds between statistics in the log (0: never)")
      ->capture_default_str();
  app.add_option("--park-after", o.park_after, "Failures in a row before a write is parked")->capture_default_str();

  const std::map<std::string, storage::Backend> backends{{"local", storage::Backend::Local},
                                                         {"server", storage::Backend::Server}};
  // Names and help texts come from the storage table, and this chain only picks the field each one
  // fills. An entry without a branch here adds no option, so a new one in the table needs a branch
  // too.
  for (const auto& info : storage::blob_options) {
    const std::string name(info.long_name);
    const std::string help(info.help);
    if (name == "--backend") {
      app.add_option(name, o.blob.backend, help + ": local or server")
          ->transform(CLI::CheckedTransformer(backends, CLI::ignore_case))
          ->default_str("local");
    } else if (name == "--blob-dir") {
      app.add_option(name, o.blob.blob_dir, help);
    } else if (name == "--server-url") {
      app.add_option(name, o.blob.server_url, help);
    } else if (name == "--drive-id") {
      app.add_option(name, o.blob.drive_id, help);
    } else if (name == "--net-shape") {
      app.add_option(name, o.blob.net_shape, help);
    }
  }
  app.add_option("--sync-server", o.sync_server, "The sync server (`vorn-syncd`)");
  app.add_option("--sync-backstop-secs", o.sync_backstop_secs, "Seconds between pulls when nothing else asks for one")
      ->capture_default_str();
}

// Puts the real process environment behind two functions, so take_environment can also run on a
// substitute. get returns a copy, which stays valid after unset has wiped the original bytes.
Environment Environment::process() {
  Environment env;
  env.get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.unset = [](const char* name) {
    // unsetenv only drops the entry from the array: the text stays where the kernel put it, and
    // /proc/<pid>/environ goes on showing it. Wipe it in place once it is out of the array.
    const std::size_t n = std::strlen(name);
    // The entry has to be found before unsetenv runs, since afterwards the array no longer leads
    // to its text.
    char* entry = nullptr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // The check for '=' right after the name keeps a longer name from matching: looking for AB
      // must not find ABC=1. The comparison stops at the first difference, so index n is read only
      // when the entry has at least n characters.
      if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') {
        entry = *e;
        break;
      }
    }
    ::unsetenv(name);
    // The length covers the whole entry, name and '=' included, and the terminating zero stays.
    if (entry != nullptr) base::wipe_bytes(entry, std::strlen(entry));
  };
  return env;
}

namespace {

std::string random_password() {
  // I, O, l, 0 and 1 are left out, as they are easily confused when read or typed. That leaves 57
  // characters. 256 is 4 times 57 plus 28, so the first 28 come from five byte values each and the
  // rest from four.
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::array<unsigned char, 24> raw{};
  // The array starts zeroed, so going on after a failed call could yield a password of 24 times A.
  VORN_CHECK(RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1, "no random bytes for the SMB password");
  std::string out;
  out.reserve(raw.size());
  // 256 is not a multiple of the alphabet's size: the small bias is harmless for a password of
  // 24 characters.
  for (const unsigned char b : raw) out.push_back(alphabet[b % alphabet.size()]);
  base::wipe_bytes(raw.data(), raw.size());
  return out;
}

}  // namespace

// Takes the secrets out of the environment and must run before a child process is started. With
// token_from_stdin set, an absent or empty line leaves the token unset: there is no fallback to
// the variable, which is removed all the same.
Taken take_environment(Options& o, const Environment& env,
                       const std::function<std::optional<std::string>()>& stdin_line) {
  o.blob.apply_environment(env.get);
  Taken taken;
  if (o.token_from_stdin) {
    if (auto line = stdin_line ? stdin_line() : std::nullopt) {
      while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
      if (!line->empty()) taken.device_token.emplace(std::move(*line));
    }
  } else if (auto v = env.get(storage::device_token_env)) {
    if (!v->empty()) taken.device_token.emplace(std::move(*v));
  }
  // Gone from the environment whichever way the token came, so no child inherits either.
  env.unset(storage::device_token_env);
  // An empty variable counts as unset. The flag tells the caller whether the password was made
  // here or supplied by the user.
  if (auto p = env.get(smb_password_env); p && !p->empty()) {
    taken.smb_password = base::Secret<std::string>(std::move(*p));
  } else {
    taken.smb_password = base::Secret<std::string>(random_password());
    taken.smb_password_generated = true;
  }
  env.unset(smb_password_env);
  return taken;
}

// The id becomes a path segment in the account service's URLs and a folder name under drives, so a
// slash must not pass and neither must the two dot names. For example, a.b is accepted, while a/b
// and an id of 129 characters are refused.
bool valid_drive_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An empty id counts as none here and gives dev, whereas check refuses it, so the order in which a
// caller uses the two matters.
std::string drive_id(const Options& o) {
  if (o.blob.drive_id && !o.blob.drive_id->empty()) return *o.blob.drive_id;
  return "dev";
}

// Returns the first problem found as text for the user, or nothing when the options can be used.
// The drive id is printed in quoted, escaped form, so control characters in it do not reach the
// terminal raw.
std::optional<std::string> check(const Options& o) {
  if (o.blob.drive_id && !valid_drive_id(*o.blob.drive_id))
    return fmt::format("the drive id {:?} is malformed: letters, digits, '-', '_' and '.' only", *o.blob.drive_id);
  if (o.blob.server_url) {
    auto ok = storage::check_bearer_url(*o.blob.server_url, "the account service");
    if (!ok) return ok.error().text();
  }
  if (o.sync_server) {
    auto ok = storage::check_bearer_url(*o.sync_server, "the sync server");
    if (!ok) return ok.error().text();
  }
  return std::nullopt;
}

// Turns the parsed options into the engine's units: MiB and GiB become bytes, and milliseconds a
// duration. The default trash and cache folders lie under the data directory, not under root,
// while ignored files kept local go under root.
engine::EngineConfig engine_config(const Options& o, const std::filesystem::path& root) {
  namespace opt = engine::options;
  auto c = engine::EngineConfig::make(root);
  c.trash_dir = o.trash_dir ? *o.trash_dir : o.data_dir / "trash";
  storage::CacheOptions cache;
  cache.dir = o.cache_dir ? *o.cache_dir : o.data_dir / "cache";
  cache.l1_max_bytes = opt::mib_to_bytes(o.ram_cache_mb);
  cache.l2_max_bytes = opt::gib_to_bytes(o.cache_max_gb);
  cache.min_free_bytes = opt::gib_to_bytes(o.min_free_gb);
  cache.track_held_back = true;
  c.cache = cache;
  // Patterns given without local_ignore have no effect, since the whole setting is then left out.
  if (o.local_ignore) c.local_only = engine::LocalOnlyConfig{root / "local", o.local_patterns};
  c.flush_after = opt::from_ms(o.flush_after_ms);
  c.park_after = opt::park_after(o.park_after);
  c.paused = o.paused;
  // Both conditions must hold: a server backend turns the sweep off, and so does a sync server
  // even when the blobs are local.
  c.sweep = o.blob.backend == storage::Backend::Local && !o.sync_server;
  return c;
}

}  // namespace vorn::daemon
