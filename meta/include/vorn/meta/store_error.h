// The metadata store's error, and the store's row codecs and key layout.
//
// `StoreError` is the one error of the metadata store: fourteen variants, each with the text it
// shows and the cause behind it. Every failure of the embedded database becomes `Db`; a record
// that the tree refuses while checking a local change is `Tree`. The row codecs turn ledger,
// reference, name-history and snapshot rows into their stored bytes and back; a row that does
// not decode is `BadSnapshot`, whatever its table.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/base/labels.h"
#include "vorn/codec/error.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/ledger.h"
#include "vorn/meta/rows.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"

namespace vorn::meta {

struct [[nodiscard]] StoreError {
  // A local change that the tree refused.
  struct Tree {
    static constexpr std::string_view label = "Tree";
    TreeError error;
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  // A logged record that no longer applies while the log is replayed.
  struct Corrupt {
    static constexpr std::string_view label = "Corrupt";
    std::uint64_t seq = 0;
    TreeError source;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
  };
  // An identity that cannot change or does not read; the text is the whole message.
  struct IdentityFixed {
    static constexpr std::string_view label = "IdentityFixed";
    std::string message;
    friend bool operator==(const IdentityFixed&, const IdentityFixed&) = default;
  };
  // A log row that does not decode while the log is replayed.
  struct Undecodable {
    static constexpr std::string_view label = "Undecodable";
    std::uint64_t seq = 0;
    wal::WalError source;
    friend bool operator==(const Undecodable&, const Undecodable&) = default;
  };
  // A snapshot, ledger, reference or name row that does not decode.
  struct BadSnapshot {
    static constexpr std::string_view label = "BadSnapshot";
    codec::Error error;
    friend bool operator==(const BadSnapshot&, const BadSnapshot&) = default;
  };
  struct NoSuchVersion {
    static constexpr std::string_view label = "NoSuchVersion";
    NodeId file;
    VersionId version;
    friend bool operator==(const NoSuchVersion&, const NoSuchVersion&) = default;
  };
  // A row value the writer could not encode.
  struct SnapshotEncode {
    static constexpr std::string_view label = "SnapshotEncode";
    std::string error;
    friend bool operator==(const SnapshotEncode&, const SnapshotEncode&) = default;
  };
  // A log entry the row codec refused to encode.
  struct Wal {
    static constexpr std::string_view label = "Wal";
    wal::WalError error;
    friend bool operator==(const Wal&, const Wal&) = default;
  };
  // Any failure of the embedded database, in its own words.
  struct Db {
    static constexpr std::string_view label = "Db";
    std::string error;
    friend bool operator==(const Db&, const Db&) = default;
  };
  struct NotSynced {
    static constexpr std::string_view label = "NotSynced";
    friend bool operator==(const NotSynced&, const NotSynced&) = default;
  };
  struct TooNew {
    static constexpr std::string_view label = "TooNew";
    std::uint64_t found = 0;
    std::uint64_t known = 0;
    friend bool operator==(const TooNew&, const TooNew&) = default;
  };
  struct Diverged {
    static constexpr std::string_view label = "Diverged";
    std::uint64_t gseq = 0;
    DeviceId device;
    std::uint64_t local_seq = 0;
    TreeError source;
    friend bool operator==(const Diverged&, const Diverged&) = default;
  };
  // The log would need a sequence number past the largest it numbers (`needed`, saturated): a
  // counter a damaged file holds near the top, or a number the sync server handed out.
  struct SeqExhausted {
    static constexpr std::string_view label = "SeqExhausted";
    std::uint64_t needed = 0;
    std::uint64_t largest = 0;
    friend bool operator==(const SeqExhausted&, const SeqExhausted&) = default;
  };
  // A version whose content never became durable, which cannot come back as if it had; the
  // text is the one restore plans give for such a version.
  struct Unsent {
    static constexpr std::string_view label = "Unsent";
    NodeId file;
    VersionId version;
    std::string name;
    friend bool operator==(const Unsent&, const Unsent&) = default;
  };

  std::variant<Tree, Corrupt, IdentityFixed, Undecodable, BadSnapshot, NoSuchVersion, SnapshotEncode, Wal, Db,
               NotSynced, TooNew, Diverged, SeqExhausted, Unsent>
      v;

  static constexpr std::array<std::string_view, 14> variant_names = base::variant_labels<decltype(v)>;

