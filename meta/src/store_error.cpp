/*
 * Words the store's errors for people and turns its rows into database keys and bytes and back.
 * `StoreError` holds one alternative of a variant, and `text()` and `cause()` both visit it: the
 * first gives the whole sentence, the second just the underlying error where there is one. The key
 * builders pack ids and numbers into fixed 32-byte arrays whose byte layout decides the order in
 * which a table scan meets the rows. The `encode_cbor` overloads and `decode_cbor` specialisations
 * pass on to the codec of each row type, and a decoding failure comes back as a `StoreError`, so
 * callers deal with one error type.
 */
#include <cstring>
#include <fmt/format.h>

#include "vorn/base/endian.h"
#include "vorn/base/overloaded.h"
#include "vorn/meta/store_error.h"
#include "vorn/meta/store_restore.h"

namespace vorn::meta {

// Each alternative has its own lambda and there is no catch-all, so a newly added alternative does
// not compile until it is given a wording here.
std::string StoreError::text() const {
  return std::visit(
      Overloaded{
          [](const Tree& e) { return e.error.text(); },
          [](const Corrupt& e) {
            return fmt::format("entry {} in the log could not be applied: {}", e.seq, e.source.text());
          },
          [](const IdentityFixed& e) { return e.message; },
          [](const Undecodable& e) {
            return fmt::format("entry {} in the log could not be decoded: {}", e.seq, e.source.text());
          },
          [](const BadSnapshot& e) { return fmt::format("snapshot could not be decoded: {}", e.error.text()); },
          [](const NoSuchVersion& e) {
            return fmt::format("{} has no version {} in its history", e.file.text(), e.version.text());
          },
          [](const SnapshotEncode& e) { return fmt::format("encoding snapshot: {}", e.error); },
          [](const Wal& e) { return e.error.text(); },
          [](const Db& e) { return fmt::format("database: {}", e.error); },
          [](const NotSynced&) { return std::string("this store does not sync"); },
          [](const TooNew& e) {
            return fmt::format(
                "this store was written by a newer version of Vorn (layout {}; this one knows up to {}): update Vorn",
                e.found, e.known);
          },
          [](const Diverged& e) {
            return fmt::format("global record {} (device {}, local {}) does not apply to the mirror: {}", e.gseq,
                               e.device.text(), e.local_seq, e.source.text());
          },
          [](const SeqExhausted& e) {
            return fmt::format("the log's sequence numbers are used up: it would need {}, and the last is {}",
                               e.needed, e.largest);
          },
          [](const Unsent& e) { return fmt::format(fmt::runtime(restore_problems::unsent), e.name); },
      },
      v);
}

// The generic lambda at the end takes every alternative not named above it; an exact match wins
// over it. A new alternative that wraps another error therefore compiles without a line here, but
// reports no cause until it gets one. For `Corrupt`, `Db` and others the cause is already part of
// `text()`, so printing both repeats it.
std::optional<std::string> StoreError::cause() const {
  return std::visit(Overloaded{
                        // A tree's refusal is whole in its own text: there is nothing behind it.
                        [](const Tree&) -> std::optional<std::string> { return std::nullopt; },
                        [](const Corrupt& e) -> std::optional<std::string> { return e.source.text(); },
                        [](const Undecodable& e) -> std::optional<std::string> { return e.source.text(); },
                        [](const BadSnapshot& e) -> std::optional<std::string> { return e.error.text(); },
                        [](const SnapshotEncode& e) -> std::optional<std::string> { return e.error; },
                        [](const Wal& e) -> std::optional<std::string> { return e.error.cause(); },
                        [](const Db& e) -> std::optional<std::string> { return e.error; },
                        [](const Diverged& e) -> std::optional<std::string> { return e.source.text(); },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    v);
}

namespace store {

// The file id comes first, so the rows of one file lie side by side and can be scanned by their
// 16-byte prefix; swapping the halves would scatter them.
VersionKey version_key(const NodeId& file, const VersionId& version) {
  VersionKey k{};
  std::memcpy(k.data(), file.uuid.bytes.data(), 16);
  std::memcpy(k.data() + 16, version.uuid.bytes.data(), 16);
  return k;
}

// Bytes 0 to 15 are the node, 16 to 23 the time, 24 to 31 the sequence number, which keeps two
// names given in the same millisecond apart. The numbers are big-endian so that comparing bytes
// gives numeric order: 255 ends in 00 FF and sorts before 256, which ends in 01 00, while
// little-endian bytes would put 256 first.
NameKey name_key(const NodeId& node, std::uint64_t at_ms, std::uint64_t name_seq) {
  NameKey k{};
  std::memcpy(k.data(), node.uuid.bytes.data(), 16);
  base::store_be<std::uint64_t>(k.data() + 16, at_ms);
  base::store_be<std::uint64_t>(k.data() + 24, name_seq);
  return k;
}

// Gives back the node and the time; the sequence number in the last 8 bytes is not returned.
std::pair<NodeId, std::uint64_t> split_name_key(std::span<const std::uint8_t, 32> key) {
  NodeId node;
  std::memcpy(node.uuid.bytes.data(), key.data(), 16);
  return {node, base::load_be<std::uint64_t>(key.data() + 16)};
}

// Here the argument's type picks the codec. Decoding starts from plain bytes, which say nothing of
// their type, so there the caller names it as a template argument.
std::vector<std::uint8_t> encode_cbor(const VersionEntry& e) { return encode_entry(e); }
std::vector<std::uint8_t> encode_cbor(const RefRow& r) { return encode_row(r); }
std::vector<std::uint8_t> encode_cbor(const NameRow& r) { return encode_row(r); }
std::vector<std::uint8_t> encode_cbor(const Snapshot& s) { return encode_snapshot(s); }

namespace {
// Moves the value or the error out of the codec's result. Whichever row type was being read, the
// failure becomes a `BadSnapshot`.
template <class T>
StoreResult<T> lift(codec::Result<T> r) {
  if (!r) return std::unexpected(StoreError::bad_snapshot(std::move(r.error())));
  return std::move(*r);
}
}  // namespace

template <>
StoreResult<VersionEntry> decode_cbor<VersionEntry>(std::span<const std::uint8_t> bytes) {
  return lift(decode_entry(bytes));
}
template <>
StoreResult<RefRow> decode_cbor<RefRow>(std::span<const std::uint8_t> bytes) {
  return lift(decode_ref_row(bytes));
}
template <>
StoreResult<NameRow> decode_cbor<NameRow>(std::span<const std::uint8_t> bytes) {
  return lift(decode_name_row(bytes));
}
template <>
StoreResult<Snapshot> decode_cbor<Snapshot>(std::span<const std::uint8_t> bytes) {
  return lift(decode_snapshot(bytes));
}

}  // namespace store
}  // namespace vorn::meta
