// The errors of layers that are not built yet, with the face the engine relies on: a text that
// shows through unchanged and, where the engine decides on it, permanence. Each is replaced by the
// real type when its layer lands; nothing else in the engine depends on their insides.
#pragma once

#include <string>
#include <variant>

#include "vorn/storage/error.h"

namespace vorn::engine {

// A failed ranged read of a manifest: a storage failure underneath, or another cause (plan,
// corrupt chunk, wrong length, missing key version) in its own words.
struct [[nodiscard]] ReadError {
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Storage, Other> v;

  std::string text() const;
  // Only a permanent storage failure underneath makes a read permanently failed.
  const storage::StorageError* storage_error() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// A failed chunk upload.
struct [[nodiscard]] UploadError {
  struct Failed {
    std::string text;
    bool permanent = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Failed> v;

  std::string text() const { return std::get<Failed>(v).text; }
  bool is_permanent() const { return std::get<Failed>(v).permanent; }
  friend bool operator==(const UploadError&, const UploadError&) = default;
};

// A failure of the sync client.
struct [[nodiscard]] SyncError {
  struct Failed {
    std::string text;
    bool unreachable = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Failed> v;

  std::string text() const { return std::get<Failed>(v).text; }
  bool is_unreachable() const { return std::get<Failed>(v).unreachable; }
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

}  // namespace vorn::engine

#include <vector>

#include "vorn/meta/ids.h"

namespace vorn::engine {

// One change the sync client applied from a pulled page: a node's attributes, a node's name and
// place, or pending local records rebased over remote ones.
struct RemoteChange {
  struct Attributes {
    meta::NodeId node;
    friend bool operator==(const Attributes&, const Attributes&) = default;
  };
  struct Named {
    meta::NodeId node;
    meta::NodeId parent;
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Rebased {
    friend bool operator==(const Rebased&, const Rebased&) = default;
  };
  std::variant<Attributes, Named, Rebased> v;
  friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};

// What the sync client tells after it applied a page or rebased pending records.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void changed(const std::vector<RemoteChange>& changes) = 0;
};

}  // namespace vorn::engine

#include <functional>
#include <memory>

namespace vorn::engine {

// What the engine sets in the sync client's configuration before it starts the client.
struct SyncConfig {
  std::string server;  // the sync server's address
  bool paused = false;
  // Whether a node has a staged file here (shared with the client).
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> staged;
};

}  // namespace vorn::engine

#include <atomic>

namespace vorn::engine {

// The shared byte and chunk counters of a running upload, read back while it runs.
struct UploadProgress {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> chunks{0};
};

}  // namespace vorn::engine
