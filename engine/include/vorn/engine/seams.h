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
