// What the engine takes from layers beside it: the reader's and upload's errors (the real types),
// and stand-ins for the sync client's face (its error, configuration and change observer) until
// that client lands; nothing else in the engine depends on the stand-ins' insides.
#pragma once

#include <string>
#include <variant>

#include "vorn/storage/error.h"
#include "vorn/storage/reader.h"
#include "vorn/storage/upload.h"

namespace vorn::engine {

// The reader's and the upload's own errors, carried whole.
using ReadError = storage::ReadError;
using UploadError = storage::UploadError;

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

using UploadProgress = storage::UploadProgress;

}  // namespace vorn::engine
