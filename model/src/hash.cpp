/*
 * Names byte runs by their SHA-256 digest, and turns digests into hex text, storage paths and
 * encoded values. Both ways of using a ShardKey go through hash(): for_stored_bytes makes the key
 * from the bytes, and verifies digests the bytes again and compares. The codec at the end writes a
 * hash as raw bytes in CBOR and as hex text in JSON, and its reader accepts fewer forms when the
 * input is strict CBOR.
 */
#include "vorn/base/check.h"
#include "vorn/model/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vorn/base/hex.h"

namespace vorn::model {

namespace {

constexpr std::string_view hash_expectation = "a 32-byte content hash, hex-encoded or raw";
// Fetched once: an explicit fetch spares every digest the provider look-up of an implicit one.
const EVP_MD* sha256_md() {
  // The initialiser of a function-local static runs once even if several threads arrive together,
  // so no lock is needed. The handle is kept for the life of the process.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) {
      // Without SHA-256 no chunk can be named; nothing sensible is left to do.
      VORN_FATAL("OpenSSL offers no SHA-256");
    }
    return m;
  }();
  return md;
}

}  // namespace

std::string_view name_of(HashAlgorithm a) { return algorithm_names.name(a); }

std::string debug_of(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::Sha256: return "Sha256";
  }
  return "Sha256";
}

std::string HashParseError::text() const {
  if (const auto* l = std::get_if<Length>(&v))
    return "expected " + std::to_string(l->expected) + " bytes of hex digits, found " + std::to_string(l->found);
  return "not a hex digit";
}

std::expected<ContentHash, HashParseError> ContentHash::parse(std::string_view text) {
  constexpr std::size_t want = 64;
  // Length is tested before the digits, so 62 characters report "expected 64, found 62" even if
  // some are not hex.
  if (text.size() != want) return std::unexpected(HashParseError{HashParseError::Length{want, text.size()}});
  ContentHash h;
  if (!base::hex::decode(text, h.bytes)) return std::unexpected(HashParseError{HashParseError::NotHex{}});
  return h;
}

std::string ContentHash::text() const { return base::hex::encode(bytes); }

std::string ContentHash::debug() const { return "ContentHash(" + text() + ")"; }

ContentHash hash(HashAlgorithm a, std::span<const std::uint8_t> data) {
  (void)a;  // one algorithm today
  ContentHash h;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), h.bytes.data(), &len, sha256_md(), nullptr) != 1 || len != h.bytes.size()) {
    VORN_FATAL("SHA-256 digest failed");
  }
  return h;
}

// The digest covers the bytes exactly as given, so verifies must later be handed that same form.
ShardKey ShardKey::for_stored_bytes(std::span<const std::uint8_t> stored) {
  return ShardKey{HashAlgorithm::Sha256, model::hash(HashAlgorithm::Sha256, stored)};
}

bool ShardKey::verifies(std::span<const std::uint8_t> stored) const {
  const ContentHash got = model::hash(algorithm, stored);
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(got.bytes.data(), hash.bytes.data(), hash.bytes.size()) == 0;
}

std::string ShardKey::path() const {
  const std::string hex_text = hash.text();
  std::string out;
  // Everything but the algorithm's name takes 78 characters, so 84 fits a six-letter name without
  // regrowth. A digest starting ab12 goes under ab/12/, and the last part still holds all 64
  // digits.
  out.reserve(84);
  out += "blocks/";
  out += name_of(algorithm);
  out += '/';
  out.append(hex_text, 0, 2);
  out += '/';
  out.append(hex_text, 2, 2);
  out += '/';
  out += hex_text;
  return out;
}

std::string ShardKey::debug() const {
  return "ShardKey { algorithm: " + debug_of(algorithm) + ", hash: " + hash.debug() + " }";
}

std::size_t ShardKeyHash::operator()(const ShardKey& k) const noexcept {
  // The algorithm has one value and adds nothing; all 32 hash bytes take part.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.hash.bytes.data()), k.hash.bytes.size()));
}

}  // namespace vorn::model

namespace vorn::codec {

using model::ContentHash;
using model::HashAlgorithm;

void Codec<ContentHash>::write(CborWriter& w, const ContentHash& h) { w.bytes(h.bytes); }
void Codec<ContentHash>::write(JsonWriter& w, const ContentHash& h) { w.text(h.text()); }

Result<ContentHash> Codec<ContentHash>::read(Val v, Ctx ctx) {
  v = skip_tags(v, ctx);
  if (v.kind() == Kind::Bytes) {
    // Straight from CBOR only a definite-length string counts as the raw digest.
    if (ctx.strict_cbor() && v.item().flag) return std::unexpected(invalid_type(v, ctx, model::hash_expectation));
    // The memcpy below copies 32 bytes whatever the value holds, so the size must be settled
    // first.
    if (v.size() != 32) return std::unexpected(invalid_length(v.size(), model::hash_expectation).at(v));
    ContentHash h;
    std::memcpy(h.bytes.data(), v.bytes().data(), h.bytes.size());
    return h;
  }
  // Hex text counts only outside strict CBOR; a wrong length and a bad digit both end as the same
  // invalid_value error.
  if (v.kind() == Kind::Text && !ctx.strict_cbor()) {
    auto parsed = ContentHash::parse(v.text());
    if (!parsed) return std::unexpected(invalid_value(describe_string(v.text()), model::hash_expectation).at(v));
    return *parsed;
  }
  return std::unexpected(invalid_type(v, ctx, model::hash_expectation));
}

}  // namespace vorn::codec