  static StoreError tree(TreeError e) { return {Tree{std::move(e)}}; }
  static StoreError db(std::string error) { return {Db{std::move(error)}}; }
  static StoreError bad_snapshot(codec::Error e) { return {BadSnapshot{std::move(e)}}; }
  static StoreError seq_exhausted(std::uint64_t needed, std::uint64_t largest) {
    return {SeqExhausted{needed, largest}};
  }

  // The message, as the variant's template fills it.
  std::string text() const;
  // The text of what caused it, for the variants that have a cause: the tree's, log codec's,
  // reader's, writer's or database's own error text.
  std::optional<std::string> cause() const;
  std::string_view variant_name() const { return base::label_of(v); }
  // The tree error inside `Tree`, or null.
  const TreeError* tree_error() const { return std::get_if<Tree>(&v) ? &std::get<Tree>(v).error : nullptr; }

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// ---- Database layout ---------------------------------------------------------------------------

namespace store {

// Tables, in the order opening creates them; `names` is created by the first ledger write.
inline constexpr std::string_view table_wal = "wal";
inline constexpr std::string_view table_snapshot = "snapshot";
inline constexpr std::string_view table_versions = "versions";
inline constexpr std::string_view table_refs = "refs";
inline constexpr std::string_view table_meta = "meta";
inline constexpr std::string_view table_text = "text";
inline constexpr std::string_view table_names = "names";

// The one row of `snapshot`.
inline constexpr std::string_view snapshot_key = "tree";

// Keys of `meta` (u64 values; a missing key reads as 0).
inline constexpr std::string_view key_store_format = "store_format";
inline constexpr std::string_view key_ledger_version = "ledger_version";
inline constexpr std::string_view key_created_ms = "created_ms";
inline constexpr std::string_view key_snapshot_seq = "snapshot_seq";
inline constexpr std::string_view key_names_since_ms = "names_since_ms";
inline constexpr std::string_view key_names_seq = "names_seq";
inline constexpr std::string_view key_remote_cursor = "remote_cursor";
inline constexpr std::string_view key_echoed_through = "echoed_through";
inline constexpr std::string_view key_local_floor = "local_floor";

// Keys of `text`.
inline constexpr std::string_view key_device = "device";
inline constexpr std::string_view key_device_label = "device_label";
inline constexpr std::string_view key_followed_incarnation = "followed_incarnation";

// The highest "store_format" and "ledger_version" this build reads.
inline constexpr std::uint64_t known_layout = 2;
// "store_format" of a store whose log may hold branch records.
inline constexpr std::uint64_t branch_store_format = 2;
// "ledger_version" with the version ledger and the name history complete.
inline constexpr std::uint64_t ledger_with_names = 2;

// A `versions` key: the file's 16 bytes, then the version's 16 bytes.
using VersionKey = std::array<std::uint8_t, 32>;
VersionKey version_key(const NodeId& file, const VersionId& version);
// A `names` key: the node's 16 bytes, `at_ms` and the name sequence number, both big-endian, so
// one node's rows sort by time, then by order of writing.
using NameKey = std::array<std::uint8_t, 32>;
NameKey name_key(const NodeId& node, std::uint64_t at_ms, std::uint64_t name_seq);
// The node and the time of a `names` key (the sequence number is not returned). Total over any
// 32 bytes.
std::pair<NodeId, std::uint64_t> split_name_key(std::span<const std::uint8_t, 32> key);

// ---- Row codecs ---------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_cbor(const VersionEntry& e);
std::vector<std::uint8_t> encode_cbor(const RefRow& r);
std::vector<std::uint8_t> encode_cbor(const NameRow& r);
std::vector<std::uint8_t> encode_cbor(const Snapshot& s);

// The named row type read from stored bytes; `BadSnapshot` with the reader's error otherwise.
template <class T>
[[nodiscard]] StoreResult<T> decode_cbor(std::span<const std::uint8_t> bytes);
template <>
[[nodiscard]] StoreResult<VersionEntry> decode_cbor<VersionEntry>(std::span<const std::uint8_t> bytes);
template <>
[[nodiscard]] StoreResult<RefRow> decode_cbor<RefRow>(std::span<const std::uint8_t> bytes);
template <>
[[nodiscard]] StoreResult<NameRow> decode_cbor<NameRow>(std::span<const std::uint8_t> bytes);
template <>
[[nodiscard]] StoreResult<Snapshot> decode_cbor<Snapshot>(std::span<const std::uint8_t> bytes);

}  // namespace store
}  // namespace vorn::meta
