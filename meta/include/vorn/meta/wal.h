// The metadata log's rows: the envelope {"v": 2, "entry": entry}, the four entry kinds, and the
// encoded forms of the thirteen metadata records they carry.
//
// `wal::encode` writes format 2 only; `wal::decode` reads formats 1 and 2, first the head (to
// choose the envelope), then the envelope itself. Rows come back from disk after crashes and from
// older builds, so decoding refuses anything malformed, truncated, over-deep or mistagged with a
// `WalError` and never yields a partial entry. Both are pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn/base/labels.h"
#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/record.h"

namespace vorn::meta {

// A record in the sync server's order, as a pulled page carries it (read from JSON only).
struct GlobalRecord {
  std::uint64_t gseq = 0;
  DeviceId device;
  std::uint64_t local_seq = 0;
  WalRecord record;
  friend bool operator==(const GlobalRecord&, const GlobalRecord&) = default;
};

// A copy of a record: strings, byte vectors and attributes are copied, manifests' chunk lists
// shared.
inline WalRecord clone(const WalRecord& r) { return r; }

namespace wal {

// The highest row format this build reads, and the one it writes.
inline constexpr std::uint16_t format_version = 2;

struct Entry {
  struct Local {
    static constexpr std::string_view label = "local";
    WalRecord record;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Remote {
    static constexpr std::string_view label = "remote";
    std::uint64_t gseq = 0;
    DeviceId device;
    std::uint64_t local_seq = 0;
    WalRecord record;
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  struct Rewrite {
    static constexpr std::string_view label = "rewrite";
    std::uint64_t local_seq = 0;
    WalRecord record;
    friend bool operator==(const Rewrite&, const Rewrite&) = default;
  };
  struct Dropped {
    static constexpr std::string_view label = "dropped";
    std::uint64_t local_seq = 0;
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };
  std::variant<Local, Remote, Rewrite, Dropped> v;

  static constexpr std::array<std::string_view, 4> kind_names = base::variant_labels<decltype(v)>;
  std::string_view kind_name() const { return base::label_of(v); }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct [[nodiscard]] WalError {
  struct UnsupportedVersion {
    std::uint16_t found;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  struct Encode {
    std::string cause;
    friend bool operator==(const Encode&, const Encode&) = default;
  };
  struct Decode {
    codec::Error cause;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  std::variant<UnsupportedVersion, Encode, Decode> v;

  // "entry format version {} is not supported (up to 2)", "encoding entry: {}",
  // "decoding entry: {}"
  std::string text() const;
  // The underlying writer's or reader's error text, where there is one.
  std::optional<std::string> cause() const;
  friend bool operator==(const WalError&, const WalError&) = default;
};

// Writing an entry cannot fail: every text it holds was checked on the way in.
[[nodiscard]] std::vector<std::uint8_t> encode(const Entry& entry);
[[nodiscard]] std::expected<Entry, WalError> decode(std::span<const std::uint8_t> row);

}  // namespace wal
}  // namespace vorn::meta

namespace vorn::codec {

// The record as stored in a log entry (CBOR) and as exchanged with the sync server (JSON): a map
// tagged by "op" first, then the kind's fields in order.
template <>
struct Codec<meta::WalRecord> {
  static void write(CborWriter& w, const meta::WalRecord& r);
  static void write(JsonWriter& w, const meta::WalRecord& r);
  [[nodiscard]] static Result<meta::WalRecord> read(Val v, Ctx ctx);
};

template <>
struct Codec<meta::wal::Entry> {
  static void write(CborWriter& w, const meta::wal::Entry& e);
  static void write(JsonWriter& w, const meta::wal::Entry& e);
  [[nodiscard]] static Result<meta::wal::Entry> read(Val v, Ctx ctx);
};

template <>
struct Codec<meta::GlobalRecord> {
  static void write(CborWriter& w, const meta::GlobalRecord& g);
  static void write(JsonWriter& w, const meta::GlobalRecord& g);
  [[nodiscard]] static Result<meta::GlobalRecord> read(Val v, Ctx ctx);
};

}  // namespace vorn::codec
