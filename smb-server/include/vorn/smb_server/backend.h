// The share-backend interface: the only way the SMB server reaches a share's items. A backend
// answers path-level requests (open, remove, rename, capacity, change notification); every open
// item is a `Handle` that the server keeps in its open record until CLOSE or until the open's
// tree goes away.
//
// A backend is shared by every connection and tree on its share, so its operations may run
// concurrently from several threads. A handle belongs to one open, but several of its operations
// (a read beside a write) can be in flight at once. Every awaitable may be resumed on any thread
// of the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/runtime/channel.h"

namespace vorn::smb_server {

namespace asio = boost::asio;

using base::Bytes;
using ByteView = std::span<const std::uint8_t>;

// The error of every backend and handler operation. Only `Io` carries a value.
struct [[nodiscard]] SmbError {
  struct NotFound { bool operator==(const NotFound&) const = default; };
  struct PathNotFound { bool operator==(const PathNotFound&) const = default; };
  struct AccessDenied { bool operator==(const AccessDenied&) const = default; };
  struct Exists { bool operator==(const Exists&) const = default; };
  struct NotEmpty { bool operator==(const NotEmpty&) const = default; };
  struct IsADirectory { bool operator==(const IsADirectory&) const = default; };
  struct NotADirectory { bool operator==(const NotADirectory&) const = default; };
  struct InvalidName { bool operator==(const InvalidName&) const = default; };
  struct SharingViolation { bool operator==(const SharingViolation&) const = default; };
  struct NotSupported { bool operator==(const NotSupported&) const = default; };
  struct DiskFull { bool operator==(const DiskFull&) const = default; };
  struct WriteProtected { bool operator==(const WriteProtected&) const = default; };
  // An operating-system or I/O error: its kind and its own text.
  struct Io {
    std::error_code code;
    std::string text;
    bool operator==(const Io&) const = default;
  };
  std::variant<NotFound, PathNotFound, AccessDenied, Exists, NotEmpty, IsADirectory,
               NotADirectory, InvalidName, SharingViolation, NotSupported, DiskFull,
               WriteProtected, Io>
      v;

  std::string text() const;
  // The fixed NTSTATUS of the variant.
  std::uint32_t to_nt_status() const;
  // An errno from the operating system as the closest variant (ENOENT as NotFound, ...); others
  // become `Io` with the system's own text.
  static SmbError from_errno(int err);
  bool operator==(const SmbError&) const = default;
};

template <class T>
using SmbResult = std::expected<T, SmbError>;
template <class T>
using SmbTask = asio::awaitable<SmbResult<T>>;

// A path relative to the share root: no component empty, ".", "..", or holding "\" or "/"; the
// empty list is the root. `stream` names a named stream of the item.
struct SmbPath {
  std::vector<std::string> components;
  std::optional<std::string> stream;

