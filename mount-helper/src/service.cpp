#include "vorn/mount_helper/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "vorn/base/quote.h"
#include "vorn/base/utf8.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/mounts.h"
#include "vorn/runtime/log.h"

namespace vorn::mount_helper {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = runtime::log::target(log_target);
  return l;
}

// The C library's message for an error number.
std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whether valid UTF-8 `text` holds at most `limit` extended grapheme clusters; counting stops at
// the first one past the limit. False when the segmenter cannot be set up (refusing is safe).
bool at_most_characters(std::string_view text, std::size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                &ubrk_close);
  if (U_FAILURE(status) || !ut || !breaks) return false;
  ubrk_setUText(breaks.get(), ut.get(), &status);
  if (U_FAILURE(status)) return false;
  std::size_t count = 0;
  ubrk_first(breaks.get());
  while (ubrk_next(breaks.get()) != UBRK_DONE) {
    if (++count > limit) return false;
  }
  return true;
}

// The parent folder, opened once for one request; no link is followed at its last step.
platform::UniqueFd open_parent(const std::string& parent) {
  return platform::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

bool isMountpointName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (!base::utf8::valid(name)) return false;
  return at_most_characters(name, longest_name_chars);
}

Service::Service(std::uint32_t uid, std::uint32_t gid, std::string parent)
    : uid_(uid), gid_(gid), parent_(std::move(parent)) {
  if (parent_.empty() || parent_.back() != '/') parent_ += '/';
}

PrepareReply Service::prepareMountpointWithName(std::string_view name) {
  if (!isMountpointName(name)) return std::unexpected("refusing to create a mountpoint named " + base::debug_quoted(name));
  const std::string entry(name);
  const std::string path = parent_ + entry;

  platform::UniqueFd dir = open_parent(parent_);
  // A parent that cannot be opened is a folder that cannot be made in it: the mkdir text.
  if (!dir.ok()) return std::unexpected("mkdir " + path + ": " + system_text(errno));

  struct stat st {};
  if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(path + " exists and is not a directory");
    if (st.st_uid != uid_) return std::unexpected(path + " exists and belongs to another user");
    // The caller's own folder: a stale one from an earlier mount is made afresh, one in use is
    // kept as it is.
    if (::unlinkat(dir.get(), entry.c_str(), AT_REMOVEDIR) != 0) {
      const int error = errno;
      if (error == ENOTEMPTY || error == EBUSY) return path;
      return std::unexpected(path + " is in the way: " + system_text(error));
    }
    logger().info("cleared a stale mountpoint at {}", path);
  }
  // An entry that does not exist, or cannot be examined, is left to mkdir to judge.

  if (::mkdirat(dir.get(), entry.c_str(), mountpoint_mode) != 0)
    return std::unexpected("mkdir " + path + ": " + system_text(errno));
  if (::fchownat(dir.get(), entry.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    (void)::unlinkat(dir.get(), entry.c_str(), AT_REMOVEDIR);
    return std::unexpected("chown " + path + ": " + system_text(error));
  }
  logger().info("prepared {} for uid {}", path, uid_);
  return path;
}

RemoveReply Service::removeMountpointWithPath(std::string_view path) {
  const std::string shown_parent = parent_.size() > 1 ? parent_.substr(0, parent_.size() - 1) : parent_;
  if (!path.starts_with(parent_) || !isMountpointName(path.substr(parent_.size())))
    return std::unexpected("refusing to remove " + base::debug_quoted(path) + ": not a mountpoint name under " +
                           shown_parent);
  const std::string entry(path.substr(parent_.size()));
  const std::string shown(path);

  platform::UniqueFd dir = open_parent(parent_);
  if (!dir.ok()) return {};
  struct stat st {};
  if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid_)
    return std::unexpected("refusing to remove " + shown + ": not the caller's directory");
  // When the system cannot say, rmdir has the last word (it refuses a mount point as busy).
  auto mounted = platform::is_mount_root(dir.get(), entry.c_str());
  if (mounted && *mounted) return std::unexpected("refusing to remove " + shown + ": a filesystem is mounted there");
  if (::unlinkat(dir.get(), entry.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected("rmdir " + shown + ": " + system_text(errno));
  logger().info("removed {}", shown);
  return {};
}

}  // namespace vorn::mount_helper
