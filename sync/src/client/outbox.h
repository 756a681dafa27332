// The outbox rules' own pieces: what waiting records touch (`Waiting`), and the two tests that
// make a record wait with others. Pure functions over the mirror; no lock, no server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "vorn/meta/ids.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"

namespace vorn::sync::outbox {

// A folder and a name in it, compared byte for byte.
struct Place {
  meta::NodeId parent;
  std::string name;
  friend bool operator==(const Place&, const Place&) = default;
};
struct PlaceHash {
  std::size_t operator()(const Place& p) const noexcept;
};

// The node a record names ("id", or "file" for content records).
meta::NodeId node_of(const meta::WalRecord& record);
// The place a create or rename puts its node into.
std::optional<Place> place_of(const meta::WalRecord& record);

// Facts about the records that wait, for telling which later records depend on them.
struct Waiting {
  std::unordered_set<meta::NodeId> touched;  // every waiting record's node
  std::unordered_set<meta::NodeId> changed;  // ... but a rename's
  std::unordered_set<meta::NodeId> created;  // nodes that waiting creates make
  std::unordered_set<Place, PlaceHash> places;

  void add(const meta::WalRecord& record);
  // Whether the record depends on a waiting one.
  bool holds_back(const meta::WalRecord& record, const meta::Tree& mirror) const;
};

using Later = std::span<const std::pair<std::uint64_t, meta::WalRecord>>;
using WaitsByItself = std::function<bool(std::uint64_t, const meta::WalRecord&)>;

// Whether a rename or unlink frees, on the server, a place that a later waiting record needs, so
// that it must wait with it.
bool frees_for_one_that_waits(const meta::WalRecord& record, const meta::Tree& mirror, Later later,
                              const Waiting& waiting, const WaitsByItself& waits_by_itself);

// Whether a rename would replace, on the server, a file whose content is durable there while the
// moved node's own content is still being uploaded.
bool replaces_while_uploading(const meta::WalRecord& record, const meta::Tree& mirror,
                              const std::function<bool(const meta::NodeId&)>& uploading);

}  // namespace vorn::sync::outbox
