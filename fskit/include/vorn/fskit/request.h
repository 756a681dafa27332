// The 55 requests of the volume protocol: their fields, how a request header is read (and exactly
// how it is refused), how a request is written back, and its debug form for logs.
//
// A request header is one JSON object holding "seq" and, flattened beside it, the request: "op"
// names the operation (its wire name, or its index as an integer) and the operation's fields stand
// beside it. Unknown keys are ignored. Every field is required unless it has a default (then it may
// be left out, but not given as null) or is an optional u64 (null and a missing key both mean none).
// The frame's payload is not part of the request: write and setxattr take it beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vorn/engine/attr.h"
#include "vorn/fskit/envelope.h"

namespace vorn::fskit {

// How setxattr treats an existing attribute: the engine's own policy ("any", "must_create",
// "must_replace" on the wire).
using XattrPolicy = engine::XattrPolicy;
// The size is written out, so a fourth name without raising the 3 fails to compile, while raising
// it without adding a name leaves an empty text at the end.
inline constexpr std::array<std::string_view, 3> xattr_policy_names = {"any", "must_create", "must_replace"};

namespace ops {

// The rule belongs to the field, not to its C++ type: Flush::wait and Connectivity::online are
// both bool, yet the first may be left out and the second may not. That is why each fields() table
// states it.
enum class Presence : std::uint8_t {
  Required,  // "missing field" when absent
  // This makes the member initializers part of the protocol. Changing `wait = true` in Flush would
  // change what a header without "wait" means.
  Default,   // absent: the member's initial value; null is a type error
  Optional,  // an optional u64: none when absent or null
};

// Ties a JSON key to the struct member that holds its value. Both the owner type and the member
// type are template parameters, so code that walks a fields() tuple can pick the conversion for
// u64, u32, bool, text or a list at compile time.
template <class T, class M>
struct Field {
  // A view that owns nothing, so the text must outlive the table. The tables below pass string
  // literals, which last for the whole program.
  std::string_view name;
  // A pointer to member names a slot, not an object. The same table therefore serves to fill a
  // struct being read and, through a const object, to print or write one.
  M T::*member;
  Presence presence;
};
// Lets the compiler deduce both types: field("dir", &Lookup::dir) gives Field<Lookup,
// std::uint64_t>. The braces below fill Field by position, so the argument order there must follow
// the order of its members.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Presence presence = Presence::Required) {
  return {name, member, presence};
}

// 0
struct Hello {
  // Each operation struct supplies `wire`, `variant` and fields(). OpNames reads the first two
  // from every alternative of Op, so a struct that lacks either does not compile once it is listed
  // there.
  static constexpr std::string_view wire = "hello";
  static constexpr std::string_view variant = "Hello";
  // An empty tuple means the operation has no fields of its own, so a walk over the table does
  // nothing. It is still needed, so that generic code can treat all operations alike.
  static constexpr auto fields() { return std::tuple<>{}; }
  // Compares the non-static members. With none, any two Hello values are equal; different
  // operations without fields still differ inside Op, because the variant compares the held index
  // first.
  friend bool operator==(const Hello&, const Hello&) = default;
};
// 1
struct Lookup {
  static constexpr std::string_view wire = "lookup";
  static constexpr std::string_view variant = "Lookup";
  // Item ids are those handed out by Ids in the server header: 2 is the root and other nodes count
  // up from 3. The 0 here is an initial value, not an id from that table.
  std::uint64_t dir = 0;
  std::string name;
  // The table repeats the declaration order, which the debug form follows: `Lookup { dir: 2, name:
  // "a" }`. Key and member are paired by hand, so a new member stays unknown to code that walks
  // the table until it is added here.
  static constexpr auto fields() { return std::tuple{field("dir", &Lookup::dir, Presence::Required), field("name", &Lookup::name, Presence::Required)}; }
  friend bool operator==(const Lookup&, const Lookup&) = default;
};
// 2
struct Getattr {
  static constexpr std::string_view wire = "getattr";
  static constexpr std::string_view variant = "Getattr";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Getattr::id, Presence::Required)}; }
  friend bool operator==(const Getattr&, const Getattr&) = default;
};
// 3
struct Readdir {
  static constexpr std::string_view wire = "readdir";
  static constexpr std::string_view variant = "Readdir";
  std::uint64_t dir = 0;
  static constexpr auto fields() { return std::tuple{field("dir", &Readdir::dir, Presence::Required)}; }
  friend bool operator==(const Readdir&, const Readdir&) = default;
};
// 4
struct Mkdir {
  static constexpr std::string_view wire = "mkdir";
  static constexpr std::string_view variant = "Mkdir";
  std::uint64_t dir = 0;
  std::string name;
  // The same folder and name pair as Create, and the pair a Guard::Learn holds. Its name is
  // compared byte for byte, so the text must reach that comparison as it was sent.
  static constexpr auto fields() { return std::tuple{field("dir", &Mkdir::dir, Presence::Required), field("name", &Mkdir::name, Presence::Required)}; }
  friend bool operator==(const Mkdir&, const Mkdir&) = default;
};
// 5
struct Create {
  static constexpr std::string_view wire = "create";
  static constexpr std::string_view variant = "Create";
  std::uint64_t dir = 0;
  std::string name;
  static constexpr auto fields() { return std::tuple{field("dir", &Create::dir, Presence::Required), field("name", &Create::name, Presence::Required)}; }
  friend bool operator==(const Create&, const Create&) = default;
};
// 6
struct Rename {
  static constexpr std::string_view wire = "rename";
  static constexpr std::string_view variant = "Rename";
  // Source and destination folder are separate fields, so one request can express a move between
  // folders; a rename in place carries the same id in both.
  std::uint64_t from_dir = 0;
  std::string from_name;
  std::uint64_t to_dir = 0;
  std::string to_name;
  // Two u64 and two string members sit side by side here. Binding "from_dir" to &Rename::to_dir
  // would still compile and would reverse the move, so check each pair when editing.
  static constexpr auto fields() { return std::tuple{field("from_dir", &Rename::from_dir, Presence::Required), field("from_name", &Rename::from_name, Presence::Required), field("to_dir", &Rename::to_dir, Presence::Required), field("to_name", &Rename::to_name, Presence::Required)}; }
  friend bool operator==(const Rename&, const Rename&) = default;
};
// 7
struct Unlink {
  static constexpr std::string_view wire = "unlink";
  static constexpr std::string_view variant = "Unlink";
  std::uint64_t dir = 0;
  // Together with `dir` this is the key of a Guard::Forget. The folder and the exact bytes of the
  // name must both match for the guard to cover the request.
  std::string name;
  static constexpr auto fields() { return std::tuple{field("dir", &Unlink::dir, Presence::Required), field("name", &Unlink::name, Presence::Required)}; }
  friend bool operator==(const Unlink&, const Unlink&) = default;
};
// 8
struct Read {
  static constexpr std::string_view wire = "read";
  static constexpr std::string_view variant = "Read";
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  // Both `offset` and `len` span the full u64 range, so their sum can wrap: offset 2^64-1 with len
  // 2 gives 1. Compare against the remaining size rather than against a computed end.
  std::uint64_t len = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Read::id, Presence::Required), field("offset", &Read::offset, Presence::Required), field("len", &Read::len, Presence::Required)}; }
  friend bool operator==(const Read&, const Read&) = default;
};
// 9
struct Write {
  static constexpr std::string_view wire = "write";
  static constexpr std::string_view variant = "Write";
  std::uint64_t id = 0;
  // Unlike Read there is no length field. The bytes travel as the frame's payload, so the extent
  // of the write is known from the payload's size and not from this struct.
  std::uint64_t offset = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Write::id, Presence::Required), field("offset", &Write::offset, Presence::Required)}; }
  friend bool operator==(const Write&, const Write&) = default;
};
// 10
struct Truncate {
  static constexpr std::string_view wire = "truncate";
  static constexpr std::string_view variant = "Truncate";
  std::uint64_t id = 0;
  // The size asked for, not a difference. A Guard::Size matches on id and size together, so a
  // guard for 4096 does not cover a truncate of the same item to 0.
  std::uint64_t size = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Truncate::id, Presence::Required), field("size", &Truncate::size, Presence::Required)}; }
  friend bool operator==(const Truncate&, const Truncate&) = default;
};
// 11
struct SetMode {
  static constexpr std::string_view wire = "set_mode";
  static constexpr std::string_view variant = "SetMode";
  std::uint64_t id = 0;
  // The one 32-bit field of the protocol; the other integers are u64. A value such as 4294967296
  // fits those fields but not this one.
  std::uint32_t mode = 0;
  static constexpr auto fields() { return std::tuple{field("id", &SetMode::id, Presence::Required), field("mode", &SetMode::mode, Presence::Required)}; }
  friend bool operator==(const SetMode&, const SetMode&) = default;
};
// 12
struct SetTimes {
  static constexpr std::string_view wire = "set_times";
  static constexpr std::string_view variant = "SetTimes";
  std::uint64_t id = 0;
  // None and 0 are different requests: 0 is a time that was given, none is a time that was not.
  // Test has_value() instead of comparing with 0.
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::uint64_t> created_ms;
  // Presence::Optional goes together with a std::optional member, which gives an absent key or a
  // null somewhere to be recorded. A header with just "id":5 is complete and leaves both times
  // none.
  static constexpr auto fields() { return std::tuple{field("id", &SetTimes::id, Presence::Required), field("modified_ms", &SetTimes::modified_ms, Presence::Optional), field("created_ms", &SetTimes::created_ms, Presence::Optional)}; }
  friend bool operator==(const SetTimes&, const SetTimes&) = default;
};
// 13
struct Flush {
  static constexpr std::string_view wire = "flush";
  static constexpr std::string_view variant = "Flush";
  std::uint64_t id = 0;
  // Leaving "wait" out means true, so a client that does not want to wait has to send false. The
  // initializer is what supplies that default.
  bool wait = true;
  static constexpr auto fields() { return std::tuple{field("id", &Flush::id, Presence::Required), field("wait", &Flush::wait, Presence::Default)}; }
  friend bool operator==(const Flush&, const Flush&) = default;
};
// 14
struct Sync {
  static constexpr std::string_view wire = "sync";
  static constexpr std::string_view variant = "Sync";
  // The same default as Flush::wait, but there is no id beside it: the request names no single
  // item.
  bool wait = true;
  static constexpr auto fields() { return std::tuple{field("wait", &Sync::wait, Presence::Default)}; }
  friend bool operator==(const Sync&, const Sync&) = default;
};
// 15
struct Statfs {
  static constexpr std::string_view wire = "statfs";
  static constexpr std::string_view variant = "Statfs";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Statfs&, const Statfs&) = default;
};
// 16
struct Stats {
  static constexpr std::string_view wire = "stats";
  static constexpr std::string_view variant = "Stats";
  // False is the cheap form: without the ledger, Daemon::stats walks nothing and reads counters
  // one by one. A client has to ask for the walk explicitly.
  bool ledger = false;
  static constexpr auto fields() { return std::tuple{field("ledger", &Stats::ledger, Presence::Default)}; }
  friend bool operator==(const Stats&, const Stats&) = default;
};
// 17
struct Getxattr {
  static constexpr std::string_view wire = "getxattr";
  static constexpr std::string_view variant = "Getxattr";
  std::uint64_t id = 0;
  std::string name;
  static constexpr auto fields() { return std::tuple{field("id", &Getxattr::id, Presence::Required), field("name", &Getxattr::name, Presence::Required)}; }
  friend bool operator==(const Getxattr&, const Getxattr&) = default;
};
// 18
struct Setxattr {
  static constexpr std::string_view wire = "setxattr";
  static constexpr std::string_view variant = "Setxattr";
  std::uint64_t id = 0;
  std::string name;
  // This initial value serves C++ code that builds the struct. It is not a wire default: the table
  // marks "policy" as Required, so a header without it is refused.
  XattrPolicy policy = XattrPolicy::Any;
  static constexpr auto fields() { return std::tuple{field("id", &Setxattr::id, Presence::Required), field("name", &Setxattr::name, Presence::Required), field("policy", &Setxattr::policy, Presence::Required)}; }
  friend bool operator==(const Setxattr&, const Setxattr&) = default;
};
// 19
struct Removexattr {
  static constexpr std::string_view wire = "removexattr";
  static constexpr std::string_view variant = "Removexattr";
  std::uint64_t id = 0;
  std::string name;
  static constexpr auto fields() { return std::tuple{field("id", &Removexattr::id, Presence::Required), field("name", &Removexattr::name, Presence::Required)}; }
  friend bool operator==(const Removexattr&, const Removexattr&) = default;
};
// 20
struct Listxattr {
  static constexpr std::string_view wire = "listxattr";
  static constexpr std::string_view variant = "Listxattr";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Listxattr::id, Presence::Required)}; }
  friend bool operator==(const Listxattr&, const Listxattr&) = default;
};
// 21
struct Symlink {
  static constexpr std::string_view wire = "symlink";
  static constexpr std::string_view variant = "Symlink";
  std::uint64_t dir = 0;
  std::string name;
  // The link's own name comes before the text it points to, the reverse of POSIX symlink(), which
  // takes the target first. Both are strings, so swapped arguments in a braced initializer compile
  // silently.
  std::string target;
  static constexpr auto fields() { return std::tuple{field("dir", &Symlink::dir, Presence::Required), field("name", &Symlink::name, Presence::Required), field("target", &Symlink::target, Presence::Required)}; }
  friend bool operator==(const Symlink&, const Symlink&) = default;
};
// 22
struct Readlink {
  static constexpr std::string_view wire = "readlink";
  static constexpr std::string_view variant = "Readlink";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Readlink::id, Presence::Required)}; }
  friend bool operator==(const Readlink&, const Readlink&) = default;
};
// 23
struct History {
  static constexpr std::string_view wire = "history";
  static constexpr std::string_view variant = "History";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &History::id, Presence::Required)}; }
  friend bool operator==(const History&, const History&) = default;
};
// 24
struct ReadVersion {
  static constexpr std::string_view wire = "read_version";
  static constexpr std::string_view variant = "ReadVersion";
  std::uint64_t id = 0;
  // Any JSON string passes the header reader. Whether it names a version is settled later by
  // server::history::parse_version, which answers EINVAL for a bad one, so a malformed id is a
  // handler error and not a refused header.
  std::string version;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  static constexpr auto fields() { return std::tuple{field("id", &ReadVersion::id, Presence::Required), field("version", &ReadVersion::version, Presence::Required), field("offset", &ReadVersion::offset, Presence::Required), field("len", &ReadVersion::len, Presence::Required)}; }
  friend bool operator==(const ReadVersion&, const ReadVersion&) = default;
};
// 25
struct RestoreVersion {
  static constexpr std::string_view wire = "restore_version";
  static constexpr std::string_view variant = "RestoreVersion";
  std::uint64_t id = 0;
  std::string version;
  static constexpr auto fields() { return std::tuple{field("id", &RestoreVersion::id, Presence::Required), field("version", &RestoreVersion::version, Presence::Required)}; }
  friend bool operator==(const RestoreVersion&, const RestoreVersion&) = default;
};
// 26
struct RestoreAt {
  static constexpr std::string_view wire = "restore_at";
  static constexpr std::string_view variant = "RestoreAt";
  std::uint64_t id = 0;
  // A plain Required u64, unlike the optional times of SetTimes: a restore without a moment is
  // refused, and 0 counts as a moment that was given.
  std::uint64_t at_ms = 0;
  // Leaving the key out equals sending false, so a client that wants a dry run must say so.
  // RestoreAt{id, at_ms} built in C++ behaves the same way.
  bool dry_run = false;
  static constexpr auto fields() { return std::tuple{field("id", &RestoreAt::id, Presence::Required), field("at_ms", &RestoreAt::at_ms, Presence::Required), field("dry_run", &RestoreAt::dry_run, Presence::Default)}; }
  friend bool operator==(const RestoreAt&, const RestoreAt&) = default;
};
// 27
struct Trash {
  static constexpr std::string_view wire = "trash";
  static constexpr std::string_view variant = "Trash";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Trash&, const Trash&) = default;
};
// 28
struct Conflicts {
  static constexpr std::string_view wire = "conflicts";
  static constexpr std::string_view variant = "Conflicts";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Conflicts&, const Conflicts&) = default;
};
// 29
struct SettleBranch {
  static constexpr std::string_view wire = "settle_branch";
  static constexpr std::string_view variant = "SettleBranch";
  std::uint64_t id = 0;
  std::string version;
  // Free text, where Setxattr::policy is an enumeration. The header reader therefore has no list
  // of values to check it against, and an unsuitable word can only be turned down by the handler.
  std::string keep;
  static constexpr auto fields() { return std::tuple{field("id", &SettleBranch::id, Presence::Required), field("version", &SettleBranch::version, Presence::Required), field("keep", &SettleBranch::keep, Presence::Required)}; }
  friend bool operator==(const SettleBranch&, const SettleBranch&) = default;
};
// 30
struct Undelete {
  static constexpr std::string_view wire = "undelete";
  static constexpr std::string_view variant = "Undelete";
  // Text, not a u64 item id as in RestoreVersion, so a JSON number here is a type error. Do not
  // fill it with a value taken from Ids.
  std::string file;
  std::string version;
  static constexpr auto fields() { return std::tuple{field("file", &Undelete::file, Presence::Required), field("version", &Undelete::version, Presence::Required)}; }
  friend bool operator==(const Undelete&, const Undelete&) = default;
};
// 31
struct Changes {
  static constexpr std::string_view wire = "changes";
  static constexpr std::string_view variant = "Changes";
  // None says that the client gives no starting cursor. `"since":0` gives one, so the two stay
  // distinct and none should not be folded into 0 before the handler sees it.
  std::optional<std::uint64_t> since;
  static constexpr auto fields() { return std::tuple{field("since", &Changes::since, Presence::Optional)}; }
  friend bool operator==(const Changes&, const Changes&) = default;
};
// 32
struct ClearCache {
  static constexpr std::string_view wire = "clear_cache";
  static constexpr std::string_view variant = "ClearCache";
  // Pinned data is included only on explicit request; a header with nothing but seq and op leaves
  // this false.
  bool include_pinned = false;
  static constexpr auto fields() { return std::tuple{field("include_pinned", &ClearCache::include_pinned, Presence::Default)}; }
  friend bool operator==(const ClearCache&, const ClearCache&) = default;
};
// 33
struct Resolve {
  static constexpr std::string_view wire = "resolve";
  static constexpr std::string_view variant = "Resolve";
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &Resolve::path, Presence::Required)}; }
  friend bool operator==(const Resolve&, const Resolve&) = default;
};
// 34
struct ItemStates {
  static constexpr std::string_view wire = "item_states";
  static constexpr std::string_view variant = "ItemStates";
  // Required concerns the key, not the number of ids: an empty list is still a value. A vector can
  // also hold the same id twice, and equality depends on order, so {3, 4} and {4, 3} are different
  // requests.
  std::vector<std::uint64_t> ids;
  static constexpr auto fields() { return std::tuple{field("ids", &ItemStates::ids, Presence::Required)}; }
  friend bool operator==(const ItemStates&, const ItemStates&) = default;
};
// 35
struct DirStates {
  static constexpr std::string_view wire = "dir_states";
  static constexpr std::string_view variant = "DirStates";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &DirStates::id, Presence::Required)}; }
  friend bool operator==(const DirStates&, const DirStates&) = default;
};
// 36
struct StateChanges {
  static constexpr std::string_view wire = "state_changes";
  static constexpr std::string_view variant = "StateChanges";
  // The same shape as Changes but a type of its own, so the variant keeps the two apart by index,
  // 31 and 36. Do not take a cursor of one for a cursor of the other.
  std::optional<std::uint64_t> since;
  static constexpr auto fields() { return std::tuple{field("since", &StateChanges::since, Presence::Optional)}; }
  friend bool operator==(const StateChanges&, const StateChanges&) = default;
};
// 37
struct Pin {
  static constexpr std::string_view wire = "pin";
  static constexpr std::string_view variant = "Pin";
  std::vector<std::uint64_t> ids;
  // One operation covers both directions, so the direction must be stated: the false here is an
  // initial value, and a header without "on" is refused.
  bool on = false;
  bool evict = false;
  // Three fields with two rules: `"ids":[5],"on":false` is complete and gives evict = false, while
  // `"ids":[5],"evict":true` is refused because "on" is missing.
  static constexpr auto fields() { return std::tuple{field("ids", &Pin::ids, Presence::Required), field("on", &Pin::on, Presence::Required), field("evict", &Pin::evict, Presence::Default)}; }
  friend bool operator==(const Pin&, const Pin&) = default;
};
// 38
struct Pins {
  static constexpr std::string_view wire = "pins";
  static constexpr std::string_view variant = "Pins";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Pins&, const Pins&) = default;
};
// 39
struct FreeUpSpace {
  static constexpr std::string_view wire = "free_up_space";
  static constexpr std::string_view variant = "FreeUpSpace";
  std::vector<std::uint64_t> ids;
  static constexpr auto fields() { return std::tuple{field("ids", &FreeUpSpace::ids, Presence::Required)}; }
  friend bool operator==(const FreeUpSpace&, const FreeUpSpace&) = default;
};
// 40
struct PinStatus {
  static constexpr std::string_view wire = "pin_status";
  static constexpr std::string_view variant = "PinStatus";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &PinStatus::id, Presence::Required)}; }
  friend bool operator==(const PinStatus&, const PinStatus&) = default;
};
// 41
struct Uploads {
  static constexpr std::string_view wire = "uploads";
  static constexpr std::string_view variant = "Uploads";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Uploads&, const Uploads&) = default;
};
// 42
struct UploadsCancel {
  static constexpr std::string_view wire = "uploads_cancel";
  static constexpr std::string_view variant = "UploadsCancel";
  // In UploadsCancel and UploadsRetry "id" may be absent or null; in the other operations that
  // have an "id" it is Required. Handlers must treat none as a case of its own and not look it up
  // as item 0.
  std::optional<std::uint64_t> id;
  static constexpr auto fields() { return std::tuple{field("id", &UploadsCancel::id, Presence::Optional)}; }
  friend bool operator==(const UploadsCancel&, const UploadsCancel&) = default;
};
// 43
struct UploadsRetry {
  static constexpr std::string_view wire = "uploads_retry";
  static constexpr std::string_view variant = "UploadsRetry";
  std::optional<std::uint64_t> id;
  static constexpr auto fields() { return std::tuple{field("id", &UploadsRetry::id, Presence::Optional)}; }
  friend bool operator==(const UploadsRetry&, const UploadsRetry&) = default;
};
// 44
struct Connectivity {
  static constexpr std::string_view wire = "connectivity";
  static constexpr std::string_view variant = "Connectivity";
  // Required, so the initial false never stands in for a missing key: a header that leaves
  // "online" out is refused and not read as going offline.
  bool online = false;
  static constexpr auto fields() { return std::tuple{field("online", &Connectivity::online, Presence::Required)}; }
  friend bool operator==(const Connectivity&, const Connectivity&) = default;
};
// 45
struct Pause {
  static constexpr std::string_view wire = "pause";
  static constexpr std::string_view variant = "Pause";
  bool paused = false;
  static constexpr auto fields() { return std::tuple{field("paused", &Pause::paused, Presence::Required)}; }
  friend bool operator==(const Pause&, const Pause&) = default;
};
// 46
struct Eject {
  static constexpr std::string_view wire = "eject";
  static constexpr std::string_view variant = "Eject";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Eject&, const Eject&) = default;
};
// 47
struct Mount {
  static constexpr std::string_view wire = "mount";
  static constexpr std::string_view variant = "Mount";
  // No fields, because the request carries a wish and not a place. Daemon::mount_again sets that
  // wish and wakes the keeper, which does the mounting, so a reply does not prove that the volume
  // is mounted.
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const Mount&, const Mount&) = default;
};
// 48
struct SetToken {
  static constexpr std::string_view wire = "set_token";
  static constexpr std::string_view variant = "SetToken";
  // Secret instead of std::string keeps the value a distinct type, and the debug form shows it as
  // "…". Changing it to a plain string would make it just another quoted text in the logs.
  Secret token;
  static constexpr auto fields() { return std::tuple{field("token", &SetToken::token, Presence::Required)}; }
  // The defaulted comparison works because Secret can be compared. Without that it would be
  // deleted, and comparing Op and Request would stop compiling too.
  friend bool operator==(const SetToken&, const SetToken&) = default;
};
// 49
struct SetLimits {
  static constexpr std::string_view wire = "set_limits";
  static constexpr std::string_view variant = "SetLimits";
  // Each limit is none or a number, and 0 is a number. A header with neither key is still valid
  // and arrives with both none.
  std::optional<std::uint64_t> max_upload_bps;
  std::optional<std::uint64_t> max_download_bps;
  static constexpr auto fields() { return std::tuple{field("max_upload_bps", &SetLimits::max_upload_bps, Presence::Optional), field("max_download_bps", &SetLimits::max_download_bps, Presence::Optional)}; }
  friend bool operator==(const SetLimits&, const SetLimits&) = default;
};
// 50
struct ExportUnsent {
  static constexpr std::string_view wire = "export_unsent";
  static constexpr std::string_view variant = "ExportUnsent";
  // Text here, whereas "dir" is a u64 folder id in Lookup, Readdir, Mkdir, Create, Unlink and
  // Symlink. The type of a key therefore depends on the operation, and "op" has to be known before
  // the fields can be converted.
  std::string dir;
  static constexpr auto fields() { return std::tuple{field("dir", &ExportUnsent::dir, Presence::Required)}; }
  friend bool operator==(const ExportUnsent&, const ExportUnsent&) = default;
};
// 51
struct Verify {
  static constexpr std::string_view wire = "verify";
  static constexpr std::string_view variant = "Verify";
  // Required although it is a plain flag, unlike RestoreAt::dry_run. The client must choose
  // between checking and repairing, and a missing key is refused instead of being taken as false.
  bool repair = false;
  static constexpr auto fields() { return std::tuple{field("repair", &Verify::repair, Presence::Required)}; }
  friend bool operator==(const Verify&, const Verify&) = default;
};
// 52
struct Reseal {
  static constexpr std::string_view wire = "reseal";
  static constexpr std::string_view variant = "Reseal";
  // Stated explicitly for the same reason as Verify::repair: the initial false is not a default on
  // the wire.
  bool apply = false;
  static constexpr auto fields() { return std::tuple{field("apply", &Reseal::apply, Presence::Required)}; }
  friend bool operator==(const Reseal&, const Reseal&) = default;
};
// 53
struct Authenticate {
  static constexpr std::string_view wire = "authenticate";
  static constexpr std::string_view variant = "Authenticate";
  // The client's half of the handshake's first step, passed as client_nonce to Daemon::challenge.
  // What that step leaves for the second is kept per connection in Proof, so both steps must run
  // on the same connection.
  std::string nonce;
  static constexpr auto fields() { return std::tuple{field("nonce", &Authenticate::nonce, Presence::Required)}; }
  friend bool operator==(const Authenticate&, const Authenticate&) = default;
};
// 54
struct Prove {
  static constexpr std::string_view wire = "prove";
  static constexpr std::string_view variant = "Prove";
  // The second step, given to Daemon::prove as proof_text. It follows Authenticate, since a proof
  // answers the challenge which that request obtained.
  std::string proof;
  static constexpr auto fields() { return std::tuple{field("proof", &Prove::proof, Presence::Required)}; }
  friend bool operator==(const Prove&, const Prove&) = default;
};

