// The reply records of the volume protocol: what a successful request carries under "ok".
//
// Every object leaves the daemon with its keys in ascending byte order, whatever order the record
// declares its fields in, so each description below lists its fields sorted by name (the record
// itself keeps the declaration order). An absent optional value is written as null with its key
// present, except the few fields left out when they have no value (`WriteAs::OmitIfNone`).
// Enumerations are written as their texts. Writing a record cannot fail; the readers serve the
// clients and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/engine/attr.h"
#include "vorn/engine/feeds.h"

namespace vorn::fskit::wire {

// Enumerations the engine defines in the same order the wire does.
using Kind = engine::Kind;
using ItemState = engine::ItemState;
using PinState = engine::PinState;
using Status = engine::Status;
// What a namespace change touched (the wire's own; an engine change carries a byte of its own).
enum class ChangeKind : std::uint8_t { Attributes = 0, Name = 1, Everything = 2 };

// The texts stand in the order of the engine's enumerators, and the count is part of the type. A
// change of order in the engine's enumeration has to be made here in the same step, or a kind
// would go out under another one's text.
inline constexpr codec::UnitEnum<Kind, 3> kind_names{{"file", "directory", "symlink"}};
// Eight texts for the engine's eight item states. The records that carry a state start it at
// `ItemState::Pending`, so a record nobody filled in goes out as "pending" and not as an empty
// text.
inline constexpr codec::UnitEnum<ItemState, 8> item_state_names{
    {"pending", "uploading", "retrying", "waiting", "problem", "synced", "incoming", "local"}};
// The texts of the `pin` key in the state records. `PinInfo` does not use them: it tells the same
// kind of thing with a `hydrating` flag and a `paused` text of its own.
inline constexpr codec::UnitEnum<PinState, 4> pin_state_names{{"none", "hydrating", "paused", "pinned"}};
// The state records hold this one as an optional and leave its key out when there is none, so a
// client has to be ready for a state without a status. None of the five texts means "no status".
inline constexpr codec::UnitEnum<Status, 5> status_names{
    {"on_this_mac", "in_vorn", "syncing", "offline", "needs_attention"}};
// Indexed by the values fixed in the enumeration above: `ChangeKind::Name` is 1 and its text
// stands at place 1, counting from 0. A new kind needs the next number, a text at the end and a
// larger count.
inline constexpr codec::UnitEnum<ChangeKind, 3> change_kind_names{{"attributes", "name", "everything"}};

// The one description of an item that `Entry` and `Resolved` both nest, so a field added here
// appears in every reply built from either. It holds no name: `Entry` adds the name beside it,
// `Resolved` the path. A new field goes in two places, here and at its sorted place in
// `attr_desc`.
struct Attr {
  // Ids are full 64-bit numbers and are written as JSON numbers. A client whose JSON reader keeps
  // numbers as doubles loses exactness above 2^53 (9007199254740992), so it has to read them as
  // 64-bit integers.
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  std::uint64_t created_ms = 0;
  std::uint64_t modified_ms = 0;
  bool readable = false;
  bool staged = false;
  // Kept apart from `size`, and neither is computed from the other here; whoever fills the record
  // sets both.
  std::uint64_t alloc_size = 0;
  std::uint32_t mode = 0;
  // Only the names of the extended attributes, without their values. An item that has none carries
  // an empty list under the key, so a client need not tell a missing key from an empty one.
  std::vector<std::string> xattr_names;
  bool pinned = false;
  std::uint32_t subdirs = 0;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// The attributes are nested and not spread out: {"attr":{...},"name":"a.txt"}. The key "attr"
// comes first on the wire although `name` is declared first.
struct Entry {
  std::string name;
  Attr attr;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A list travels inside an object and not as a bare array: an empty one is {"entries":[]}. Another
// key can therefore be added beside the list later, since `read_record` passes over keys it does
// not know.
struct Entries {
  std::vector<Entry> entries;
  friend bool operator==(const Entries&, const Entries&) = default;
};

// Plain texts with nothing beside them; compare `Entries`, whose elements carry the attributes
// too.
struct Names {
  std::vector<std::string> names;
  friend bool operator==(const Names&, const Names&) = default;
};

// One text under its own key, so that this reply too is an object that `read_record` can read.
struct Target {
  std::string target;
  friend bool operator==(const Target&, const Target&) = default;
};

// `node` is the only part that may have no value. It is then written as null with its key present,
// so a client sees all three keys in every reply.
struct Resolved {
  Attr attr;
  std::string path;
  std::optional<std::string> node;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Carries a count and has no place for the bytes themselves. In this protocol bytes travel as a
// frame's payload, outside the JSON of the header, so they need no text encoding.
struct ReadReply {
  std::uint64_t len = 0;
  friend bool operator==(const ReadReply&, const ReadReply&) = default;
};

// Five numbers, of which the last may be unknown.
struct Statfs {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t used_bytes = 0;
  // Without a value the key is left out and the reply has four keys. A known zero is still written
  // as "unused_bytes":0, so a client must not treat a missing key and a zero as the same.
  std::optional<std::uint64_t> unused_bytes;
  friend bool operator==(const Statfs&, const Statfs&) = default;
};

// `version` and `pid` are 32-bit while `root` is a 64-bit item id like the ids in `Attr`. Every
// field is a plain value with no optional among them, so a reply always has all six keys.
struct Hello {
  std::uint32_t version = 0;
  std::uint64_t root = 0;
  std::string volume;
  std::uint32_t pid = 0;
  std::string build;
  std::string drive;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Both fields are texts, not raw bytes: `channel::nonce` and `ChannelKey::daemon_proof` each turn
// 32 bytes into 64 lower-case hex digits. The daemon's proof is made over the client's nonce, so
// `proof` is not the MAC of the `nonce` beside it; that nonce is the one the client has to answer.
struct Challenge {
  std::string nonce;
  std::string proof;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// A change without a parent or name still has all four keys:
// {"id":7,"kind":"attributes","name":null,"parent":null}. This is the wire's own record;
// `engine::Change` is a different type, and its kind has to be turned into `ChangeKind` when this
// one is filled.
struct Change {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> parent;
  std::optional<std::string> name;
  ChangeKind kind = ChangeKind::Attributes;
  friend bool operator==(const Change&, const Change&) = default;
};

// `lost` stands beside the list and does not replace it, so the form allows a reply with the flag
// set and changes present. An empty `changes` still comes with a `cursor`, which cannot be worked
// out from the length of the list.
struct Changes {
  std::uint64_t cursor = 0;
  bool lost = false;
  std::vector<Change> changes;
  friend bool operator==(const Changes&, const Changes&) = default;
};

// The fields of `ItemStateEntry` and `subtree` besides. A default record goes out as
// {"id":0,"kept":false,"pin":"none","state":"pending","subtree":false}: five keys, because an
// absent `status` is left out.
struct StateChange {
  std::uint64_t id = 0;
  ItemState state = ItemState::Pending;
  PinState pin = PinState::None;
  std::optional<Status> status;
  bool kept = false;
  bool subtree = false;
  friend bool operator==(const StateChange&, const StateChange&) = default;
};

// The same three keys as `Changes`, but with elements of another shape. The keys of the outer
// object do not tell the two replies apart, so a client has to know which request it is reading
// the answer to.
struct StateChanges {
  std::uint64_t cursor = 0;
  bool lost = false;
  std::vector<StateChange> changes;
  friend bool operator==(const StateChanges&, const StateChanges&) = default;
};

// The state of one item known by its id alone. It has no `subtree`, which belongs to the change
// records; the other fields are treated alike in both, so a change to one usually concerns the
// other.
struct ItemStateEntry {
  std::uint64_t id = 0;
  ItemState state = ItemState::Pending;
  PinState pin = PinState::None;
  std::optional<Status> status;
  bool kept = false;
  friend bool operator==(const ItemStateEntry&, const ItemStateEntry&) = default;
};

// The list's key is "states" here, while the listing of a folder uses "entries".
struct ItemStates {
  std::vector<ItemStateEntry> states;
  friend bool operator==(const ItemStates&, const ItemStates&) = default;
};

// Adds `name` and `kind` to what `ItemStateEntry` holds, so a folder can be shown with its states
// from this reply alone. The fields lie flat in the object; there is no nested "attr" as in
// `Entry`.
struct DirStateEntry {
  std::string name;
  std::uint64_t id = 0;
  Kind kind = Kind::File;
  ItemState state = ItemState::Pending;
  PinState pin = PinState::None;
  std::optional<Status> status;
  bool kept = false;
  friend bool operator==(const DirStateEntry&, const DirStateEntry&) = default;
};

// Shares the key "entries" with `Entries` and `Uploads`, though the elements of the three differ
// and cannot be read for one another.
struct DirStates {
  std::vector<DirStateEntry> entries;
  friend bool operator==(const DirStates&, const DirStates&) = default;
};

// `path` and `paused` are written as null when they have no value.
struct PinInfo {
  std::uint64_t id = 0;
  std::optional<std::string> path;
  std::uint64_t files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t on_disk_bytes = 0;
  // A flag for this one pin. `PinTotals` has a key of the same name that is a count, so the two
  // cannot share a reader.
  bool hydrating = false;
  // A text and not a flag: a client tests it for null. An empty text would still count as a value.
  std::optional<std::string> paused;
  friend bool operator==(const PinInfo&, const PinInfo&) = default;
};

// The pins one by one; `PinTotals` is the summed form that `Stats` nests.
struct Pins {
  std::vector<PinInfo> pins;
  friend bool operator==(const Pins&, const Pins&) = default;
};

// All five are counts or sums, `hydrating` included. `Stats` holds this record as an optional, so
// "no totals" (null) can be told from totals that are all zero.
struct PinTotals {
  std::uint64_t roots = 0;
  std::uint64_t files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t on_disk_bytes = 0;
  std::uint64_t hydrating = 0;
  friend bool operator==(const PinTotals&, const PinTotals&) = default;
};

// A single number, wrapped in an object like the other replies: {"bytes":0} when the sum is zero.
struct FreedSpace {
  std::uint64_t bytes = 0;
  friend bool operator==(const FreedSpace&, const FreedSpace&) = default;
};

// Two ways of having no value meet in this record. An absent `retired_ms` is written as null, an
// absent `folder` is left out, so a record with neither has seven of the eight keys.
struct Version {
  std::string file;
  std::string version;
  std::string name;
  std::uint64_t len = 0;
  std::uint64_t installed_ms = 0;
  // A free text, not the `Status` enumeration the state records use. No table restricts it, so
  // reading accepts any text here.
  std::string status;
  std::optional<std::uint64_t> retired_ms;
  std::optional<std::string> folder;
  friend bool operator==(const Version&, const Version&) = default;
};

// `kept_days` is left out when it has no value, and the reply is then {"versions":[...]} alone. A
// value of 0 is written.
struct Versions {
  std::vector<Version> versions;
  std::optional<std::uint64_t> kept_days;
  friend bool operator==(const Versions&, const Versions&) = default;
};

// `who` and `original` are written as null when absent, while `version` is left out. The three
// optionals therefore look different to a client although they are declared alike.
struct ConflictInfo {
  std::uint64_t id = 0;
  std::string path;
  // A text of its own and not `wire::Kind`: "file", "directory" and "symlink" are not the set it
  // is checked against, and no set is.
  std::string kind;
  std::optional<std::string> who;
  std::optional<std::string> original;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> version;
  bool mine = false;
  friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
};

// No conflicts give {"conflicts":[]}, which is a successful reply and not an error.
struct Conflicts {
  std::vector<ConflictInfo> conflicts;
  friend bool operator==(const Conflicts&, const Conflicts&) = default;
};

// Carries a name; it has nothing to do with the `kept` flags of the state records.
struct Kept {
  std::string name;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// `steps` and `skipped` are separate lists of texts, and either may be empty whatever `applied`
// says. Nothing in the record ties the flag to the lists; the code that fills it has to keep them
// in agreement.
struct RestoreReport {
  bool applied = false;
  bool approximate_names = false;
  std::vector<std::string> steps;
  std::vector<std::string> skipped;
  friend bool operator==(const RestoreReport&, const RestoreReport&) = default;
};

// Three optionals, each written as null when it has no value: `path`, `error` and `due_in_ms`. An
// upload without any of them still has all nine keys.
struct Upload {
  std::uint64_t id = 0;
  std::optional<std::string> path;
  // A text, not the `ItemState` of the state records, so its values are not bound to
  // `item_state_names`.
  std::string state;
  std::optional<std::string> error;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint32_t failures = 0;
  // No value and zero are different answers: null says there is no due time, 0 is a due time with
  // nothing left to wait.
  std::optional<std::uint64_t> due_in_ms;
  bool permanent = false;
  friend bool operator==(const Upload&, const Upload&) = default;
};

// `restart_safe` belongs to the reply as a whole, not to one upload, and starts as false: a record
// left unfilled does not claim that a restart is harmless.
struct Uploads {
  std::vector<Upload> entries;
  bool restart_safe = false;
  friend bool operator==(const Uploads&, const Uploads&) = default;
};

// Nothing but counts and sums, nested as an optional under "uploads" in `Stats`. The single
// uploads are in `Uploads`.
struct UploadsSummary {
  std::uint64_t waiting = 0;
  std::uint64_t hashing = 0;
  std::uint64_t uploading = 0;
  std::uint64_t failed = 0;
  std::uint64_t parked = 0;
  std::uint64_t recorded = 0;
  std::uint64_t bytes_pending = 0;
  std::uint64_t chunks_pending = 0;
  friend bool operator==(const UploadsSummary&, const UploadsSummary&) = default;
};

// A count and not a yes or no: 0 is a valid, successful answer. `Ejected` and `Mounting` are the
// replies that carry a flag.
struct Cancelled {
  std::uint64_t cancelled = 0;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

// The same form as `Cancelled` under another key; the two are separate types so that each key is
// fixed by its own description.
struct Retried {
  std::uint64_t retried = 0;
  friend bool operator==(const Retried&, const Retried&) = default;
};

// Declared with upload first but written with download first:
// {"max_download_bps":0,"max_upload_bps":0}. Code that fills it without naming the members goes by
// the declaration, not by the wire.
struct Limits {
  std::uint64_t max_upload_bps = 0;
  std::uint64_t max_download_bps = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// Two totals; on the wire "bytes" comes before "files".
struct Exported {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Exported&, const Exported&) = default;
};

// Counts, and two fields of another sort: `metadata` is a text or null, and `lost` is a list of
// texts. `lost` is a flag in `Changes` and `StateChanges`, so the key alone does not tell its
// type.
struct VerifyReport {
  std::optional<std::string> metadata;
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t missing = 0;
  std::uint64_t repaired = 0;
  std::uint64_t unchecked = 0;
  std::vector<std::string> lost;
  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

// `failed` is a list of texts while `sealed` and `skipped` are counts; the number of failures is
// the length of the list. `due` counts and `due_bytes` measures the same due set in bytes.
struct ResealReport {
  std::uint32_t key_version = 0;
  std::uint64_t due = 0;
  std::uint64_t due_bytes = 0;
  std::uint64_t sealed = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> failed;
  friend bool operator==(const ResealReport&, const ResealReport&) = default;
};

// Eighteen plain values, so a cache that exists always sends all of them. Whether there is a cache
// at all is told one level up, where `Stats` holds this record as an optional. The two levels are
// not described alike: only l2 has a maximum and a number of entries.
struct CacheStats {
  std::uint64_t l1_hits = 0;
  std::uint64_t l2_hits = 0;
  std::uint64_t origin_fetches = 0;
  std::uint64_t l1_bytes = 0;
  std::uint64_t l2_bytes = 0;
  std::uint64_t l2_max_bytes = 0;
  std::uint64_t l2_entries = 0;
  std::uint64_t l1_evictions = 0;
  std::uint64_t l2_evictions = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t prefetches = 0;
  std::uint64_t prefetch_useful = 0;
  std::uint64_t prefetch_skips = 0;
  std::uint64_t prefetch_unread = 0;
  std::uint64_t verify_failures = 0;
  std::uint64_t pinned_bytes = 0;
  std::uint64_t pinned_entries = 0;
  bool pins_over_budget = false;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

// Every field but the last is always on the wire.
struct SyncStats {
  std::uint64_t pending = 0;
  std::uint64_t cursor = 0;
  std::uint64_t records_sent = 0;
  std::uint64_t remote_applied = 0;
  std::uint64_t rebases = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t parked = 0;
  std::uint64_t errors = 0;
  bool paused = false;
  // Left out when it has no value, so the presence of the key is itself the answer. A client that
  // looks for null here, as it may for most other optionals, has to accept a missing key as well.
  std::optional<std::uint64_t> unreachable_since_ms;
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};

// The only nested statistics record that `Stats` holds directly and not as an optional, so it is
// on the wire even when all four counts are zero.
struct ApiStats {
  std::uint64_t sync_pushes = 0;
  std::uint64_t sync_pulls = 0;
  std::uint64_t sync_heads = 0;
  std::uint64_t credentials = 0;
  friend bool operator==(const ApiStats&, const ApiStats&) = default;
};

// Counts of versions and of chunks, and no byte sums. An all-zero record and no record are
// different in `Stats`, which writes null for the latter.
struct LedgerStats {
  std::uint64_t current_versions = 0;
  std::uint64_t retired_versions = 0;
  std::uint64_t deleted_versions = 0;
  std::uint64_t referenced_chunks = 0;
  std::uint64_t unreferenced_chunks = 0;
  std::uint64_t chunks_deleted = 0;
  friend bool operator==(const LedgerStats&, const LedgerStats&) = default;
};

// Separate from `EdgeStats`: both have `misses` and `errors`, and the keys are told apart only by
// the object they are nested in ("remote" or "edge").
struct RemoteStats {
  std::uint64_t puts = 0;
  std::uint64_t gets = 0;
  std::uint64_t heads = 0;
  std::uint64_t deletes = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t misses = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const RemoteStats&, const RemoteStats&) = default;
};

// Eight counters and one flag, `resting`, which tells a present condition and not a sum.
struct EdgeStats {
  std::uint64_t hits = 0;
  std::uint64_t fills = 0;
  std::uint64_t misses = 0;
  std::uint64_t refused = 0;
  std::uint64_t errors = 0;
  std::uint64_t verify_failures = 0;
  std::uint64_t bypassed = 0;
  std::uint64_t bytes = 0;
  bool resting = false;
  friend bool operator==(const EdgeStats&, const EdgeStats&) = default;
};

// The times are in two units, given by the suffix of each name: reads and writes in microseconds
// (_us), the durable times in milliseconds (_ms). A durable time of 3 and a read time of 3000 are
// the same length.
struct IoStats {
  std::uint64_t reads = 0;
  std::uint64_t reads_cold = 0;
  std::uint64_t reads_failed = 0;
  // Null when there is no such path. `read_failed_damaged` is a plain flag and is always written,
  // so it means something only while this path has a value.
  std::optional<std::string> read_failed_path;
  bool read_failed_damaged = false;
  std::uint64_t bytes_read = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t files_durable = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t early_chunks = 0;
  std::uint64_t early_bytes = 0;
  std::uint64_t read_warm_p50_us = 0;
  std::uint64_t read_warm_p95_us = 0;
  std::uint64_t read_cold_p50_us = 0;
  std::uint64_t read_cold_p95_us = 0;
  std::uint64_t read_cold_max_us = 0;
  std::uint64_t write_p50_us = 0;
  std::uint64_t write_p95_us = 0;
  std::uint64_t durable_p50_ms = 0;
  std::uint64_t durable_p95_ms = 0;
  std::uint64_t durable_max_ms = 0;
  friend bool operator==(const IoStats&, const IoStats&) = default;
};

// Rates (_bps), byte sums and waiting times side by side. Total waiting is in microseconds, the
// rest of a cooldown in milliseconds, so the two cannot be added or compared without converting.
struct BandwidthStats {
  std::uint64_t up_bps = 0;
  std::uint64_t down_bps = 0;
  std::uint64_t up_bytes = 0;
  std::uint64_t down_bytes = 0;
  std::uint64_t throttle_waits = 0;
  std::uint64_t throttle_wait_us = 0;
  std::uint64_t cooldowns = 0;
  std::uint64_t cooldown_remaining_ms = 0;
  friend bool operator==(const BandwidthStats&, const BandwidthStats&) = default;
};

// `dir` is a plain text and not an optional: the key is always there, and "no directory" could
// only be an empty text.
struct LocalOnlyStats {
  std::uint64_t rules = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
  std::string dir;
  friend bool operator==(const LocalOnlyStats&, const LocalOnlyStats&) = default;
};

// `used_bytes` has the same name as a field of `Statfs`. The two are filled separately, and
// nothing in these records makes them agree.
struct StorageStats {
  std::uint64_t capacity_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool view_only = false;
  std::uint64_t held_for_space = 0;
  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

// A reply built from this has all 30 keys at its top level, since none of its optionals is left
// out. A part that does not exist is null: {"cache":null,...}. Keys can still be missing further
// down, as "unreachable_since_ms" may be inside "sync".
struct Stats {
  std::uint64_t pending_files = 0;
  std::uint64_t conflicted_copies = 0;
  std::uint64_t parked_files = 0;
  bool restart_safe = false;
  std::optional<std::string> meta_stalled;
  bool local_space_low = false;
  bool staging_recreated = false;
  std::uint64_t dirty_files = 0;
  std::uint64_t dirty_bytes = 0;
  std::uint64_t in_flight_total = 0;
  std::uint64_t metadata_in_flight = 0;
  std::optional<UploadsSummary> uploads;
  std::optional<PinTotals> pins;
  // What is, beside `mount_wanted` for what is wished. After a failed try the mount keeper goes on
  // trying while the wish holds, so false here, true there and a text in `mount_error` is an
  // ordinary state and not a contradiction.
  bool mounted = false;
  std::optional<std::string> mountpoint;
  std::optional<std::string> mount_error;
  bool mount_wanted = false;
  std::string adapter;
  // `coherence::report` sets the daemon's flag of this name at the first EPERM of a nudge. A
  // volume can thus be mounted and working while this is true.
  bool volume_access_denied = false;
  std::optional<CacheStats> cache;
  std::optional<std::string> cache_dir;
  std::optional<SyncStats> sync;
  // Not an optional, unlike the records around it, so a client may read "api" without testing for
  // null.
  ApiStats api;
  std::optional<LedgerStats> ledger;
  std::optional<RemoteStats> remote;
  std::optional<EdgeStats> edge;
  std::optional<IoStats> io;
  std::optional<BandwidthStats> bandwidth;
  std::optional<LocalOnlyStats> local_only;
  std::optional<StorageStats> storage;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// The answer is in the flag and not in the key's presence; a default record says false. An
// operation that failed is answered with a `WireError` instead.
struct Ejected {
  bool ejected = false;
  friend bool operator==(const Ejected&, const Ejected&) = default;
};

// Says that mounting is under way, not that it is done; whether the volume is mounted is told by
// `mounted` in `Stats`.
struct Mounting {
  bool mounting = false;
  friend bool operator==(const Mounting&, const Mounting&) = default;
};

// For requests that have nothing to tell but success. It is written as {}, which keeps the "ok"
// value an object for every request. Two of them are always equal, and reading accepts any map, as
// every key in it is unknown.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

}  // namespace vorn::fskit::wire

namespace vorn::codec {
// The codecs are declared here and defined at the end because they and the descriptions need each
// other. A description may name the codec of a field's type, `entry_desc` that of `Attr` for one,
// while each codec takes its finished description as a template argument. A specialization must
// also be declared before its first use would make the compiler instantiate the general template.
// A new record needs its line here too.
template <>
struct Codec<fskit::wire::Attr>;
template <>
struct Codec<fskit::wire::Entry>;
template <>
struct Codec<fskit::wire::Entries>;
template <>
struct Codec<fskit::wire::Names>;
template <>
struct Codec<fskit::wire::Target>;
template <>
struct Codec<fskit::wire::Resolved>;
template <>
struct Codec<fskit::wire::ReadReply>;
template <>
struct Codec<fskit::wire::Statfs>;
template <>
struct Codec<fskit::wire::Hello>;
template <>
struct Codec<fskit::wire::Challenge>;
template <>
struct Codec<fskit::wire::Change>;
template <>
struct Codec<fskit::wire::Changes>;
template <>
struct Codec<fskit::wire::StateChange>;
template <>
struct Codec<fskit::wire::StateChanges>;
template <>
struct Codec<fskit::wire::ItemStateEntry>;
template <>
struct Codec<fskit::wire::ItemStates>;
template <>
struct Codec<fskit::wire::DirStateEntry>;
template <>
struct Codec<fskit::wire::DirStates>;
template <>
struct Codec<fskit::wire::PinInfo>;
template <>
struct Codec<fskit::wire::Pins>;
template <>
struct Codec<fskit::wire::PinTotals>;
template <>
struct Codec<fskit::wire::FreedSpace>;
template <>
struct Codec<fskit::wire::Version>;
template <>
struct Codec<fskit::wire::Versions>;
template <>
struct Codec<fskit::wire::ConflictInfo>;
template <>
struct Codec<fskit::wire::Conflicts>;
// The list follows the order of the records above, single records before the lists that hold them,
// so a record left out is easy to find by going down both.
template <>
struct Codec<fskit::wire::Kept>;
template <>
struct Codec<fskit::wire::RestoreReport>;
template <>
struct Codec<fskit::wire::Upload>;
template <>
struct Codec<fskit::wire::Uploads>;
template <>
struct Codec<fskit::wire::UploadsSummary>;
template <>
struct Codec<fskit::wire::Cancelled>;
template <>
struct Codec<fskit::wire::Retried>;
template <>
struct Codec<fskit::wire::Limits>;
template <>
struct Codec<fskit::wire::Exported>;
template <>
struct Codec<fskit::wire::VerifyReport>;
template <>
struct Codec<fskit::wire::ResealReport>;
template <>
struct Codec<fskit::wire::CacheStats>;
template <>
struct Codec<fskit::wire::SyncStats>;
template <>
struct Codec<fskit::wire::ApiStats>;
template <>
struct Codec<fskit::wire::LedgerStats>;
template <>
struct Codec<fskit::wire::RemoteStats>;
template <>
struct Codec<fskit::wire::EdgeStats>;
template <>
struct Codec<fskit::wire::IoStats>;
template <>
struct Codec<fskit::wire::BandwidthStats>;
template <>
struct Codec<fskit::wire::LocalOnlyStats>;
template <>
struct Codec<fskit::wire::StorageStats>;
// Declared after the records it nests, though the order among these declarations does not matter:
// all of them come before the first description.
template <>
struct Codec<fskit::wire::Stats>;
template <>
struct Codec<fskit::wire::Ejected>;
template <>
struct Codec<fskit::wire::Mounting>;
template <>
struct Codec<fskit::wire::Empty>;
// The enumerations are defined at once and not only declared, since they need nothing but their
// name tables, which are complete by now. They have to come before the descriptions whose fields
// have these types.
template <>
struct Codec<fskit::wire::Kind> : UnitEnumCodec<fskit::wire::Kind, fskit::wire::kind_names> {};
template <>
struct Codec<fskit::wire::ItemState> : UnitEnumCodec<fskit::wire::ItemState, fskit::wire::item_state_names> {};
template <>
struct Codec<fskit::wire::PinState> : UnitEnumCodec<fskit::wire::PinState, fskit::wire::pin_state_names> {};
template <>
struct Codec<fskit::wire::Status> : UnitEnumCodec<fskit::wire::Status, fskit::wire::status_names> {};
// The table is a template argument, so each enumeration's codec is bound to its texts when
// compiled and no table is passed about at run time.
template <>
struct Codec<fskit::wire::ChangeKind> : UnitEnumCodec<fskit::wire::ChangeKind, fskit::wire::change_kind_names> {};
}  // namespace vorn::codec

namespace vorn::fskit::wire {

// The text in front is what a reader gives as expected when the value is not a map. The fields are
// written in the order listed, so a new one goes in at its place by bytes: "mode" before
// "modified_ms", because 'e' comes before 'i' at the first place they differ.
inline constexpr auto attr_desc = codec::describe_struct<Attr>(
    "struct Attr",
    codec::field("alloc_size", &Attr::alloc_size),
    codec::field("created_ms", &Attr::created_ms),
    codec::field("id", &Attr::id),
    codec::field("kind", &Attr::kind),
    codec::field("mode", &Attr::mode),
    codec::field("modified_ms", &Attr::modified_ms),
    codec::field("parent", &Attr::parent),
    codec::field("pinned", &Attr::pinned),
    codec::field("readable", &Attr::readable),
    codec::field("size", &Attr::size),
    codec::field("staged", &Attr::staged),
    codec::field("subdirs", &Attr::subdirs),
    codec::field("xattr_names", &Attr::xattr_names));
// Only the outer keys are ordered here. The object under "attr" is written from `attr_desc`, so
// its order is kept there.
inline constexpr auto entry_desc = codec::describe_struct<Entry>(
    "struct Entry",
    codec::field("attr", &Entry::attr),
    codec::field("name", &Entry::name));
inline constexpr auto entries_desc = codec::describe_struct<Entries>(
    "struct Entries",
    codec::field("entries", &Entries::entries));
inline constexpr auto names_desc = codec::describe_struct<Names>(
    "struct Names",
    codec::field("names", &Names::names));
inline constexpr auto target_desc = codec::describe_struct<Target>(
    "struct Target",
    codec::field("target", &Target::target));
// `MapOnly` lets "node" be missing when the record is read: `read_record` complains only about
// fields marked `Refuse`, and the member keeps its empty optional. There is no `WriteAs` here, so
// the daemon still writes null.
inline constexpr auto resolved_desc = codec::describe_struct<Resolved>(
    "struct Resolved",
    codec::field("attr", &Resolved::attr),
    codec::field("node", &Resolved::node, codec::Absent::MapOnly),
    codec::field("path", &Resolved::path));
inline constexpr auto read_reply_desc = codec::describe_struct<ReadReply>(
    "struct ReadReply",
    codec::field("len", &ReadReply::len));
// `OmitIfNone` and `MapOnly` belong together on "unused_bytes". A key that may be left out when
// writing must be allowed to be missing when reading, or the reply of a daemon without the value
// could not be read back.
inline constexpr auto statfs_desc = codec::describe_struct<Statfs>(
    "struct Statfs",
    codec::field("files", &Statfs::files),
    codec::field("free_bytes", &Statfs::free_bytes),
    codec::field("total_bytes", &Statfs::total_bytes),
    codec::field("unused_bytes", &Statfs::unused_bytes, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone),
    codec::field("used_bytes", &Statfs::used_bytes));
inline constexpr auto hello_desc = codec::describe_struct<Hello>(
    "struct Hello",
    codec::field("build", &Hello::build),
    codec::field("drive", &Hello::drive),
    codec::field("pid", &Hello::pid),
    codec::field("root", &Hello::root),
    codec::field("version", &Hello::version),
    codec::field("volume", &Hello::volume));
inline constexpr auto challenge_desc = codec::describe_struct<Challenge>(
    "struct Challenge",
    codec::field("nonce", &Challenge::nonce),
    codec::field("proof", &Challenge::proof));
// "name" and "parent" may be missing when read, yet are written as null. Reading is thus more
// lenient than writing: a record with the two nulls and one without the two keys give the same
// `Change`.
inline constexpr auto change_desc = codec::describe_struct<Change>(
    "struct Change",
    codec::field("id", &Change::id),
    codec::field("kind", &Change::kind),
    codec::field("name", &Change::name, codec::Absent::MapOnly),
    codec::field("parent", &Change::parent, codec::Absent::MapOnly));
inline constexpr auto changes_desc = codec::describe_struct<Changes>(
    "struct Changes",
    codec::field("changes", &Changes::changes),
    codec::field("cursor", &Changes::cursor),
    codec::field("lost", &Changes::lost));
// "status" is the one key that may be left out. "subtree" stays after it in either case, so the
// order of the remaining keys does not change.
inline constexpr auto state_change_desc = codec::describe_struct<StateChange>(
    "struct StateChange",
    codec::field("id", &StateChange::id),
    codec::field("kept", &StateChange::kept),
    codec::field("pin", &StateChange::pin),
    codec::field("state", &StateChange::state),
    codec::field("status", &StateChange::status, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone),
    codec::field("subtree", &StateChange::subtree));
inline constexpr auto state_changes_desc = codec::describe_struct<StateChanges>(
    "struct StateChanges",
    codec::field("changes", &StateChanges::changes),
    codec::field("cursor", &StateChanges::cursor),
    codec::field("lost", &StateChanges::lost));
inline constexpr auto item_state_entry_desc = codec::describe_struct<ItemStateEntry>(
    "struct ItemStateEntry",
    codec::field("id", &ItemStateEntry::id),
    codec::field("kept", &ItemStateEntry::kept),
    codec::field("pin", &ItemStateEntry::pin),
    codec::field("state", &ItemStateEntry::state),
    codec::field("status", &ItemStateEntry::status, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone));
inline constexpr auto item_states_desc = codec::describe_struct<ItemStates>(
    "struct ItemStates",
    codec::field("states", &ItemStates::states));
// "kept" comes before "kind": they differ at the second letter, 'e' against 'i'.
inline constexpr auto dir_state_entry_desc = codec::describe_struct<DirStateEntry>(
    "struct DirStateEntry",
    codec::field("id", &DirStateEntry::id),
    codec::field("kept", &DirStateEntry::kept),
    codec::field("kind", &DirStateEntry::kind),
    codec::field("name", &DirStateEntry::name),
    codec::field("pin", &DirStateEntry::pin),
    codec::field("state", &DirStateEntry::state),
    codec::field("status", &DirStateEntry::status, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone));
inline constexpr auto dir_states_desc = codec::describe_struct<DirStates>(
    "struct DirStates",
    codec::field("entries", &DirStates::entries));
// Neither optional here is marked `OmitIfNone`, so all seven keys are always written. "path" sorts
// before "paused" by 't' against 'u'.
inline constexpr auto pin_info_desc = codec::describe_struct<PinInfo>(
    "struct PinInfo",
    codec::field("files", &PinInfo::files),
    codec::field("hydrating", &PinInfo::hydrating),
    codec::field("id", &PinInfo::id),
    codec::field("on_disk_bytes", &PinInfo::on_disk_bytes),
    codec::field("path", &PinInfo::path, codec::Absent::MapOnly),
    codec::field("paused", &PinInfo::paused, codec::Absent::MapOnly),
    codec::field("total_bytes", &PinInfo::total_bytes));
inline constexpr auto pins_desc = codec::describe_struct<Pins>(
    "struct Pins",
    codec::field("pins", &Pins::pins));
inline constexpr auto pin_totals_desc = codec::describe_struct<PinTotals>(
    "struct PinTotals",
    codec::field("files", &PinTotals::files),
    codec::field("hydrating", &PinTotals::hydrating),
    codec::field("on_disk_bytes", &PinTotals::on_disk_bytes),
    codec::field("roots", &PinTotals::roots),
    codec::field("total_bytes", &PinTotals::total_bytes));
inline constexpr auto freed_space_desc = codec::describe_struct<FreedSpace>(
    "struct FreedSpace",
    codec::field("bytes", &FreedSpace::bytes));
// "folder" has `OmitIfNone` and "retired_ms" has not, which is where the two ways of writing no
// value are decided. Adding or removing the mark changes what clients see without any change to
// the record itself.
inline constexpr auto version_desc = codec::describe_struct<Version>(
    "struct Version",
    codec::field("file", &Version::file),
    codec::field("folder", &Version::folder, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone),
    codec::field("installed_ms", &Version::installed_ms),
    codec::field("len", &Version::len),
    codec::field("name", &Version::name),
    codec::field("retired_ms", &Version::retired_ms, codec::Absent::MapOnly),
    codec::field("status", &Version::status),
    codec::field("version", &Version::version));
inline constexpr auto versions_desc = codec::describe_struct<Versions>(
    "struct Versions",
    codec::field("kept_days", &Versions::kept_days, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone),
    codec::field("versions", &Versions::versions));
// Of the three fields that may be missing, "version" alone is also left out when writing.
inline constexpr auto conflict_info_desc = codec::describe_struct<ConflictInfo>(
    "struct ConflictInfo",
    codec::field("id", &ConflictInfo::id),
    codec::field("kind", &ConflictInfo::kind),
    codec::field("mine", &ConflictInfo::mine),
    codec::field("modified_ms", &ConflictInfo::modified_ms),
    codec::field("original", &ConflictInfo::original, codec::Absent::MapOnly),
    codec::field("path", &ConflictInfo::path),
    codec::field("size", &ConflictInfo::size),
    codec::field("version", &ConflictInfo::version, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone),
    codec::field("who", &ConflictInfo::who, codec::Absent::MapOnly));
inline constexpr auto conflicts_desc = codec::describe_struct<Conflicts>(
    "struct Conflicts",
    codec::field("conflicts", &Conflicts::conflicts));
inline constexpr auto kept_desc = codec::describe_struct<Kept>(
    "struct Kept",
    codec::field("name", &Kept::name));
inline constexpr auto restore_report_desc = codec::describe_struct<RestoreReport>(
    "struct RestoreReport",
    codec::field("applied", &RestoreReport::applied),
    codec::field("approximate_names", &RestoreReport::approximate_names),
    codec::field("skipped", &RestoreReport::skipped),
    codec::field("steps", &RestoreReport::steps));
// The member's type decides how a value is read, its mark here only whether the key may be
// missing. "due_in_ms", "error" and "path" may be; the reader then leaves their optionals empty.
inline constexpr auto upload_desc = codec::describe_struct<Upload>(
    "struct Upload",
    codec::field("bytes_done", &Upload::bytes_done),
    codec::field("bytes_total", &Upload::bytes_total),
    codec::field("due_in_ms", &Upload::due_in_ms, codec::Absent::MapOnly),
    codec::field("error", &Upload::error, codec::Absent::MapOnly),
    codec::field("failures", &Upload::failures),
    codec::field("id", &Upload::id),
    codec::field("path", &Upload::path, codec::Absent::MapOnly),
    codec::field("permanent", &Upload::permanent),
    codec::field("state", &Upload::state));
inline constexpr auto uploads_desc = codec::describe_struct<Uploads>(
    "struct Uploads",
    codec::field("entries", &Uploads::entries),
    codec::field("restart_safe", &Uploads::restart_safe));
inline constexpr auto uploads_summary_desc = codec::describe_struct<UploadsSummary>(
    "struct UploadsSummary",
    codec::field("bytes_pending", &UploadsSummary::bytes_pending),
    codec::field("chunks_pending", &UploadsSummary::chunks_pending),
    codec::field("failed", &UploadsSummary::failed),
    codec::field("hashing", &UploadsSummary::hashing),
    codec::field("parked", &UploadsSummary::parked),
    codec::field("recorded", &UploadsSummary::recorded),
    codec::field("uploading", &UploadsSummary::uploading),
    codec::field("waiting", &UploadsSummary::waiting));
inline constexpr auto cancelled_desc = codec::describe_struct<Cancelled>(
    "struct Cancelled",
    codec::field("cancelled", &Cancelled::cancelled));
inline constexpr auto retried_desc = codec::describe_struct<Retried>(
    "struct Retried",
    codec::field("retried", &Retried::retried));
// Each name is paired with its member by hand. These two members have the same type, so exchanging
// the pointers would compile and send the download limit as the upload limit; check both halves of
// a line when editing.
inline constexpr auto limits_desc = codec::describe_struct<Limits>(
    "struct Limits",
    codec::field("max_download_bps", &Limits::max_download_bps),
    codec::field("max_upload_bps", &Limits::max_upload_bps));
inline constexpr auto exported_desc = codec::describe_struct<Exported>(
    "struct Exported",
    codec::field("bytes", &Exported::bytes),
    codec::field("files", &Exported::files));
inline constexpr auto verify_report_desc = codec::describe_struct<VerifyReport>(
    "struct VerifyReport",
    codec::field("chunks", &VerifyReport::chunks),
    codec::field("files", &VerifyReport::files),
    codec::field("lost", &VerifyReport::lost),
    codec::field("metadata", &VerifyReport::metadata, codec::Absent::MapOnly),
    codec::field("missing", &VerifyReport::missing),
    codec::field("repaired", &VerifyReport::repaired),
    codec::field("unchecked", &VerifyReport::unchecked));
inline constexpr auto reseal_report_desc = codec::describe_struct<ResealReport>(
    "struct ResealReport",
    codec::field("due", &ResealReport::due),
    codec::field("due_bytes", &ResealReport::due_bytes),
    codec::field("failed", &ResealReport::failed),
    codec::field("key_version", &ResealReport::key_version),
    codec::field("sealed", &ResealReport::sealed),
    codec::field("skipped", &ResealReport::skipped));
// The underscore (0x5F) sorts before the lower-case letters (from 0x61), so "prefetch_useful"
// comes before "prefetches", where '_' meets 'e'. Sorting by words or by a locale's rules can give
// another order.
inline constexpr auto cache_stats_desc = codec::describe_struct<CacheStats>(
    "struct CacheStats",
    codec::field("coalesced", &CacheStats::coalesced),
    codec::field("l1_bytes", &CacheStats::l1_bytes),
    codec::field("l1_evictions", &CacheStats::l1_evictions),
    codec::field("l1_hits", &CacheStats::l1_hits),
    codec::field("l2_bytes", &CacheStats::l2_bytes),
    codec::field("l2_entries", &CacheStats::l2_entries),
    codec::field("l2_evictions", &CacheStats::l2_evictions),
    codec::field("l2_hits", &CacheStats::l2_hits),
    codec::field("l2_max_bytes", &CacheStats::l2_max_bytes),
    codec::field("origin_fetches", &CacheStats::origin_fetches),
    codec::field("pinned_bytes", &CacheStats::pinned_bytes),
    codec::field("pinned_entries", &CacheStats::pinned_entries),
    codec::field("pins_over_budget", &CacheStats::pins_over_budget),
    codec::field("prefetch_skips", &CacheStats::prefetch_skips),
    codec::field("prefetch_unread", &CacheStats::prefetch_unread),
    codec::field("prefetch_useful", &CacheStats::prefetch_useful),
    codec::field("prefetches", &CacheStats::prefetches),
    codec::field("verify_failures", &CacheStats::verify_failures));
// "unreachable_since_ms" is last by name as well as by declaration, so leaving it out only
// shortens the object at its end.
inline constexpr auto sync_stats_desc = codec::describe_struct<SyncStats>(
    "struct SyncStats",
    codec::field("conflicts", &SyncStats::conflicts),
    codec::field("cursor", &SyncStats::cursor),
    codec::field("errors", &SyncStats::errors),
    codec::field("parked", &SyncStats::parked),
    codec::field("paused", &SyncStats::paused),
    codec::field("pending", &SyncStats::pending),
    codec::field("rebases", &SyncStats::rebases),
    codec::field("records_sent", &SyncStats::records_sent),
    codec::field("remote_applied", &SyncStats::remote_applied),
    codec::field("unreachable_since_ms", &SyncStats::unreachable_since_ms, codec::Absent::MapOnly, codec::WriteAs::OmitIfNone));
inline constexpr auto api_stats_desc = codec::describe_struct<ApiStats>(
    "struct ApiStats",
    codec::field("credentials", &ApiStats::credentials),
    codec::field("sync_heads", &ApiStats::sync_heads),
    codec::field("sync_pulls", &ApiStats::sync_pulls),
    codec::field("sync_pushes", &ApiStats::sync_pushes));
inline constexpr auto ledger_stats_desc = codec::describe_struct<LedgerStats>(
    "struct LedgerStats",
    codec::field("chunks_deleted", &LedgerStats::chunks_deleted),
    codec::field("current_versions", &LedgerStats::current_versions),
    codec::field("deleted_versions", &LedgerStats::deleted_versions),
    codec::field("referenced_chunks", &LedgerStats::referenced_chunks),
    codec::field("retired_versions", &LedgerStats::retired_versions),
    codec::field("unreferenced_chunks", &LedgerStats::unreferenced_chunks));
inline constexpr auto remote_stats_desc = codec::describe_struct<RemoteStats>(
    "struct RemoteStats",
    codec::field("bytes_down", &RemoteStats::bytes_down),
    codec::field("bytes_up", &RemoteStats::bytes_up),
    codec::field("deletes", &RemoteStats::deletes),
    codec::field("errors", &RemoteStats::errors),
    codec::field("gets", &RemoteStats::gets),
    codec::field("heads", &RemoteStats::heads),
    codec::field("misses", &RemoteStats::misses),
    codec::field("puts", &RemoteStats::puts));
// "bypassed" comes before "bytes": the first two letters agree, then 'p' is less than 't'.
inline constexpr auto edge_stats_desc = codec::describe_struct<EdgeStats>(
    "struct EdgeStats",
    codec::field("bypassed", &EdgeStats::bypassed),
    codec::field("bytes", &EdgeStats::bytes),
    codec::field("errors", &EdgeStats::errors),
    codec::field("fills", &EdgeStats::fills),
    codec::field("hits", &EdgeStats::hits),
    codec::field("misses", &EdgeStats::misses),
    codec::field("refused", &EdgeStats::refused),
    codec::field("resting", &EdgeStats::resting),
    codec::field("verify_failures", &EdgeStats::verify_failures));
// The names starting "read_" all come before "reads", since '_' is less than 's'; "reads" in turn
// precedes "reads_cold", because a name sorts before a longer one that begins with it.
inline constexpr auto io_stats_desc = codec::describe_struct<IoStats>(
    "struct IoStats",
    codec::field("bytes_read", &IoStats::bytes_read),
    codec::field("bytes_written", &IoStats::bytes_written),
    codec::field("durable_max_ms", &IoStats::durable_max_ms),
    codec::field("durable_p50_ms", &IoStats::durable_p50_ms),
    codec::field("durable_p95_ms", &IoStats::durable_p95_ms),
    codec::field("early_bytes", &IoStats::early_bytes),
    codec::field("early_chunks", &IoStats::early_chunks),
    codec::field("files_durable", &IoStats::files_durable),
    codec::field("pending_bytes", &IoStats::pending_bytes),
    codec::field("read_cold_max_us", &IoStats::read_cold_max_us),
    codec::field("read_cold_p50_us", &IoStats::read_cold_p50_us),
    codec::field("read_cold_p95_us", &IoStats::read_cold_p95_us),
    codec::field("read_failed_damaged", &IoStats::read_failed_damaged),
    codec::field("read_failed_path", &IoStats::read_failed_path, codec::Absent::MapOnly),
    codec::field("read_warm_p50_us", &IoStats::read_warm_p50_us),
    codec::field("read_warm_p95_us", &IoStats::read_warm_p95_us),
    codec::field("reads", &IoStats::reads),
    codec::field("reads_cold", &IoStats::reads_cold),
    codec::field("reads_failed", &IoStats::reads_failed),
    codec::field("write_p50_us", &IoStats::write_p50_us),
    codec::field("write_p95_us", &IoStats::write_p95_us),
    codec::field("writes", &IoStats::writes));
// The same rule puts "cooldown_remaining_ms" before "cooldowns" and "throttle_wait_us" before
// "throttle_waits".
inline constexpr auto bandwidth_stats_desc = codec::describe_struct<BandwidthStats>(
    "struct BandwidthStats",
    codec::field("cooldown_remaining_ms", &BandwidthStats::cooldown_remaining_ms),
    codec::field("cooldowns", &BandwidthStats::cooldowns),
    codec::field("down_bps", &BandwidthStats::down_bps),
    codec::field("down_bytes", &BandwidthStats::down_bytes),
    codec::field("throttle_wait_us", &BandwidthStats::throttle_wait_us),
    codec::field("throttle_waits", &BandwidthStats::throttle_waits),
    codec::field("up_bps", &BandwidthStats::up_bps),
    codec::field("up_bytes", &BandwidthStats::up_bytes));
inline constexpr auto local_only_stats_desc = codec::describe_struct<LocalOnlyStats>(
    "struct LocalOnlyStats",
    codec::field("bytes", &LocalOnlyStats::bytes),
    codec::field("dir", &LocalOnlyStats::dir),
    codec::field("files", &LocalOnlyStats::files),
    codec::field("folders", &LocalOnlyStats::folders),
    codec::field("rules", &LocalOnlyStats::rules));
inline constexpr auto storage_stats_desc = codec::describe_struct<StorageStats>(
    "struct StorageStats",
    codec::field("capacity_bytes", &StorageStats::capacity_bytes),
    codec::field("held_for_space", &StorageStats::held_for_space),
    codec::field("used_bytes", &StorageStats::used_bytes),
    codec::field("view_only", &StorageStats::view_only));
// Every optional here is marked `MapOnly`, so a client can read the reply of a daemon that does
// not send one of these keys. "meta_stalled" comes before "metadata_in_flight" and "mount_wanted"
// before "mounted", both by the underscore.
inline constexpr auto stats_desc = codec::describe_struct<Stats>(
    "struct Stats",
    codec::field("adapter", &Stats::adapter),
    codec::field("api", &Stats::api),
    codec::field("bandwidth", &Stats::bandwidth, codec::Absent::MapOnly),
    codec::field("cache", &Stats::cache, codec::Absent::MapOnly),
    codec::field("cache_dir", &Stats::cache_dir, codec::Absent::MapOnly),
    codec::field("conflicted_copies", &Stats::conflicted_copies),
    codec::field("dirty_bytes", &Stats::dirty_bytes),
    codec::field("dirty_files", &Stats::dirty_files),
    codec::field("edge", &Stats::edge, codec::Absent::MapOnly),
    codec::field("in_flight_total", &Stats::in_flight_total),
    codec::field("io", &Stats::io, codec::Absent::MapOnly),
    codec::field("ledger", &Stats::ledger, codec::Absent::MapOnly),
    codec::field("local_only", &Stats::local_only, codec::Absent::MapOnly),
    codec::field("local_space_low", &Stats::local_space_low),
    codec::field("meta_stalled", &Stats::meta_stalled, codec::Absent::MapOnly),
    codec::field("metadata_in_flight", &Stats::metadata_in_flight),
    codec::field("mount_error", &Stats::mount_error, codec::Absent::MapOnly),
    codec::field("mount_wanted", &Stats::mount_wanted),
    codec::field("mounted", &Stats::mounted),
    codec::field("mountpoint", &Stats::mountpoint, codec::Absent::MapOnly),
    codec::field("parked_files", &Stats::parked_files),
    codec::field("pending_files", &Stats::pending_files),
    codec::field("pins", &Stats::pins, codec::Absent::MapOnly),
    codec::field("remote", &Stats::remote, codec::Absent::MapOnly),
    codec::field("restart_safe", &Stats::restart_safe),
    codec::field("staging_recreated", &Stats::staging_recreated),
    codec::field("storage", &Stats::storage, codec::Absent::MapOnly),
    codec::field("sync", &Stats::sync, codec::Absent::MapOnly),
    codec::field("uploads", &Stats::uploads, codec::Absent::MapOnly),
    codec::field("volume_access_denied", &Stats::volume_access_denied));
inline constexpr auto ejected_desc = codec::describe_struct<Ejected>(
    "struct Ejected",
    codec::field("ejected", &Ejected::ejected));
inline constexpr auto mounting_desc = codec::describe_struct<Mounting>(
    "struct Mounting",
    codec::field("mounting", &Mounting::mounting));
// No fields at all. In `read_record` the pack is then empty: the folds do nothing, no field can be
// missing, and the result is a default `Empty`.
inline constexpr auto empty_desc = codec::describe_struct<Empty>(
    "struct Empty");

// Records are read by member rather than assembled in field order: their descriptions list the
// fields sorted by name, which is not the order the records declare them in.
template <class T, class... Fs>
codec::Result<T> read_record(codec::Val v, codec::Ctx ctx, const codec::StructDesc<T, Fs...>& d) {
  // `codec::Kind` is the kind of a parsed value and has to be qualified, as plain `Kind` in this
  // namespace is the item's. Only a map is read; an array holding the fields in order is refused
  // like a number or a text.
  if (v.kind() != codec::Kind::Map) return std::unexpected(codec::invalid_type(v, ctx, d.expecting));
  // Starts from the members' own initial values. A field that may be missing and is missing keeps
  // them, so {"attr":{...},"path":"a"} read as `Resolved` has an empty `node`.
  T out{};
  // One mark per described field, in the description's order. It serves twice: to refuse a
  // repeated key in the loop, and to find missing fields after it.
  std::array<bool, sizeof...(Fs)> seen{};
  const auto names = d.names();
  codec::Val k = v.first();
  // Keys and values follow one another, and `size()` counts the pairs. An empty map does not enter
  // the loop, so `k` is not used and the outcome rests on the check for missing fields.
  for (std::uint32_t i = 0; i < v.size(); ++i) {
    const codec::Val value = k.after();
    // The key's place among the names becomes the number of the field. A key that cannot be looked
    // up ends the read here with its error.
    VORN_TRY(auto idx, codec::field_index(k, ctx, names.data(), names.size()));
    // An unknown key is passed over with its value, so an older client can read the reply of a
    // daemon that has added a field.
    if (idx != codec::npos) {
      // Refused at the second key, before its value is read: {"len":1,"len":2} is an error for
      // `ReadReply`. Only described fields are checked, so an unknown key may occur twice without
      // harm.
      if (seen[idx]) return std::unexpected(codec::duplicate_field(names[idx]).at(k));
      seen[idx] = true;
      // An error has to be carried out in a variable, because a `return` inside the lambda would
      // leave the lambda and not `read_record`. It is new for each key.
      std::optional<codec::Error> failed;
      std::size_t at = 0;
      // Turns the run-time number `idx` into one of the tuple's fields, each of which has a type
      // of its own. The fold calls a small lambda for every field from left to right, and only the
      // one whose turn equals `idx` reads. For "lost" in `Changes` (fields changes, cursor, lost)
      // `idx` is 2: the lambdas see 0, 1 and 2, and the third reads.
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  // The counter must go up in every lambda, also in those that return at once;
                  // otherwise later fields would be compared with the wrong number.
                  if (at++ != idx) return;
                  using C = typename std::decay_t<decltype(f)>::With;
                  // Reads with the codec the field's description names. For a nested record that
                  // leads back into `read_record` with that record's description.
                  auto r = C::read(value, ctx);
                  // On failure the member is left untouched. That is of no consequence to the
                  // caller, as `out` is dropped and only the error is returned.
                  if (!r) failed = std::move(r.error());
                  else out.*(f.member) = std::move(*r);
                }(),
                ...);
          },
          d.fields);
      if (failed) return std::unexpected(std::move(*failed));
    }
    // Steps from the value, not from the key, so that `k` lands on the next key whatever the value
    // was. It runs for unknown keys as well; without it the loop would look at the same pair
    // again.
    k = value.after();
  }
  // Looked for only after all pairs are read, as the keys may come in any order.
  std::optional<std::string_view> missing;
  std::size_t at = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // Taken before the test below, so that the count goes on even when a missing field
              // has already been found.
              const std::size_t here = at++;
              // Keeps the first missing field in the description's order, which is the order by
              // name. If several are missing, the error names the alphabetically first one and
              // does not depend on the input's order.
              if (!missing && !seen[here] && f.absent == codec::Absent::Refuse) missing = f.name;
            }(),
            ...);
      },
      d.fields);
  // The error is placed at the map itself, as there is no key to point to; a repeated field is
  // reported at its key.
  if (missing) return std::unexpected(codec::missing_field(*missing).at(v));
  return out;
}

// Ties a record to its description. `Desc` is a reference to an object fixed when compiling, which
// needs an object with static storage; the `inline constexpr` descriptions are such, and are the
// same object in every source file that includes this header, so the codec is the same type
// everywhere.
template <class T, const auto& Desc>
struct ReplyCodec {
  // CBOR and JSON are written from the same description, so their keys, order and left-out fields
  // cannot drift apart. Both return nothing: there is no failure for a caller to handle.
  static void write(codec::CborWriter& w, const T& v) { codec::write_struct(w, v, Desc); }
  static void write(codec::JsonWriter& w, const T& v) { codec::write_struct(w, v, Desc); }
  // Goes through `read_record` for every reply record, so the rules on unknown, repeated and
  // missing keys hold alike at each level of nesting.
  [[nodiscard]] static codec::Result<T> read(codec::Val v, codec::Ctx ctx) { return read_record(v, ctx, Desc); }
};

}  // namespace vorn::fskit::wire

namespace vorn::codec {
// From here on the codecs declared earlier are completed. Each only inherits the two `write` forms
// and `read`; the record and the description must belong together, as the first gives the type and
// the second the members.
template <>
struct Codec<fskit::wire::Attr> : fskit::wire::ReplyCodec<fskit::wire::Attr, fskit::wire::attr_desc> {};
template <>
struct Codec<fskit::wire::Entry> : fskit::wire::ReplyCodec<fskit::wire::Entry, fskit::wire::entry_desc> {};
template <>
struct Codec<fskit::wire::Entries> : fskit::wire::ReplyCodec<fskit::wire::Entries, fskit::wire::entries_desc> {};
template <>
struct Codec<fskit::wire::Names> : fskit::wire::ReplyCodec<fskit::wire::Names, fskit::wire::names_desc> {};
template <>
struct Codec<fskit::wire::Target> : fskit::wire::ReplyCodec<fskit::wire::Target, fskit::wire::target_desc> {};
template <>
struct Codec<fskit::wire::Resolved> : fskit::wire::ReplyCodec<fskit::wire::Resolved, fskit::wire::resolved_desc> {};
template <>
struct Codec<fskit::wire::ReadReply> : fskit::wire::ReplyCodec<fskit::wire::ReadReply, fskit::wire::read_reply_desc> {};
template <>
struct Codec<fskit::wire::Statfs> : fskit::wire::ReplyCodec<fskit::wire::Statfs, fskit::wire::statfs_desc> {};
template <>
struct Codec<fskit::wire::Hello> : fskit::wire::ReplyCodec<fskit::wire::Hello, fskit::wire::hello_desc> {};
template <>
struct Codec<fskit::wire::Challenge> : fskit::wire::ReplyCodec<fskit::wire::Challenge, fskit::wire::challenge_desc> {};
template <>
struct Codec<fskit::wire::Change> : fskit::wire::ReplyCodec<fskit::wire::Change, fskit::wire::change_desc> {};
template <>
struct Codec<fskit::wire::Changes> : fskit::wire::ReplyCodec<fskit::wire::Changes, fskit::wire::changes_desc> {};
template <>
struct Codec<fskit::wire::StateChange> : fskit::wire::ReplyCodec<fskit::wire::StateChange, fskit::wire::state_change_desc> {};
template <>
struct Codec<fskit::wire::StateChanges> : fskit::wire::ReplyCodec<fskit::wire::StateChanges, fskit::wire::state_changes_desc> {};
template <>
struct Codec<fskit::wire::ItemStateEntry> : fskit::wire::ReplyCodec<fskit::wire::ItemStateEntry, fskit::wire::item_state_entry_desc> {};
template <>
struct Codec<fskit::wire::ItemStates> : fskit::wire::ReplyCodec<fskit::wire::ItemStates, fskit::wire::item_states_desc> {};
template <>
struct Codec<fskit::wire::DirStateEntry> : fskit::wire::ReplyCodec<fskit::wire::DirStateEntry, fskit::wire::dir_state_entry_desc> {};
template <>
struct Codec<fskit::wire::DirStates> : fskit::wire::ReplyCodec<fskit::wire::DirStates, fskit::wire::dir_states_desc> {};
template <>
struct Codec<fskit::wire::PinInfo> : fskit::wire::ReplyCodec<fskit::wire::PinInfo, fskit::wire::pin_info_desc> {};
template <>
struct Codec<fskit::wire::Pins> : fskit::wire::ReplyCodec<fskit::wire::Pins, fskit::wire::pins_desc> {};
template <>
struct Codec<fskit::wire::PinTotals> : fskit::wire::ReplyCodec<fskit::wire::PinTotals, fskit::wire::pin_totals_desc> {};
template <>
struct Codec<fskit::wire::FreedSpace> : fskit::wire::ReplyCodec<fskit::wire::FreedSpace, fskit::wire::freed_space_desc> {};
template <>
struct Codec<fskit::wire::Version> : fskit::wire::ReplyCodec<fskit::wire::Version, fskit::wire::version_desc> {};
// The lists need no code of their own: their elements are read and written by the element's codec,
// here the one for `Version`.
template <>
struct Codec<fskit::wire::Versions> : fskit::wire::ReplyCodec<fskit::wire::Versions, fskit::wire::versions_desc> {};
template <>
struct Codec<fskit::wire::ConflictInfo> : fskit::wire::ReplyCodec<fskit::wire::ConflictInfo, fskit::wire::conflict_info_desc> {};
template <>
struct Codec<fskit::wire::Conflicts> : fskit::wire::ReplyCodec<fskit::wire::Conflicts, fskit::wire::conflicts_desc> {};
template <>
struct Codec<fskit::wire::Kept> : fskit::wire::ReplyCodec<fskit::wire::Kept, fskit::wire::kept_desc> {};
template <>
struct Codec<fskit::wire::RestoreReport> : fskit::wire::ReplyCodec<fskit::wire::RestoreReport, fskit::wire::restore_report_desc> {};
template <>
struct Codec<fskit::wire::Upload> : fskit::wire::ReplyCodec<fskit::wire::Upload, fskit::wire::upload_desc> {};
template <>
struct Codec<fskit::wire::Uploads> : fskit::wire::ReplyCodec<fskit::wire::Uploads, fskit::wire::uploads_desc> {};
template <>
struct Codec<fskit::wire::UploadsSummary> : fskit::wire::ReplyCodec<fskit::wire::UploadsSummary, fskit::wire::uploads_summary_desc> {};
template <>
struct Codec<fskit::wire::Cancelled> : fskit::wire::ReplyCodec<fskit::wire::Cancelled, fskit::wire::cancelled_desc> {};
template <>
struct Codec<fskit::wire::Retried> : fskit::wire::ReplyCodec<fskit::wire::Retried, fskit::wire::retried_desc> {};
template <>
struct Codec<fskit::wire::Limits> : fskit::wire::ReplyCodec<fskit::wire::Limits, fskit::wire::limits_desc> {};
template <>
struct Codec<fskit::wire::Exported> : fskit::wire::ReplyCodec<fskit::wire::Exported, fskit::wire::exported_desc> {};
template <>
struct Codec<fskit::wire::VerifyReport> : fskit::wire::ReplyCodec<fskit::wire::VerifyReport, fskit::wire::verify_report_desc> {};
template <>
struct Codec<fskit::wire::ResealReport> : fskit::wire::ReplyCodec<fskit::wire::ResealReport, fskit::wire::reseal_report_desc> {};
template <>
struct Codec<fskit::wire::CacheStats> : fskit::wire::ReplyCodec<fskit::wire::CacheStats, fskit::wire::cache_stats_desc> {};
template <>
struct Codec<fskit::wire::SyncStats> : fskit::wire::ReplyCodec<fskit::wire::SyncStats, fskit::wire::sync_stats_desc> {};
template <>
struct Codec<fskit::wire::ApiStats> : fskit::wire::ReplyCodec<fskit::wire::ApiStats, fskit::wire::api_stats_desc> {};
template <>
struct Codec<fskit::wire::LedgerStats> : fskit::wire::ReplyCodec<fskit::wire::LedgerStats, fskit::wire::ledger_stats_desc> {};
template <>
struct Codec<fskit::wire::RemoteStats> : fskit::wire::ReplyCodec<fskit::wire::RemoteStats, fskit::wire::remote_stats_desc> {};
template <>
struct Codec<fskit::wire::EdgeStats> : fskit::wire::ReplyCodec<fskit::wire::EdgeStats, fskit::wire::edge_stats_desc> {};
template <>
struct Codec<fskit::wire::IoStats> : fskit::wire::ReplyCodec<fskit::wire::IoStats, fskit::wire::io_stats_desc> {};
template <>
struct Codec<fskit::wire::BandwidthStats> : fskit::wire::ReplyCodec<fskit::wire::BandwidthStats, fskit::wire::bandwidth_stats_desc> {};
template <>
struct Codec<fskit::wire::LocalOnlyStats> : fskit::wire::ReplyCodec<fskit::wire::LocalOnlyStats, fskit::wire::local_only_stats_desc> {};
template <>
struct Codec<fskit::wire::StorageStats> : fskit::wire::ReplyCodec<fskit::wire::StorageStats, fskit::wire::storage_stats_desc> {};
// By now the codecs of all the records nested in `Stats` are defined, though their order would not
// matter to the inherited templates, which are instantiated only where they are used.
template <>
struct Codec<fskit::wire::Stats> : fskit::wire::ReplyCodec<fskit::wire::Stats, fskit::wire::stats_desc> {};
template <>
struct Codec<fskit::wire::Ejected> : fskit::wire::ReplyCodec<fskit::wire::Ejected, fskit::wire::ejected_desc> {};
template <>
struct Codec<fskit::wire::Mounting> : fskit::wire::ReplyCodec<fskit::wire::Mounting, fskit::wire::mounting_desc> {};
// Even the record without fields needs its codec, since `json` below writes every reply in the
// same way.
template <>
struct Codec<fskit::wire::Empty> : fskit::wire::ReplyCodec<fskit::wire::Empty, fskit::wire::empty_desc> {};
}  // namespace vorn::codec

namespace vorn::fskit::wire {

// A record as the JSON text of its "ok" value.
template <class T>
std::string json(const T& record) {
  // Picks the codec by the record's type, so a type without one does not compile. The text fits
  // `encode_ok` as it is: `Ejected` with true gives {"ejected":true}, and with seq 7 the header
  // becomes {"seq":7,"ok":{"ejected":true}}.
  return codec::to_json(record);
}

}  // namespace vorn::fskit::wire