  [[nodiscard]] static SmbResult<SmbPath> from_str(std::string_view text);
  // Strict UTF-16 decoding (an unpaired surrogate is `InvalidName`), then `from_str`.
  [[nodiscard]] static SmbResult<SmbPath> from_utf16(std::span<const std::uint16_t> units);
  // Without the last component and without a stream; none for the root.
  std::optional<SmbPath> parent() const;
  SmbPath without_stream() const { return SmbPath{components, std::nullopt}; }
  bool is_root() const { return components.empty(); }
  // "\" for the root; else the components joined with "\", then ":" and the stream when present.
  std::string display() const;
  bool operator==(const SmbPath&) const = default;
};

enum class OpenIntent : std::uint8_t {
  Open = 0,               // FILE_OPEN
  Create = 1,             // FILE_CREATE: an existing item is refused
  OpenOrCreate = 2,       // FILE_OPEN_IF
  OverwriteOrCreate = 3,  // FILE_SUPERSEDE, FILE_OVERWRITE_IF
  Truncate = 4,           // FILE_OVERWRITE
};
std::string_view intent_name(OpenIntent i);

struct OpenOptions {
  bool read = false;
  bool write = false;  // a right that changes data, attributes or the item's existence
  bool directory = false;
  bool non_directory = false;
  bool delete_on_close = false;  // the server unlinks at CLOSE; the backend only learns of it
  OpenIntent intent = OpenIntent::Open;
  bool operator==(const OpenOptions&) const = default;
};

struct FileInfo {
  std::string name;
  std::uint64_t end_of_file = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t creation_time = 0;  // FILETIME
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t change_time = 0;
  std::uint64_t file_id = 0;  // stable within the share
  bool is_directory = false;
  bool operator==(const FileInfo&) const = default;
};
using DirEntry = FileInfo;

struct FileTimes {
  std::optional<std::uint64_t> creation;
  std::optional<std::uint64_t> last_access;
  std::optional<std::uint64_t> last_write;
  std::optional<std::uint64_t> change;
  bool operator==(const FileTimes&) const = default;
};

// One item of a backend's change broadcast.
struct Changed {
  struct Everything {
    bool operator==(const Everything&) const = default;
  };
  // The folder holding the changed entry, then its ancestors up to and including the root.
  struct Folders {
    std::vector<std::uint64_t> ids;
    bool operator==(const Folders&) const = default;
  };
  std::variant<Everything, Folders> v;
  bool operator==(const Changed&) const = default;
};

// A subscription to a backend's change broadcast: every `Changed` sent after it was made; a
// receiver that fell behind the broadcast's buffer is told it lagged (read as Everything).
using ChangeSubscription = runtime::BroadcastReceiver<Changed>;

inline constexpr std::uint32_t CAP_READ_ONLY = 0x00000001;
inline constexpr std::uint32_t CAP_NAMED_STREAMS = 0x00010000;

using SharedBytes = std::shared_ptr<const Bytes>;

class Handle {
 public:
  virtual ~Handle() = default;
  // At most `length` bytes from `offset`; empty at or past the end.
  [[nodiscard]] virtual SmbTask<SharedBytes> read(std::uint64_t offset, std::uint32_t length) = 0;
  // At most `into.size()` bytes from `offset`, into the caller's buffer (which outlives the
  // call); how many were read, 0 at or past the end. Routes to `read` and copies, unless a
  // backend saves the copy by reading in place (a READ reply is built around this buffer).
  [[nodiscard]] virtual SmbTask<std::uint32_t> read_into(std::uint64_t offset,
                                                         std::span<std::uint8_t> into);
  [[nodiscard]] virtual SmbTask<std::uint32_t> write(std::uint64_t offset, ByteView data) = 0;
  // A WRITE request's data, seen where it sits in the request's frame (valid until the call
  // ends; a backend that keeps bytes past it copies them). Routes to `write` unless a backend
  // overrides it.
  [[nodiscard]] virtual SmbTask<std::uint32_t> write_owned(std::uint64_t offset, ByteView data);
  [[nodiscard]] virtual SmbTask<void> flush() = 0;
  [[nodiscard]] virtual SmbTask<FileInfo> stat() = 0;
  [[nodiscard]] virtual SmbTask<void> set_times(FileTimes times) = 0;
  [[nodiscard]] virtual SmbTask<void> truncate(std::uint64_t end_of_file) = 0;
  // No pattern: every entry; a pattern may hold "*" and "?".
  [[nodiscard]] virtual SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string> pattern) = 0;
  // Gives the handle up: after it the handle is gone whatever the result. A handle dropped
  // without `close` is simply released.
  [[nodiscard]] static SmbTask<void> close(std::unique_ptr<Handle> handle);
  // Named streams: bare names and sizes. None by default.
  [[nodiscard]] virtual SmbTask<std::vector<std::pair<std::string, std::uint64_t>>> streams();
  // Whether the open that gave this handle made the item (or the named stream) rather than
  // finding it: CREATE then answers FILE_CREATED whatever the disposition. False by default.
  [[nodiscard]] virtual bool created() const { return false; }

 protected:
  // What `close` runs before the handle is destroyed.
  [[nodiscard]] virtual SmbTask<void> close_self() = 0;
};

class ShareBackend {
 public:
  virtual ~ShareBackend() = default;
  [[nodiscard]] virtual SmbTask<std::unique_ptr<Handle>> open(const SmbPath& path, OpenOptions options) = 0;
  [[nodiscard]] virtual SmbTask<void> unlink(const SmbPath& path) = 0;
  [[nodiscard]] virtual SmbTask<void> rename(const SmbPath& from, const SmbPath& to) = 0;
  // Routes to `rename`, ignoring `replace_if_exists`, unless a backend overrides it.
  [[nodiscard]] virtual SmbTask<void> rename_replacing(const SmbPath& from, const SmbPath& to,
                                         bool replace_if_exists);
  virtual std::uint32_t capabilities() const = 0;
  // (total bytes, free bytes).
  virtual std::pair<std::uint64_t, std::uint64_t> volume_size() const = 0;
  // None: the backend cannot report changes.
  virtual std::optional<ChangeSubscription> watch() = 0;
};

// Refuses everything; serves the built-in IPC$ share.
class NotSupportedBackend final : public ShareBackend {
 public:
  [[nodiscard]] SmbTask<std::unique_ptr<Handle>> open(const SmbPath& path, OpenOptions options) override;
  [[nodiscard]] SmbTask<void> unlink(const SmbPath& path) override;
  [[nodiscard]] SmbTask<void> rename(const SmbPath& from, const SmbPath& to) override;
  std::uint32_t capabilities() const override { return CAP_READ_ONLY; }
  std::pair<std::uint64_t, std::uint64_t> volume_size() const override {
    return {0x10000000000ULL, 0x8000000000ULL};
  }
  std::optional<ChangeSubscription> watch() override { return std::nullopt; }
};

}  // namespace vorn::smb_server