using Op = std::variant<Hello, Lookup, Getattr, Readdir, Mkdir, Create, Rename, Unlink, Read, Write, Truncate, SetMode, SetTimes, Flush, Sync, Statfs, Stats, Getxattr, Setxattr, Removexattr, Listxattr, Symlink, Readlink, History, ReadVersion, RestoreVersion, RestoreAt, Trash, Conflicts, SettleBranch, Undelete, Changes, ClearCache, Resolve, ItemStates, DirStates, StateChanges, Pin, Pins, FreeUpSpace, PinStatus, Uploads, UploadsCancel, UploadsRetry, Connectivity, Pause, Eject, Mount, SetToken, SetLimits, ExportUnsent, Verify, Reseal, Authenticate, Prove>;

}  // namespace ops

// Taken from the variant itself, so it cannot drift from the list of alternatives.
inline constexpr std::size_t op_count = std::variant_size_v<ops::Op>;
// Stops the build when an operation is added or removed without updating the count. It does not
// notice a reordering, which matters because the index is also accepted as "op": an operation
// inserted before Getattr would move it from 2 to 3 and shift the later ones too. Add new ones at
// the end.
static_assert(op_count == 55);

namespace detail {
// Declared without a body, so using it with anything but a std::variant is a compile error.
template <class V>
struct OpNames;
// Matches the variant to recover its list of alternatives as a pack, which the two tables below
// expand.
template <class... Ts>
struct OpNames<std::variant<Ts...>> {
  // A pack expands in order, so entry i belongs to alternative i: entry 8 is "read", from Read.
  // Reordering Op reorders the table with it and needs no second edit.
  static constexpr std::array<std::string_view, sizeof...(Ts)> wire = {Ts::wire...};
  static constexpr std::array<std::string_view, sizeof...(Ts)> variant = {Ts::variant...};
};
}  // namespace detail

