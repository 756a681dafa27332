/*
 * Keeps versioned drive keys as hex text, merges a held set with an issued one, and turns a set
 * into the keyring that the model code uses. A keyring is built by way of drive_keys, so text that
 * does not decode fails before a ring is made. Records are read and written through the codecs at
 * the end, which share one description per struct.
 */
#include "vorn/storage/drive_keys.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "credentials/redact.h"

#include "vorn/base/try.h"

namespace vorn::storage {

namespace {

// Covers the whole capacity, since a longer earlier value can leave characters past the current
// size. OPENSSL_cleanse is used because a plain memset of memory about to be dropped may be
// optimized away.
void wipe(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

// Copies and then wipes the source, as moving a short std::string can leave its characters in the
// old object.
WireKey::WireKey(WireKey&& o) noexcept : version(o.version), key(o.key) { wipe(o.key); }

WireKey& WireKey::operator=(const WireKey& o) {
  if (this != &o) {
    version = o.version;
    // Wiped first, because the assignment may free the old buffer with the old key still in it.
    wipe(key);
    key = o.key;
  }
  return *this;
}

WireKey& WireKey::operator=(WireKey&& o) noexcept {
  // Without this test, a self-move would wipe the key before copying it.
  if (this != &o) {
    version = o.version;
    wipe(key);
    key = o.key;
    wipe(o.key);
  }
  return *this;
}

WireKey::~WireKey() { wipe(key); }

DriveKeys::Merged DriveKeys::merged(const DriveKeys& issued) const {
  // An unsealed side adds nothing: the other set is returned whole, without conflicts.
  if (!sealed) return {issued, {}};
  if (!issued.sealed) return {*this, {}};
  Merged out{issued, {}};
  out.keys.sealed = true;
  for (const auto& mine : keys) {
    auto it = std::find_if(out.keys.keys.begin(), out.keys.keys.end(),
                           [&](const WireKey& k) { return k.version == mine.version; });
    if (it == out.keys.keys.end()) {
      out.keys.keys.push_back(mine);
    } else if (it->key != mine.key) {
      // On a clash the held key wins and the version is reported. Held {1:A, 2:B} with issued
      // {2:C, 3:D} gives {1:A, 2:B, 3:D} and conflicts {2}; current stays the issued one.
      out.conflicts.push_back(mine.version);
      it->key = mine.key;
    }
  }
  std::stable_sort(out.keys.keys.begin(), out.keys.keys.end(),
                   [](const WireKey& a, const WireKey& b) { return a.version < b.version; });
  return out;
}

std::expected<std::vector<model::DriveKey>, model::SealError> DriveKeys::drive_keys() const {
  std::vector<model::DriveKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    VORN_TRY(auto d, model::DriveKey::from_hex(k.version, k.key));
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::optional<model::Keyring>, model::SealError> DriveKeys::keyring(
    std::span<const std::uint8_t> context) const {
  // Unsealed is a success with no ring, so callers can tell it from a failure.
  if (!sealed) return std::optional<model::Keyring>{};
  if (!current) return std::unexpected(model::SealError{model::SealError::NoSuchVersion{0}});
  // The decoded keys wipe their bytes when this vector goes, on every path out.
  VORN_TRY(auto decoded, drive_keys());
  VORN_TRY(auto ring, model::Keyring::make(context, decoded, *current));
  return std::optional<model::Keyring>(std::move(ring));
}

codec::Result<DriveKeys> read_drive_keys(std::string_view json) {
  // Checked before parsing, so an oversized record costs no parse; exactly the limit is accepted.
  if (json.size() > drive_keys_max_bytes)
    return std::unexpected(codec::Error("drive keys record of " + std::to_string(json.size()) +
                                        " bytes, more than " + std::to_string(drive_keys_max_bytes)));
  auto r = codec::from_json<DriveKeys>(json);
  // The record holds key text, so a parse error is redacted before it leaves.
  if (!r) return std::unexpected(detail::redacted(r.error()));
  return r;
}

std::string write_drive_keys(const DriveKeys& keys) { return codec::to_json(keys); }

}  // namespace vorn::storage

namespace vorn::codec {

namespace {

using storage::DriveKeys;
using storage::WireKey;

constexpr auto wire_key_desc =
    describe_struct<WireKey>("struct WireKey", field("version", &WireKey::version), field("key", &WireKey::key));

constexpr auto drive_keys_desc = describe_struct<DriveKeys>(
    "struct DriveKeys", field("sealed", &DriveKeys::sealed),
    field("current", &DriveKeys::current, Absent::Anywhere, WriteAs::OmitIfNone),
    field("keys", &DriveKeys::keys, Absent::Anywhere, WriteAs::OmitIfEmpty));

}  // namespace

void Codec<WireKey>::write(CborWriter& w, const WireKey& k) { write_struct(w, k, wire_key_desc); }
void Codec<WireKey>::write(JsonWriter& w, const WireKey& k) { write_struct(w, k, wire_key_desc); }
Result<WireKey> Codec<WireKey>::read(Val v, Ctx ctx) { return read_struct(v, ctx, wire_key_desc); }

void Codec<DriveKeys>::write(CborWriter& w, const DriveKeys& k) { write_struct(w, k, drive_keys_desc); }
void Codec<DriveKeys>::write(JsonWriter& w, const DriveKeys& k) { write_struct(w, k, drive_keys_desc); }
Result<DriveKeys> Codec<DriveKeys>::read(Val v, Ctx ctx) { return read_struct(v, ctx, drive_keys_desc); }

}  // namespace vorn::codec
