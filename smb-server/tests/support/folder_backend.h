// A share backend over a plain folder, for tests and the test daemon only. Every path component
// is opened below the root's descriptor with O_NOFOLLOW, so no symbolic link leads out of the
// folder. It serves open (every intent), stat and close; the other operations answer
// NotSupported. It counts opens and closes so tests can see what the server asked of it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "vorn/smb_server/backend.h"

namespace vorn::smb_server::testing {

struct FolderCounters {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
};

class FolderBackend final : public ShareBackend {
 public:
  // Opens `root` (which must be a folder); aborts when it cannot.
  explicit FolderBackend(const std::filesystem::path& root);
  FolderBackend(FolderBackend&&) noexcept = default;
  ~FolderBackend() override;

  SmbTask<std::unique_ptr<Handle>> open(const SmbPath& path, OpenOptions options) override;
  SmbTask<void> unlink(const SmbPath& path) override;
  SmbTask<void> rename(const SmbPath& from, const SmbPath& to) override;
  std::uint32_t capabilities() const override { return 0; }
  std::pair<std::uint64_t, std::uint64_t> volume_size() const override;
  std::optional<ChangeSubscription> watch() override { return std::nullopt; }

  const std::shared_ptr<FolderCounters>& counters() const { return counters_; }

 private:
  struct Root;
  std::shared_ptr<Root> root_;
  std::shared_ptr<FolderCounters> counters_ = std::make_shared<FolderCounters>();
};

}  // namespace vorn::smb_server::testing
