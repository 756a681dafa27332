// The records in which the Finder extension reads a daemon's replies, and the one decoder they all
// go through.
//
// Wire keys are snake_case; each record field carries the camelCase form of its key, and the
// decoder turns every key it meets into that form before it looks the field up (`on_disk_bytes`
// fills `onDiskBytes`). Keys a record does not list are skipped. A required field must be present
// and not null; an optional one may be absent or null. An enumeration value outside its list, a
// missing required field or a value of the wrong JSON type fails the whole reply: a caller never
// sees half a record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>

#include "vorn/fskit_module/client.h"

namespace vorn::finder_sync {

using fskit_module::WireAttr;
using fskit_module::WireKind;

// A reply body that does not fit its record; `detail` names the key or value at fault.
struct DecodeError {
  std::string detail;
  std::string text() const { return "undecodable reply: " + detail; }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

enum class WireItemState : std::uint8_t { pending, uploading, retrying, waiting, problem, synced, incoming, local };
enum class WirePinState : std::uint8_t { none, hydrating, paused, pinned };
enum class WireStatus : std::uint8_t { onThisMac, inVorn, syncing, offline, needsAttention };

struct WireItemStateEntry {
  std::uint64_t id = 0;
  WireItemState state = WireItemState::pending;
  WirePinState pin = WirePinState::none;
  std::optional<WireStatus> status;
  std::optional<bool> kept;
  friend bool operator==(const WireItemStateEntry&, const WireItemStateEntry&) = default;
};

struct WireItemStates {
  std::vector<WireItemStateEntry> states;
};

struct WireDirStateEntry {
  std::string name;
  std::uint64_t id = 0;
  WireKind kind = WireKind::File;
  WireItemState state = WireItemState::pending;
  WirePinState pin = WirePinState::none;
  std::optional<WireStatus> status;
  std::optional<bool> kept;
  friend bool operator==(const WireDirStateEntry&, const WireDirStateEntry&) = default;
};

struct WireDirStates {
  std::vector<WireDirStateEntry> entries;
};

struct WireStateChange {
  std::uint64_t id = 0;
  WireItemState state = WireItemState::pending;
  WirePinState pin = WirePinState::none;
  std::optional<WireStatus> status;
  std::optional<bool> kept;
  bool subtree = false;  // the change concerns everything below the item too
  friend bool operator==(const WireStateChange&, const WireStateChange&) = default;
};

struct WireStateChanges {
  std::uint64_t cursor = 0;  // sent back as "since"
  bool lost = false;         // the position asked for fell off the daemon's feed
  std::vector<WireStateChange> changes;
};

struct WirePinInfo {
  std::uint64_t id = 0;
  std::optional<std::string> path;  // the root's path within the drive
  std::uint64_t totalBytes = 0;
  std::uint64_t onDiskBytes = 0;
  bool hydrating = false;
  std::optional<std::string> paused;
  friend bool operator==(const WirePinInfo&, const WirePinInfo&) = default;
};

struct WirePins {
  std::vector<WirePinInfo> pins;
};

struct WireResolved {
  WireAttr attr;
  std::optional<std::string> node;
};

struct WireFreedSpace {
  std::uint64_t bytes = 0;
};

struct WireStats {
  bool mounted = false;
  std::optional<std::string> mountpoint;
};

// A reply of which nothing is read: any well-formed body decodes to it.
struct WireNothing {};

// ---- How the decoder sees a type ---------------------------------------------------------------

// The wire values of an enumeration, in the order of its cases.
template <class E>
struct WireEnum;
template <>
struct WireEnum<WireItemState> {
  static constexpr std::array<std::string_view, 8> values{"pending", "uploading", "retrying", "waiting",
                                                          "problem", "synced",    "incoming", "local"};
};
template <>
struct WireEnum<WirePinState> {
  static constexpr std::array<std::string_view, 4> values{"none", "hydrating", "paused", "pinned"};
};
template <>
struct WireEnum<WireStatus> {
  static constexpr std::array<std::string_view, 5> values{"on_this_mac", "in_vorn", "syncing", "offline",
                                                          "needs_attention"};
};
template <>
struct WireEnum<WireKind> {
  static constexpr std::array<std::string_view, 3> values{"file", "directory", "symlink"};
};

template <class E>
constexpr std::string_view wireValue(E e) {
  return WireEnum<E>::values[static_cast<std::size_t>(e)];
}

// One field of a record: its camelCase name and its member. std::optional members are optional,
// every other one is required.
template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

// The fields of each record, in declaration order.
template <class R>
struct RecordFields;
template <>
struct RecordFields<WireItemStateEntry> {
  using R = WireItemStateEntry;
  static constexpr auto fields = std::tuple{field("id", &R::id), field("state", &R::state), field("pin", &R::pin),
                                            field("status", &R::status), field("kept", &R::kept)};
};
template <>
struct RecordFields<WireItemStates> {
  static constexpr auto fields = std::tuple{field("states", &WireItemStates::states)};
};
template <>
struct RecordFields<WireDirStateEntry> {
  using R = WireDirStateEntry;
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("id", &R::id),         field("kind", &R::kind), field("state", &R::state),
                 field("pin", &R::pin),   field("status", &R::status), field("kept", &R::kept)};
};
template <>
struct RecordFields<WireDirStates> {
  static constexpr auto fields = std::tuple{field("entries", &WireDirStates::entries)};
};
template <>
struct RecordFields<WireStateChange> {
  using R = WireStateChange;
  static constexpr auto fields =
      std::tuple{field("id", &R::id),         field("state", &R::state), field("pin", &R::pin),
                 field("status", &R::status), field("kept", &R::kept),   field("subtree", &R::subtree)};
};
template <>
struct RecordFields<WireStateChanges> {
  using R = WireStateChanges;
  static constexpr auto fields =
      std::tuple{field("cursor", &R::cursor), field("lost", &R::lost), field("changes", &R::changes)};
};
template <>
struct RecordFields<WirePinInfo> {
  using R = WirePinInfo;
  static constexpr auto fields =
      std::tuple{field("id", &R::id),           field("path", &R::path),           field("totalBytes", &R::totalBytes),
                 field("onDiskBytes", &R::onDiskBytes), field("hydrating", &R::hydrating), field("paused", &R::paused)};
};
template <>
struct RecordFields<WirePins> {
  static constexpr auto fields = std::tuple{field("pins", &WirePins::pins)};
};
// Of an item's attributes the extension reads the id and the kind; the rest are extra keys here.
template <>
struct RecordFields<WireAttr> {
  static constexpr auto fields = std::tuple{field("id", &WireAttr::id), field("kind", &WireAttr::kind)};
};
template <>
struct RecordFields<WireResolved> {
  static constexpr auto fields = std::tuple{field("attr", &WireResolved::attr), field("node", &WireResolved::node)};
};
template <>
struct RecordFields<WireFreedSpace> {
  static constexpr auto fields = std::tuple{field("bytes", &WireFreedSpace::bytes)};
};
template <>
struct RecordFields<WireStats> {
  static constexpr auto fields =
      std::tuple{field("mounted", &WireStats::mounted), field("mountpoint", &WireStats::mountpoint)};
};
template <>
struct RecordFields<WireNothing> {
  static constexpr auto fields = std::tuple{};
};

// The camelCase field name of a snake_case wire key: underscores dropped, the letter after each
// one capitalised. Writes into `out` (cleared first) so a decoder can reuse one buffer.
void camelKey(std::string_view key, std::string& out);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
concept IsEnum = requires { WireEnum<T>::values; };
template <class T>
concept IsRecord = requires { RecordFields<T>::fields; };

DecodeError wrongType(std::string_view where, std::string_view expected);

template <class T>
Decoded<T> decodeValue(const boost::json::value& v, std::string_view where, std::string& scratch);

template <class R>
Decoded<R> decodeRecord(const boost::json::value& v, std::string_view where, std::string& scratch) {
  const auto* object = v.if_object();
  if (object == nullptr) return std::unexpected(wrongType(where, "an object"));
  R record{};
  constexpr auto& fields = RecordFields<R>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<bool, count + 1> seen{};
  std::optional<DecodeError> failure;
  for (const auto& member : *object) {
    camelKey(std::string_view(member.key().data(), member.key().size()), scratch);
    std::size_t index = 0;
    bool matched = false;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (matched || f.name != scratch) {
               ++index;
               return;
             }
             matched = true;
             seen[index] = true;
             using M = std::remove_cvref_t<decltype(record.*(f.member))>;
             if (member.value().is_null()) {
               if constexpr (!IsOptional<M>::value) failure = DecodeError{"\"" + std::string(member.key()) + "\" is null"};
               return;
             }
             std::string nested_scratch;
             auto value = decodeValue<M>(member.value(), member.key(), nested_scratch);
             if (!value) {
               failure = std::move(value).error();
               return;
             }
             record.*(f.member) = std::move(*value);
           }()),
           ...);
        },
        fields);
    if (failure) return std::unexpected(std::move(*failure));
  }
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using M = std::remove_cvref_t<decltype(record.*(f.member))>;
           if constexpr (!IsOptional<M>::value) {
             if (!seen[index] && !failure) failure = DecodeError{"missing key \"" + std::string(f.name) + "\""};
           }
           ++index;
         }()),
         ...);
      },
      fields);
  if (failure) return std::unexpected(std::move(*failure));
  return record;
}

