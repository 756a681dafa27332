// The local-directory object store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "hashed_read.h"
#include "object_client.h"
#include "vorn/base/quote.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"
#include "vorn/platform/fs.h"

namespace vorn::storage {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view store_name = "LocalFileSystem";

std::string os_text(int err) { return std::strerror(err); }

ClientError failure(ClientError::Kind kind, const std::string& path, std::string source) {
  return ClientError{kind, std::string(store_name), path, std::move(source)};
}

ClientError io_failure(const std::string& path, std::string_view what, const fs::path& file, int err) {
  if (err == ENOENT) return failure(ClientError::Kind::NotFound, path, std::string(what) + " " + file.string() + ": " + os_text(err));
  if (err == EACCES || err == EPERM)
    return failure(ClientError::Kind::PermissionDenied, path, std::string(what) + " " + file.string() + ": " + os_text(err));
  return failure(ClientError::Kind::Generic, path, std::string(what) + " " + file.string() + ": " + os_text(err));
}

// Object paths are relative, "/"-separated names of plain segments: no "", "." or "..", no NUL.
bool safe_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return true;
}

using Fd = platform::UniqueFd;

// The "#n" siblings that puts of this process are writing, by path. A put names its sibling here
// before it creates the file and takes it out once the file is moved into place or removed, so a
// file that opening finds is either named here or left by a put that will never finish.
class LiveSiblings {
 public:
  // False when the name is already taken by another put of this process.
  bool claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  bool live(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }

 private:
  mutable std::mutex mutex_;  // "local puts": guards paths_
  std::set<std::string> paths_;
};

LiveSiblings& live_siblings() {
  static LiveSiblings siblings;
  return siblings;
}

// Whether a file name is an object's name followed by "#" and a number: a put's sibling.
bool is_sibling_name(std::string_view name) {
  const std::size_t hash = name.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == name.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(hash) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the siblings under `root` that no put of this process is writing: interrupted puts
// left them, and nothing else would ever remove them. Unreadable folders are passed over. How
// many it removed.
std::uint64_t remove_leftover_siblings(platform::Fs& disk, const fs::path& root) {
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    const fs::path& p = it->path();
    if (!is_sibling_name(p.filename().native()) || live_siblings().live(p.native())) continue;
    if (disk.unlink(p.native())) ++removed;
  }
  return removed;
}

// The error number of a failed call, 0 for success.
int errno_of(const platform::IoResult<void>& r) { return r ? 0 : r.error().value(); }

// Creates the missing folders above `file`, syncing each folder that gained an entry.
int make_parents(platform::Fs& disk, const fs::path& root, const fs::path& file) {
  std::vector<fs::path> missing;
  for (fs::path p = file.parent_path(); p != root && !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto m = disk.mkdir(it->native(), 0777); !m && m.error().value() != EEXIST) return m.error().value();
    if (const int e = errno_of(disk.sync_dir(it->parent_path().native())); e != 0) return e;
  }
  return 0;
}

class LocalClient final : public ObjectClient {
 public:
  LocalClient(fs::path root, asio::any_io_executor blocking, platform::SharedFs disk)
      : root_(std::move(root)), blocking_(std::move(blocking)), disk_(std::move(disk)) {}

  ClientResult<void> put(std::string path, model::SharedBytes bytes) override {
    return on_pool([this, path, bytes]() { return put_now(path, *bytes); });
  }
  ClientResult<model::SharedBytes> get(std::string path) override {
    return on_pool([this, path]() { return get_now(path); });
  }
  ClientResult<std::uint64_t> head(std::string path) override {
    return on_pool([this, path]() -> std::expected<std::uint64_t, ClientError> {
      if (!safe_path(path)) return std::unexpected(invalid(path));
      const fs::path file = root_ / path;
      struct stat st{};
      if (::stat(file.c_str(), &st) != 0) return std::unexpected(io_failure(path, "reading the size of", file, errno));
      if (!S_ISREG(st.st_mode)) return std::unexpected(failure(ClientError::Kind::Generic, path, file.string() + " is not a file"));
      return static_cast<std::uint64_t>(st.st_size);
    });
  }
  ClientResult<void> delete_(std::string path) override {
    return on_pool([this, path]() -> std::expected<void, ClientError> {
      if (!safe_path(path)) return std::unexpected(invalid(path));
      const fs::path file = root_ / path;
      if (auto r = disk_->unlink(file.native()); !r) return std::unexpected(io_failure(path, "removing", file, r.error().value()));
      return {};
    });
  }

