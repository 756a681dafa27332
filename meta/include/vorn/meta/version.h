// File versions, branches and write bases: the small values that describe a file's content.
//
// `FileVersion` is one version of a file's content (id, manifest, write transaction, commit time);
// copies share the manifest's chunk list, so copying is cheap. `Branch` is a further version kept
// beside a file's current content, with its write state, its base, the device that made it and
// that device's label. `Base` says what a write started from: nothing known, a file without
// content, or a given version. None of them checks anything; the tree checks manifests and bases.
//
// Encoded forms: CBOR inside log records, snapshot nodes and ledger rows; JSON inside records on
// the sync wire (`Branch` has no JSON form). Readers follow the context they are given: strict CBOR
// (a snapshot node's branch list, a ledger row) takes maps only and ids as bytes; lenient readers
// (inside a record, a file's current content) also take structures as arrays, field numbers as
// keys, ids as text and unit variants as one-entry maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorn/base/labels.h"
#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/model/manifest.h"
#include "vorn/model/token.h"

namespace vorn::meta {

struct FileVersion {
  VersionId id;
  model::Manifest manifest;
  model::TxnKey txn;
  std::uint64_t committed_ms = 0;

  // "FileVersion { id: VersionId(..), len: 5, chunks: 1, txn: .., committed_ms: 7 }"
  std::string debug() const;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// What a write was based on. `Unknown` (the default) always passes the tree's base check, `Empty`
// only for a file without content, `Version` only while that version is the file's content.
struct Base {
  struct Unknown {
    static constexpr std::string_view label = "unknown";
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Empty {
    static constexpr std::string_view label = "empty";
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Version {
    static constexpr std::string_view label = "version";
    VersionId id;
    friend bool operator==(const Version&, const Version&) = default;
  };
  std::variant<Unknown, Empty, Version> v;

  static Base unknown() { return {Unknown{}}; }
  static Base empty() { return {Empty{}}; }
  static Base version(VersionId id) { return {Version{id}}; }

  bool is_unknown() const { return std::holds_alternative<Unknown>(v); }
  bool is_empty() const { return std::holds_alternative<Empty>(v); }
  // The version's id for `Version`, else none.
  std::optional<VersionId> version_id() const;
  // "unknown", "empty", "version"
  std::string_view name() const;
  // "Unknown", "Empty", "Version(VersionId(<hyphenated>))"
  std::string debug() const;

  friend bool operator==(const Base&, const Base&) = default;
};

struct Branch {
  FileVersion version;
  model::WriteState state = model::WriteState::RecordDurable;
  Base base;
  DeviceId device;
  std::optional<std::string> who;  // the device's label; absent when it has none
  std::uint64_t at_ms = 0;         // the `at_ms` of the record that added the branch

  std::string debug() const;
  friend bool operator==(const Branch&, const Branch&) = default;
};

}  // namespace vorn::meta

namespace vorn::codec {

// A map of "id", "manifest", "txn", "committed_ms"; lenient readers also take the array of the
// four. Strict readers expect "map", lenient ones "struct FileVersion".
template <>
struct Codec<meta::FileVersion> {
  static void write(CborWriter& w, const meta::FileVersion& v);
  static void write(JsonWriter& w, const meta::FileVersion& v);
  [[nodiscard]] static Result<meta::FileVersion> read(Val v, Ctx ctx);
};

// "unknown", "empty", or {"version": id}. Strict readers take only those three forms; lenient
// readers also take {"unknown": {}} and {"empty": {}} (JSON null as the value too) and, in CBOR,
// the variant's number as the map's key.
template <>
struct Codec<meta::Base> {
  static void write(CborWriter& w, const meta::Base& b);
  static void write(JsonWriter& w, const meta::Base& b);
  [[nodiscard]] static Result<meta::Base> read(Val v, Ctx ctx);
};

// CBOR only (a branch never travels as JSON): a map of 6 entries, or 5 when `who` is absent and
// its key left out; "who" missing or null reads as absent.
template <>
struct Codec<meta::Branch> {
  static void write(CborWriter& w, const meta::Branch& b);
  [[nodiscard]] static Result<meta::Branch> read(Val v, Ctx ctx);
};

}  // namespace vorn::codec