template <class T>
Decoded<T> decodeValue(const boost::json::value& v, std::string_view where, std::string& scratch) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = decodeValue<typename T::value_type>(v, where, scratch);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return std::unexpected(wrongType(where, "a boolean"));
    return v.get_bool();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::unexpected(wrongType(where, "an unsigned integer"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(wrongType(where, "a string"));
    return std::string(v.get_string());
  } else if constexpr (IsEnum<T>) {
    if (!v.is_string()) return std::unexpected(wrongType(where, "a string"));
    const auto s = std::string_view(v.get_string());
    const auto& values = WireEnum<T>::values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == s) return static_cast<T>(i);
    }
    return std::unexpected(DecodeError{"\"" + std::string(where) + "\": unknown value \"" + std::string(s) + "\""});
  } else if constexpr (IsVector<T>::value) {
    const auto* array = v.if_array();
    if (array == nullptr) return std::unexpected(wrongType(where, "an array"));
    T out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto item = decodeValue<typename T::value_type>(element, where, scratch);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(IsRecord<T>, "the decoder knows no form of this type");
    return decodeRecord<T>(v, where, scratch);
  }
}

Decoded<boost::json::value> parseBody(std::string_view body);

}  // namespace detail

// Decodes one reply's "ok" body (JSON bytes, as the daemon client hands it back) into `R`.
template <class R>
Decoded<R> decodeReply(std::string_view body) {
  auto parsed = detail::parseBody(body);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::string scratch;
  return detail::decodeRecord<R>(*parsed, "reply", scratch);
}

}  // namespace vorn::finder_sync