 private:
  // Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
  // The pool thread is still inside the io_context's post (waking a thread) when the resumed
  // caller may already run; the caller waits for the post to be over before it goes on, so
  // nothing the caller does next (up to destroying the io_context) overlaps the pool's last touch.
  template <class F>
  auto on_pool(F f) -> asio::awaitable<decltype(f())> {
    using R = decltype(f());
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [pool = blocking_](auto handler, F fn) {
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
            R r = fn();
            auto handed = std::make_shared<std::atomic<bool>>(false);
            auto back = asio::get_associated_executor(handler);
            asio::post(back, [handler = std::move(handler), r = std::move(r), handed]() mutable {
              while (!handed->load(std::memory_order_acquire)) std::this_thread::yield();
              std::move(handler)(std::move(r));
            });
            handed->store(true, std::memory_order_release);
          });
        },
        asio::use_awaitable, std::move(f));
  }

  static ClientError invalid(const std::string& path) {
    return failure(ClientError::Kind::InvalidPath, path, "not a relative path of plain names");
  }

  std::expected<void, ClientError> put_now(const std::string& path, const model::Bytes& bytes) const {
    if (!safe_path(path)) return std::unexpected(invalid(path));
    const fs::path file = root_ / path;
    // The first free sibling name, taken exclusively: a leftover of an interrupted put, or a
    // concurrent put of the same key, keeps its own file.
    fs::path sibling;
    Fd out;
    bool parents_made = false;
    for (unsigned n = 1;; ++n) {
      sibling = file;
      sibling += "#" + std::to_string(n);
      if (!live_siblings().claim(sibling.native())) continue;
      auto made = disk_->open(sibling.native(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (made) {
        out = std::move(*made);
        break;
      }
      const int err = made.error().value();
      live_siblings().release(sibling.native());
      if (err == EEXIST) continue;
      if (err == ENOENT && !parents_made) {
        parents_made = true;
        if (const int e = make_parents(*disk_, root_, file); e != 0)
          return std::unexpected(io_failure(path, "creating the folders of", file, e));
        --n;  // the same name again, now that its folder exists
        continue;
      }
      return std::unexpected(io_failure(path, "creating", sibling, err));
    }
    // Released once the sibling is moved into place or removed, whichever way the put ends.
    struct Release {
      const fs::path& sibling;
      ~Release() { live_siblings().release(sibling.native()); }
    } release{sibling};
    const auto abandon = [&](std::string_view what, int err) {
      (void)disk_->unlink(sibling.native());
      return std::unexpected(io_failure(path, what, sibling, err));
    };
    if (auto w = disk_->pwrite(out.get(), bytes, 0); !w) return abandon("writing", w.error().value());
    if (auto f = disk_->fsync(out.get()); !f) return abandon("syncing", f.error().value());
    if (const int e = out.close_now(); e != 0) return abandon("closing", e);
    if (auto r = disk_->rename(sibling.native(), file.native()); !r) return abandon("moving into place", r.error().value());
    if (const int e = errno_of(disk_->sync_dir(file.parent_path().native())); e != 0)
      return std::unexpected(io_failure(path, "syncing the folder of", file, e));
    return {};
  }

  // The file whole, hashed as it is read so that the layers above verify it without a second
  // pass; a file larger than any stored chunk is refused unread.
  std::expected<model::SharedBytes, ClientError> get_now(const std::string& path) const {
    if (!safe_path(path)) return std::unexpected(invalid(path));
    const fs::path file = root_ / path;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure(path, "opening", file, errno));
    Fd in(fd);
    auto read = read_hashed(in.get(), max_stored_chunk_bytes);
    if (!read) {
      const ReadFailure& f = read.error();
      if (f.kind == ReadFailure::Kind::Io) return std::unexpected(io_failure(path, "reading", file, f.err));
      if (f.kind == ReadFailure::Kind::NotAFile)
        return std::unexpected(failure(ClientError::Kind::Generic, path, file.string() + " is not a file"));
      return std::unexpected(failure(ClientError::Kind::Generic, path,
                                     file.string() + " holds " + std::to_string(f.size) +
                                         " bytes, more than a stored chunk can be (" +
                                         std::to_string(max_stored_chunk_bytes) + ")"));
    }
    return with_arrival_digest(std::move(read->bytes), read->sha256);
  }

  const fs::path root_;
  const asio::any_io_executor blocking_;
  const platform::SharedFs disk_;
};

}  // namespace

std::expected<SharedClient, ClientError> local_client(fs::path root, asio::any_io_executor blocking,
                                                      platform::SharedFs disk) {
  if (!disk) disk = platform::posix_fs();
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0)
    return std::unexpected(failure(ClientError::Kind::Generic, "", "opening " + root.string() + ": " + os_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(failure(ClientError::Kind::Generic, "", root.string() + " is not a folder"));
  if (const std::uint64_t removed = remove_leftover_siblings(*disk, root); removed > 0)
    spdlog::info("removed what interrupted puts left in the local store dir={} removed={}",
                 base::debug_quoted(root.string()), removed);
  return std::make_shared<LocalClient>(std::move(root), std::move(blocking), std::move(disk));
}

}  // namespace vorn::storage
