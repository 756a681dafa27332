// Ledger effects: what one record does to the version ledger, the chunk counts and the name
// history.
//
// The ledger tables are never written directly. Whoever logs a record first derives its effects
// from the tree as it stands before the record applies (`effects`, `name_effects`); the log
// writer then applies every effect of one write inside that write's transaction, so a record and
// its ledger changes commit together or not at all. Deriving effects is a pure function of a
// tree the caller holds; it never fails.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/ledger.h"
#include "vorn/meta/record.h"
#include "vorn/meta/rows.h"
#include "vorn/meta/tree.h"

namespace vorn::meta::versions {

struct Effect {
  // Record a version under (file, version id), or bring an existing row's `retired` in line.
  struct Install {
    VersionEntry entry;
    friend bool operator==(const Install&, const Install&) = default;
  };
  // Set the row's `content_failed`.
  struct ContentFailed {
    NodeId file;
    VersionId version;
    bool failed = false;
    friend bool operator==(const ContentFailed&, const ContentFailed&) = default;
  };
  // Mark the row as no longer current (only a current or "branched" row takes it).
  struct Retire {
    NodeId file;
    VersionId version;
    Retired why;
    friend bool operator==(const Retire&, const Retire&) = default;
  };
  // Add one row to the name history.
  struct Name {
    NodeId node;
    std::uint64_t at_ms = 0;
    NameRow row;
    friend bool operator==(const Name&, const Name&) = default;
  };
  std::variant<Install, ContentFailed, Retire, Name> v;

  bool is_retire() const { return std::holds_alternative<Retire>(v); }
  friend bool operator==(const Effect&, const Effect&) = default;
};

using Effects = std::vector<Effect>;

// The name-history row a record makes (none or one), against the tree before it applies.
Effects name_effects(const Tree& tree, const WalRecord& record);
// The name effects, then the version effects of a record, against the tree before it applies.
// Installed entries carry no `by` and `seq` 0; the caller and the ledger fill them.
Effects effects(const Tree& tree, const WalRecord& record);
// Appends to `out` what `effects` would return.
void append_effects(const Tree& tree, const WalRecord& record, Effects& out);

// Sets `by` on every `Install` of `effects`.
void set_by(Effects& effects, const std::optional<DeviceId>& by);

}  // namespace vorn::meta::versions
