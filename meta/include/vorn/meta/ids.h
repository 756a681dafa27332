// The identifiers of the node model: `NodeId` names a node (file, folder or symlink) of a drive,
// `VersionId` one version of a file's content, `DeviceId` a device that made a record or holds a
// branch.
//
// All three wrap one 16-byte UUID and share its creation, text and encoded forms (a 16-byte string
// in CBOR, hyphenated text in JSON); they differ in their debug forms, and `DeviceId` has a short
// form. They are small values, copied freely, equal and hashed over their 16 bytes and ordered by
// their bytes as unsigned values, first byte most significant (the order of a tree snapshot).
//
// Default construction gives the nil id. It is there so ids can sit in containers and in records
// built field by field without a trip to the entropy source for every slot; it is never how a new
// id is made. New ids come only from `make` (random, version 4), and a reader never fills a
// missing required id with any default: that is refused as a missing field. The nil `NodeId` is
// `NodeId::ROOT`, the root of every drive; a nil `VersionId` or `DeviceId` is no real version or
// device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <string_view>

#include "vorn/base/try.h"
#include "vorn/codec/record.h"
#include "vorn/codec/uuid.h"

namespace vorn::meta {

// Why a text is not an id: what the UUID parser found wrong, in its own words.
struct [[nodiscard]] IdParseError {
  struct Malformed {
    std::string reason;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  std::variant<Malformed> v;
  std::string text() const { return std::get<Malformed>(v).reason; }
  friend bool operator==(const IdParseError&, const IdParseError&) = default;
};

struct NodeId {
  codec::Uuid uuid;

  // The root folder of every drive: the nil UUID, and no other node.
  static const NodeId ROOT;

  // A new random (version 4) id; a failing entropy source stops the process.
  static NodeId make() { return NodeId{codec::Uuid::random_v4()}; }
  // The 32-digit, hyphenated, braced and "urn:uuid:" forms, digits in either case.
  [[nodiscard]] static std::expected<NodeId, IdParseError> parse(std::string_view text);

  bool is_root() const { return uuid.is_nil(); }
  // 36 characters, hyphenated, lower case.
  std::string text() const { return uuid.text(); }
  // "NodeId(root)" for the nil id, else "NodeId(<hyphenated>)".
  std::string debug() const;

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

inline constexpr NodeId NodeId::ROOT{};

struct VersionId {
  codec::Uuid uuid;

  static VersionId make() { return VersionId{codec::Uuid::random_v4()}; }
  [[nodiscard]] static std::expected<VersionId, IdParseError> parse(std::string_view text);

  std::string text() const { return uuid.text(); }
  // "VersionId(<hyphenated>)", the nil id included.
  std::string debug() const;

  friend bool operator==(const VersionId&, const VersionId&) = default;
  friend auto operator<=>(const VersionId&, const VersionId&) = default;
};

struct DeviceId {
  codec::Uuid uuid;

  static DeviceId make() { return DeviceId{codec::Uuid::random_v4()}; }
  [[nodiscard]] static std::expected<DeviceId, IdParseError> parse(std::string_view text);

  std::string text() const { return uuid.text(); }
  // How a device is shown to people: the first 12 hex digits (the first 6 bytes), no hyphen.
  // (`short` itself is a keyword.)
  std::string short_form() const;
  // "DeviceId(<short form>)".
  std::string debug() const;

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

// Hash over the 16 bytes, for hash maps keyed by id (any seeding is fine for them).
std::size_t hash_uuid(const codec::Uuid& u) noexcept;

}  // namespace vorn::meta

template <>
struct std::hash<vorn::meta::NodeId> {
  std::size_t operator()(const vorn::meta::NodeId& id) const noexcept { return vorn::meta::hash_uuid(id.uuid); }
};
template <>
struct std::hash<vorn::meta::VersionId> {
  std::size_t operator()(const vorn::meta::VersionId& id) const noexcept { return vorn::meta::hash_uuid(id.uuid); }
};
template <>
struct std::hash<vorn::meta::DeviceId> {
  std::size_t operator()(const vorn::meta::DeviceId& id) const noexcept { return vorn::meta::hash_uuid(id.uuid); }
};

namespace vorn::meta {

// A name-based (version 5, SHA-1) UUID of `name` in the namespace `ns`: the same name always gives
// the same id, so fixed places (the Trash folders) get ids every device agrees on.
codec::Uuid uuid_v5(const codec::Uuid& ns, std::string_view name);

}  // namespace vorn::meta

namespace vorn::codec {

// Every id is written and read as its UUID: strict CBOR takes a 16-byte string or an array of 16
// integers; JSON and buffered readers also take the text forms.
template <class Id>
struct IdCodec {
  static void write(CborWriter& w, const Id& id) { Codec<Uuid>::write(w, id.uuid); }
  static void write(JsonWriter& w, const Id& id) { Codec<Uuid>::write(w, id.uuid); }
  [[nodiscard]] static Result<Id> read(Val v, Ctx ctx) {
    VORN_TRY(auto r, Codec<Uuid>::read(v, ctx));
    return Id{r};
  }
};

template <>
struct Codec<meta::NodeId> : IdCodec<meta::NodeId> {};
template <>
struct Codec<meta::VersionId> : IdCodec<meta::VersionId> {};
template <>
struct Codec<meta::DeviceId> : IdCodec<meta::DeviceId> {};

}  // namespace vorn::codec
