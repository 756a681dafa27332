// The upload queue's rows: one per file this Mac has written whose bytes the store does not hold
// yet. The queue keeps no list of its own; rows are read from the staged files and the tree each
// time they are asked for, so two rows of one list may describe slightly different moments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/base/labels.h"
#include "vorn/meta/ids.h"

namespace vorn::engine {

// Where one queued file stands, with the data of that state. Times are whole milliseconds. The
// states carry no member initializers: the variant must be default-constructible inside this
// struct, before it is complete (value-initialize a state, `Waiting{}`, to get zeros).
struct UploadStatus {
  // Written and idle: due once the quiet period after its last write has passed.
  struct Waiting {
    static constexpr std::string_view label = "waiting";
    std::uint64_t due_in_ms;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct Hashing {
    static constexpr std::string_view label = "hashing";
    friend bool operator==(const Hashing&, const Hashing&) = default;
  };
  struct Uploading {
    static constexpr std::string_view label = "uploading";
    friend bool operator==(const Uploading&, const Uploading&) = default;
  };
  // The last finalize failed and the file is backing off until its next attempt.
  struct Failed {
    static constexpr std::string_view label = "failed";
    std::uint32_t failures;
    std::uint64_t due_in_ms;
    std::string error;  // empty when no text was kept
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // Held back until released: a copy of the file's parked record.
  struct Parked {
    static constexpr std::string_view label = "parked";
    std::string reason;
    std::uint64_t parked_ms;
    bool permanent;
    friend bool operator==(const Parked&, const Parked&) = default;
  };
  // No staged copy, and the current content is recorded but not yet in the store.
  struct Recorded {
    static constexpr std::string_view label = "recorded";
    friend bool operator==(const Recorded&, const Recorded&) = default;
  };
  std::variant<Waiting, Hashing, Uploading, Failed, Parked, Recorded> v;

  // "waiting", "hashing", "uploading", "failed", "parked", "recorded".
  std::string_view name() const { return base::label_of(v); }
  friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

struct UploadEntry {
  meta::NodeId id;
  std::optional<std::string> path;  // filled in by `Engine::uploads` only, when it can be made
  UploadStatus state;
  std::uint64_t bytes_total = 0;  // the upload's size while uploading, else the staged length
  std::uint64_t bytes_done = 0;   // bytes the latest upload sent or found stored
  friend bool operator==(const UploadEntry&, const UploadEntry&) = default;
};

}  // namespace vorn::engine
