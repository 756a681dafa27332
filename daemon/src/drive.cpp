// The drive's files at start-up (see drive.h).
#include "vorn/daemon/drive.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include <array>
#include <system_error>
#include <vector>

#include "vorn/base/text.h"
#include "vorn/meta/store.h"
#include "vorn/runtime/log.h"
#include "vorn/sync/rebuild.h"

namespace vorn::daemon {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static auto& l = runtime::log::target("daemon::drive");
  return l;
}

// create_directories succeeds on a folder that is already there and leaves its mode alone, and a
// new one gets a mode cut by the umask. The chmod therefore runs in both cases.
std::expected<void, std::string> private_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(fmt::format("could not make the folder {}: {}", p, ec.message()));
  if (::chmod(p.c_str(), 0700) != 0)
    return std::unexpected(
        fmt::format("could not make the folder {} private: {}", p, std::error_code(errno, std::system_category()).message()));
  return {};
}

// The database and the journal files SQLite keeps beside it.
constexpr std::array<std::string_view, 3> db_suffixes{"", "-wal", "-shm"};

// SQLite finds the journal files by the database's name, so they must move under the same new name
// as the database. A file that is not there is skipped, since a cleanly closed store may have
// none; the first rename that fails ends the loop with its error in `ec`.
void move_db(const fs::path& from, const fs::path& to, std::error_code& ec) {
  for (const auto suffix : db_suffixes) {
    const fs::path f = from.string() + std::string(suffix);
    if (!fs::exists(f)) continue;
    fs::rename(f, to.string() + std::string(suffix), ec);
    if (ec) return;
  }
}

}  // namespace

std::expected<DataDir, std::string> prepare_data_dir(const fs::path& dir, const std::string& drive) {
  DataDir d{dir, dir / "drives" / drive, dir / "sentinels"};
  // Parents come before children, and "drives" is listed by itself because private_dir changes the
  // mode of the named folder only, not of parents it creates on the way.
  for (const auto& p : {d.dir, dir / "drives", d.root, d.sentinels, dir / "cache"}) {
    auto ok = private_dir(p);
    if (!ok) return std::unexpected(ok.error());
  }
  return d;
}

std::expected<void, std::string> rebuild_if_asked(const fs::path& root, std::chrono::system_clock::time_point now) {
  const fs::path marker = root / sync::rebuild::marker_name;
  std::error_code ec;
  if (!fs::exists(marker, ec)) return {};
  const fs::path db = root / "meta.db";
  const fs::path fresh = root / "meta.db.rebuilding";
  logger().info("rebuilding this drive's store from what this Mac shows event=store_rebuild_started");
  {
    std::error_code gone;
    // Clears what an interrupted attempt may have left, so the rebuild does not start on top of a
    // partial store.
    for (const auto suffix : db_suffixes) fs::remove(fresh.string() + std::string(suffix), gone);
  }
  // Without a meta.db there is no view to copy: the moves below then find nothing and only the
  // marker goes. A failure to open or rebuild returns before any rename, so the old store and the
  // marker keep their names.
  if (fs::exists(db, ec)) {
    auto old = meta::MetaStore::open(db);
    if (!old) return std::unexpected(fmt::format("could not open this drive's store to rebuild it: {}", old.error().text()));
    auto rebuilt = old->rebuild_from_view(fresh);
    if (!rebuilt) return std::unexpected(fmt::format("could not rebuild this drive's store: {}", rebuilt.error().text()));
  }
  // Both stores are closed here; the old one steps aside before the new one takes its name.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The seconds in the name are the only record of when the store was set aside;
  // remove_old_set_aside reads its age from them.
  const fs::path aside = root / fmt::format("{}{}", sync::rebuild::set_aside_prefix, secs);
  move_db(db, aside, ec);
  if (ec) return std::unexpected(fmt::format("could not set this drive's old store aside: {}", ec.message()));
  move_db(fresh, db, ec);
  if (ec) return std::unexpected(fmt::format("could not put the rebuilt store in place: {}", ec.message()));
  // The marker goes last, so any error returned above leaves the request standing for the next
  // start.
  fs::remove(marker, ec);
  if (ec) return std::unexpected(fmt::format("could not remove the rebuild marker: {}", ec.message()));
  logger().info("rebuilt this drive's store from what this Mac shows event=store_rebuilt set_aside={}",
                aside.filename().string());
  return {};
}

std::size_t remove_old_set_aside(const fs::path& root, std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto keep_secs = std::chrono::duration_cast<std::chrono::seconds>(set_aside_kept_for).count();
  // Listed first, removed after: removing while the listing runs may skip entries.
  std::vector<fs::path> found;
  // If the root cannot be opened, the iterator is already at its end, the list stays empty and the
  // answer is 0.
  for (const auto& entry : fs::directory_iterator(root, ec)) found.push_back(entry.path());
  for (const auto& path : found) {
    const std::string name = path.filename().string();
    if (!name.starts_with(sync::rebuild::set_aside_prefix)) continue;
    const auto secs = base::parse_u64(std::string_view(name).substr(sync::rebuild::set_aside_prefix.size()));
    if (!secs) continue;  // a journal file beside a store, or a name not ours
    // 30 days are 2,592,000 seconds, so a store named with 1700000000 is kept until 1702592000 and
    // may go from that second on. The age comes from the name, not from the file's times.
    if (static_cast<std::int64_t>(*secs) + keep_secs > now_secs) continue;
    std::error_code gone;
    // Journal files are removed through their store's name here, as their own names were passed
    // over above. A file that does not exist is no error for fs::remove.
    for (const auto suffix : db_suffixes) fs::remove(path.string() + std::string(suffix), gone);
    if (gone) {
      logger().warn("could not remove an old set-aside store event=set_aside_remove_failed name={} error={}", name,
                    gone.message());
      continue;
    }
    // Counts stores, not files: a database with two journal files adds one.
    ++removed;
    logger().info("removed a store set aside by an old rebuild event=set_aside_removed name={}", name);
  }
  return removed;
}

}  // namespace vorn::daemon
