// The upload queue's counts and the copy of unsent bytes out of the drive. The queue keeps no
// list of its own: every answer is read from the staged files when it is asked for.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "engine/state.h"
#include "vorn/base/arith.h"
#include "vorn/engine/engine.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t export_read_bytes = 1024 * 1024;

std::unexpected<EngineError> io_failed(std::string_view what, const std::string& path, int code) {
  return std::unexpected(
      EngineError::io_other(std::string(what) + " " + path + ": " + std::error_code(code, std::system_category()).message()));
}

// Opens (making it when absent) the folder `name` inside the open folder `at`, never through a
// link: a link planted where a folder of the copy should be fails the file instead of sending
// the bytes elsewhere.
EngineResult<platform::UniqueFd> folder_at(int at, const std::string& name, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return io_failed("cannot make", shown, errno);
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_failed("cannot open folder", shown, errno);
  return platform::UniqueFd(fd);
}

// The target file below the destination, its folders made on the way; every component is opened
// relative to the one before it and none is followed if it is a link.
EngineResult<platform::UniqueFd> open_target(int destination, std::string_view rel, const std::string& shown) {
  std::vector<std::string> parts;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return io_failed("refused to leave the destination for", shown, EINVAL);
    parts.emplace_back(part);
  }
  if (parts.empty()) return io_failed("no file name in", shown, EINVAL);
  platform::UniqueFd held;
  int at = destination;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    VORN_TRY(auto next, folder_at(at, parts[i], shown));
    held = std::move(next);
    at = held.get();
  }
  const int fd = ::openat(at, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_failed("cannot write", shown, errno);
  return platform::UniqueFd(fd);
}

}  // namespace

std::vector<meta::NodeId> Engine::pending() const { return s_->staging_->dirty(); }

std::pair<std::uint64_t, std::uint64_t> Engine::dirty_summary() const { return s_->staging_->dirty_summary(); }

std::uint64_t Engine::pending_bytes() const { return dirty_summary().second; }

asio::awaitable<EngineResult<std::pair<std::uint64_t, std::uint64_t>>> Engine::export_unsent(
    std::filesystem::path destination) {
  const std::string dest_text = destination.string();
  if (!platform::passable(dest_text)) co_return io_failed("cannot open", dest_text, EINVAL);
  const int dfd = ::open(dest_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) co_return io_failed("cannot open", dest_text, errno);
  const platform::UniqueFd dest(dfd);

  std::uint64_t files = 0, bytes = 0;
  const std::vector<meta::NodeId> dirty = s_->staging_->dirty();
  for (const meta::NodeId& id : dirty) {
    auto path = path_of(id);
    if (!path) continue;
    std::string_view rel = *path;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    const std::string shown = (destination / std::string(rel)).string();
    if (!platform::passable(shown)) co_return io_failed("cannot write", shown, EINVAL);
    VORN_CO_TRY(auto target, open_target(dest.get(), rel, shown));

    std::uint64_t offset = 0;
    for (;;) {
      VORN_CO_TRY(auto chunk, co_await read(id, offset, export_read_bytes));
      if (chunk.size() == 0) break;
      const int fd = target.get();
      auto put = [fd, &chunk, offset] { return platform::pwrite_full(fd, chunk.span(), offset); };
      auto wrote = co_await runtime::run_blocking(*s_->blocking_, std::move(put));
      if (!wrote) co_return io_failed("cannot write", shown, wrote.error().value());
      offset += chunk.size();
    }
    const int fd = target.get();
    auto flush = [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
    const int synced = co_await runtime::run_blocking(*s_->blocking_, std::move(flush));
    if (synced != 0) co_return io_failed("cannot sync", shown, synced);
    ++files;
    bytes = base::saturating_add(bytes, offset);
  }
  co_return std::pair{files, bytes};
}

}  // namespace vorn::engine