// The wire names and the variant names, in enumeration order.
inline constexpr auto op_names = detail::OpNames<ops::Op>::wire;
// Kept beside the wire names because the two differ in spelling: index 11 is "set_mode" in a
// header and "SetMode" in the debug form.
inline constexpr auto op_variant_names = detail::OpNames<ops::Op>::variant;

struct Request {
  // A default-constructed Request holds Hello, the first alternative, so its index is 0. There is
  // no empty state to test for.
  ops::Op op;

  // The same number that a header may give for "op" in place of the name, so it depends on the
  // order of Op.
  std::size_t index() const { return op.index(); }
  // Indexes the table without a bounds check, relying on the variant holding a value. The returned
  // view refers to a string literal and stays valid after the request is gone.
  std::string_view name() const { return op_names[op.index()]; }
  // Equal when both hold the same operation and its fields are equal; two operations with
  // identical fields, such as Mkdir and Create, still differ.
  friend bool operator==(const Request&, const Request&) = default;
};

// What one header read gives: the seq (none when the header has no readable seq) and the request,
// or the reader's refusal text (with its position, "... at line L column C").
struct HeaderReading {
  // Kept outside the expected so that a refused request can still be answered under its number. A
  // header with "seq":9, "op":"lookup" and "dir":2 lacks "name": seq is 9 while request holds the
  // refusal text.
  std::optional<std::uint64_t> seq;
  // Check it separately from seq, since having one says nothing about the other. Daemon::dispatch
  // takes the whole reading, refusals included, and answers either case.
  std::expected<Request, std::string> request;
};

// Reads the header once and takes both the seq and the request from it.
HeaderReading read_header(std::string_view header);
// The request alone.
std::expected<Request, std::string> read_request(std::string_view header);

// The request as a header a client sends: {"seq":..,"op":"<wire name>", fields...}.
std::string write_request(std::uint64_t seq, const Request& request);

// The debug form: the variant name and the fields in declaration order, strings quoted, the token
// of set_token as "…" (`Lookup { dir: 2, name: "a" }`, `Hello`).
std::string debug(const Request& request);

}  // namespace vorn::fskit
