// A share backend over a plain folder, for tests and the test daemon only (not a product
// feature). Every path component is opened below the root's descriptor with O_NOFOLLOW, so no
// symbolic link leads out of the folder, and listings leave links out.
//
// What it serves, as the engine's backend will: listings without "." or "..", wildcard patterns
// matched ignoring ASCII case, an exact name answered with one lookup; renames that refuse an
// existing target unless told to replace it (RENAME_NOREPLACE); named streams as "user." extended
// attributes; inode numbers as file ids; birth times as creation times (the inode change time
// where the file system keeps none); and a change broadcast of 256 fed by its own changes
// (the changed entry's folder id, then each ancestor's up to the root).
//
// It counts opens, closes and full listings so tests can see what the server asked of it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "vorn/smb_server/backend.h"

namespace vorn::smb_server::testing {

struct FolderCounters {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> full_listings{0};
};

// The extended attribute that holds a named stream, and back; none for an attribute that is not
// a stream.
std::string stream_xattr_name(std::string_view stream);
std::optional<std::string> stream_of_xattr(std::string_view xattr);
// "*" and "?" wildcards, letters compared ignoring ASCII case.
bool glob_match(std::string_view pattern, std::string_view name);

class FolderBackend final : public ShareBackend {
 public:
  // Opens `root` (which must be a folder); aborts when it cannot. `capabilities` is what the
  // backend reports (named streams by default).
  explicit FolderBackend(const std::filesystem::path& root,
                         std::uint32_t capabilities = CAP_NAMED_STREAMS);
  FolderBackend(FolderBackend&&) noexcept = default;
  ~FolderBackend() override;

  SmbTask<std::unique_ptr<Handle>> open(const SmbPath& path, OpenOptions options) override;
  SmbTask<void> unlink(const SmbPath& path) override;
  SmbTask<void> rename(const SmbPath& from, const SmbPath& to) override;
  SmbTask<void> rename_replacing(const SmbPath& from, const SmbPath& to,
                                 bool replace_if_exists) override;
  std::uint32_t capabilities() const override { return capabilities_; }
  std::pair<std::uint64_t, std::uint64_t> volume_size() const override;
  std::optional<ChangeSubscription> watch() override;

  const std::shared_ptr<FolderCounters>& counters() const { return counters_; }
  // Sends a change of the folder at `path`'s parent, as the backend's own changes do.
  void report_change(const SmbPath& path);

  // The root's descriptor and the change broadcast, shared with every handle.
  struct Root;

 private:
  std::shared_ptr<Root> root_;
  std::shared_ptr<FolderCounters> counters_ = std::make_shared<FolderCounters>();
  std::uint32_t capabilities_ = CAP_NAMED_STREAMS;
};

}  // namespace vorn::smb_server::testing
