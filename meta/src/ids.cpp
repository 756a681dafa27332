/*
 * Text parsing, debug text, hashing and name-based UUIDs for the id types. The three parse methods
 * share one template, so malformed text gives the same error wrapper whichever id was asked for.
 * DeviceId prints in its short form, the others in full.
 */
#include "vorn/meta/ids.h"

#include <openssl/evp.h>

#include <cstring>

namespace vorn::meta {

namespace {

template <class Id>
std::expected<Id, IdParseError> parse_id(std::string_view text) {
  auto r = codec::Uuid::parse(text);
  if (!r) return std::unexpected(IdParseError{IdParseError::Malformed{std::move(r.error())}});
  return Id{*r};
}

}  // namespace

std::expected<NodeId, IdParseError> NodeId::parse(std::string_view text) { return parse_id<NodeId>(text); }
std::expected<VersionId, IdParseError> VersionId::parse(std::string_view text) { return parse_id<VersionId>(text); }
std::expected<DeviceId, IdParseError> DeviceId::parse(std::string_view text) { return parse_id<DeviceId>(text); }

std::string NodeId::debug() const { return is_root() ? std::string("NodeId(root)") : "NodeId(" + text() + ")"; }
std::string VersionId::debug() const { return "VersionId(" + text() + ")"; }
std::string DeviceId::debug() const { return "DeviceId(" + short_form() + ")"; }

std::string DeviceId::short_form() const {
  // The hyphenated text's first group (8 digits) and the 4 after the first hyphen.
  const std::string t = text();
  // Index 8 is the hyphen, so the second group starts at 9: "01234567-89ab-..." gives
  // "0123456789ab".
  return t.substr(0, 8) + t.substr(9, 4);
}

std::size_t hash_uuid(const codec::Uuid& u) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // The halves are copied in the machine's byte order, so the hash can differ between platforms
  // and must not be stored or sent.
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Random ids are already well mixed; this keeps name-based and hand-made ids apart too.
  std::uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull);
  // Multiplying carries bits upwards only; the shifts bring the high bits back down.
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

codec::Uuid uuid_v5(const codec::Uuid& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  codec::Uuid u;
  // SHA-1 gives 20 bytes, of which the first 16 are kept.
  std::memcpy(u.bytes.data(), digest, u.bytes.size());
  // The version and variant bits overwrite digest bits: 0xAB in byte 6 becomes 0x5B, 0xFF in byte
  // 8 becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace vorn::meta
