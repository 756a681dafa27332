#include "vorn/base/check.h"
#include "vorn/model/seal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vorn/base/endian.h"
#include "vorn/base/hex.h"
#include "seal_format.h"

namespace vorn::model {

namespace fmt = seal_format;

namespace {

using Key32 = std::array<std::uint8_t, fmt::key_bytes>;

// OpenSSL refuses none of what is asked of it here (fixed key and tag sizes, lengths far below its
// limits), so a failure is a broken library, not an input: stop rather than seal wrongly.
[[noreturn]] void crypto_fault(const char* what) {
  VORN_FATAL(std::string("sealing: OpenSSL ") + what + " failed");
}

// Algorithms are fetched once for the process: an explicit fetch spares every call the provider
// look-up of an implicit one. They are never freed.
template <class T>
T* must(T* p, const char* what) {
  if (p == nullptr) crypto_fault(what);
  return p;
}
EVP_KDF* hkdf_kdf() {
  static EVP_KDF* k = must(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF fetch");
  return k;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* m = must(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC fetch");
  return m;
}
EVP_CIPHER* gcm_cipher() {
  static EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM fetch");
  return c;
}

// Wipes a key when it goes out of scope, on every path.
struct Wiped {
  Key32 bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct KdfCtx {
  EVP_KDF_CTX* p = must(EVP_KDF_CTX_new(hkdf_kdf()), "HKDF context");
  ~KdfCtx() { EVP_KDF_CTX_free(p); }
};
struct MacCtx {
  EVP_MAC_CTX* p = must(EVP_MAC_CTX_new(hmac_mac()), "HMAC context");
  ~MacCtx() { EVP_MAC_CTX_free(p); }
};
struct CipherCtx {
  EVP_CIPHER_CTX* p = must(EVP_CIPHER_CTX_new(), "cipher context");
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }  // clears the key schedule
};

char sha256_name[] = "SHA256";

void* as_param(const void* p) { return const_cast<void*>(p); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// HKDF-Extract(salt, ikm) with SHA-256.
void hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, Key32& out) {
  KdfCtx ctx;
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, as_param(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, as_param(salt.data()), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.p, out.data(), out.size(), params) != 1) crypto_fault("HKDF-Extract");
}

void hmac_sha256(const Key32& key, std::initializer_list<std::span<const std::uint8_t>> data, std::uint8_t* out) {
  MacCtx ctx;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256_name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.p, key.data(), key.size(), params) != 1) crypto_fault("HMAC init");
  for (const auto& piece : data)
    if (EVP_MAC_update(ctx.p, piece.data(), piece.size()) != 1) crypto_fault("HMAC update");
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.p, out, &len, fmt::synthetic_tag_bytes) != 1 || len != fmt::synthetic_tag_bytes)
    crypto_fault("HMAC final");
}

// OpenSSL's HKDF holds at most a few KiB of info; a context is a drive id's text, far below it.
constexpr std::size_t kdf_info_max_bytes = 1024;

// HKDF-Expand(prk, label || rest, 32) with SHA-256.
void hkdf_expand(const Key32& prk, std::string_view label, std::span<const std::uint8_t> rest, Key32& out) {
  if (label.size() + rest.size() > kdf_info_max_bytes) {
    // A longer info than OpenSSL's HKDF takes: 32 bytes are the first block of the expansion,
    // T(1) = HMAC(prk, info || 0x01), computed directly. The same bytes, for any length.
    const std::uint8_t one = 1;
    hmac_sha256(prk, {bytes_of(label), rest, {&one, 1}}, out.data());
    return;
  }
  KdfCtx ctx;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The info is handed over as two pieces, which OpenSSL joins in order.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, as_param(prk.data()), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, as_param(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, as_param(rest.data()), rest.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.p, out.data(), out.size(), params) != 1) crypto_fault("HKDF-Expand");
}

constexpr std::array<std::uint8_t, fmt::gcm_nonce_bytes> zero_nonce{};
// EVP takes int lengths; a longer run goes to it in pieces of this many bytes.
constexpr std::size_t evp_piece_bytes = std::size_t{1} << 30;
// Buffers grow, and bytes move, in slices of this size just ahead of the cipher pass, so the pass
// finds each slice still in the core's cache instead of going to memory a second time.
constexpr std::size_t hot_slice_bytes = 64 * 1024;

// One AES-256-GCM pass under a chunk's key and the zero nonce, the header as additional data.
class GcmPass {
 public:
  GcmPass(bool encrypt, const Key32& key, std::span<const std::uint8_t> aad) {
    if (EVP_CipherInit_ex2(ctx_.p, gcm_cipher(), key.data(), zero_nonce.data(), encrypt ? 1 : 0, nullptr) != 1)
      crypto_fault("GCM init");
    int outl = 0;
    if (EVP_CipherUpdate(ctx_.p, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)
      crypto_fault("GCM additional data");
  }
  // `in` and `out` are the same bytes or do not overlap at all.
  void update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    for (std::size_t at = 0; at < n; at += evp_piece_bytes) {
      const std::size_t k = std::min(evp_piece_bytes, n - at);
      int outl = 0;
      if (EVP_CipherUpdate(ctx_.p, out + at, &outl, in + at, static_cast<int>(k)) != 1) crypto_fault("GCM update");
    }
  }
  void finish_sealing(std::uint8_t* tag) {
    std::uint8_t none[16];
    int outl = 0;
    if (EVP_CipherFinal_ex(ctx_.p, none, &outl) != 1) crypto_fault("GCM final");
    if (EVP_CIPHER_CTX_ctrl(ctx_.p, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(fmt::gcm_tag_bytes), tag) != 1)
      crypto_fault("GCM tag");
  }
  // False when the tag does not check.
  bool finish_opening(const std::uint8_t* tag) {
    // OpenSSL copies the tag; it does not write through the pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx_.p, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(fmt::gcm_tag_bytes),
                            const_cast<std::uint8_t*>(tag)) != 1)
      crypto_fault("GCM tag");
    std::uint8_t none[16];
    int outl = 0;
    return EVP_CipherFinal_ex(ctx_.p, none, &outl) == 1;
  }

 private:
  CipherCtx ctx_;
};

constexpr auto sealing_desc = codec::describe_struct<Sealing>("struct Sealing", codec::field("scheme", &Sealing::scheme),
                                                              codec::field("key_version", &Sealing::key_version));

}  // namespace

// ---- SealError ----------------------------------------------------------------------------------

std::string SealError::text() const {
  struct {
    std::string operator()(const KeyLength& e) const {
      return "a drive key is 32 bytes, not " + std::to_string(e.found);
    }
    std::string operator()(const NotHex&) const { return "a drive key's hex holds a character that is not a hex digit"; }
    std::string operator()(const NotSealed&) const { return "not a sealed chunk"; }
    std::string operator()(const WrongVersion& e) const {
      return "sealed with key version " + std::to_string(e.found) + ", opened with " + std::to_string(e.expected);
    }
    std::string operator()(const Unopened&) const { return "the chunk does not open with this drive's key"; }
    std::string operator()(const NoSuchVersion& e) const {
      return "key version " + std::to_string(e.version) + " is not among the drive's keys";
    }
  } visitor;
  return std::visit(visitor, v);
}

std::string SealError::debug() const {
  struct {
    std::string operator()(const KeyLength& e) const { return "KeyLength(" + std::to_string(e.found) + ")"; }
    std::string operator()(const NotHex&) const { return "NotHex"; }
    std::string operator()(const NotSealed&) const { return "NotSealed"; }
    std::string operator()(const WrongVersion& e) const {
      return "WrongVersion { found: " + std::to_string(e.found) + ", expected: " + std::to_string(e.expected) + " }";
    }
    std::string operator()(const Unopened&) const { return "Unopened"; }
    std::string operator()(const NoSuchVersion& e) const { return "NoSuchVersion(" + std::to_string(e.version) + ")"; }
  } visitor;
  return std::visit(visitor, v);
}

// ---- DriveKey -----------------------------------------------------------------------------------

std::expected<DriveKey, SealError> DriveKey::from_hex(std::uint32_t version, std::string_view hex_text) {
  if (hex_text.size() != 2 * fmt::key_bytes) return std::unexpected(SealError{SealError::KeyLength{hex_text.size() / 2}});
  Wiped parsed;
  if (!base::hex::decode(hex_text, parsed.bytes)) return std::unexpected(SealError{SealError::NotHex{}});
  return DriveKey(version, parsed.bytes);
}

DriveKey::DriveKey(std::uint32_t version, const std::array<std::uint8_t, 32>& key) : key_(key), version_(version) {}
DriveKey::DriveKey(const DriveKey& o) : key_(o.key_), version_(o.version_) {}
DriveKey& DriveKey::operator=(const DriveKey& o) {
  key_ = o.key_;
  version_ = o.version_;
  return *this;
}
DriveKey::~DriveKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// ---- DriveCipher --------------------------------------------------------------------------------

DriveCipher::DriveCipher(const DriveKey& key, std::span<const std::uint8_t> context) : version_(key.version()) {
  Wiped prk;
  hkdf_extract(bytes_of(fmt::drive_key_salt), key.key(), prk.bytes);
  hkdf_expand(prk.bytes, fmt::mac_key_label, context, mac_key_);
  hkdf_expand(prk.bytes, fmt::chunk_prk_label, context, chunk_prk_);
}

DriveCipher::~DriveCipher() {
  OPENSSL_cleanse(mac_key_.data(), mac_key_.size());
  OPENSSL_cleanse(chunk_prk_.data(), chunk_prk_.size());
}

Bytes DriveCipher::seal(std::span<const std::uint8_t> plain) const {
  Bytes out;
  seal_into(plain, out);
  return out;
}

namespace {

// The 12 bytes in front of the synthetic tag: magic, format, three zero bytes, key version.
std::array<std::uint8_t, fmt::tag_at> sealed_head(std::uint32_t version) {
  std::array<std::uint8_t, fmt::tag_at> head{};
  std::copy(fmt::magic.begin(), fmt::magic.end(), head.begin() + fmt::magic_at);
  head[fmt::format_at] = fmt::format;
  head[fmt::version_at] = static_cast<std::uint8_t>(version >> 24);
  head[fmt::version_at + 1] = static_cast<std::uint8_t>(version >> 16);
  head[fmt::version_at + 2] = static_cast<std::uint8_t>(version >> 8);
  head[fmt::version_at + 3] = static_cast<std::uint8_t>(version);
  return head;
}

}  // namespace

void DriveCipher::seal_into(std::span<const std::uint8_t> plain, Bytes& out) const {
  const std::size_t n = plain.size();
  std::array<std::uint8_t, fmt::header_bytes> head{};
  const auto front = sealed_head(version_);
  std::copy(front.begin(), front.end(), head.begin());
  hmac_sha256(mac_key_, {plain}, head.data() + fmt::tag_at);
  Wiped chunk_key;
  hkdf_expand(chunk_prk_, fmt::chunk_key_label, std::span(head).subspan(fmt::tag_at), chunk_key.bytes);

  // One buffer at its final size: the header, then the ciphertext, each slice encrypted into the
  // buffer as soon as the buffer has grown over it.
  out.clear();
  out.reserve(n + fmt::overhead_bytes);
  out.insert(out.end(), head.begin(), head.end());
  GcmPass gcm(true, chunk_key.bytes, head);
  for (std::size_t at = 0; at < n; at += hot_slice_bytes) {
    const std::size_t k = std::min(hot_slice_bytes, n - at);
    out.resize(fmt::header_bytes + at + k);
    gcm.update(plain.data() + at, out.data() + fmt::header_bytes + at, k);
  }
  out.resize(n + fmt::overhead_bytes);
  gcm.finish_sealing(out.data() + fmt::header_bytes + n);
}

void DriveCipher::seal_in_place(Bytes& buf) const {
  const std::size_t n = buf.size();
  if (buf.capacity() - n < fmt::overhead_bytes) {
    // Growing the vector would copy into a buffer twice the size; take one of exactly the size.
    Bytes out;
    seal_into(buf, out);
    buf.swap(out);
    return;
  }
  std::array<std::uint8_t, fmt::header_bytes> head{};
  const auto front = sealed_head(version_);
  std::copy(front.begin(), front.end(), head.begin());
  hmac_sha256(mac_key_, {buf}, head.data() + fmt::tag_at);
  Wiped chunk_key;
  hkdf_expand(chunk_prk_, fmt::chunk_key_label, std::span(head).subspan(fmt::tag_at), chunk_key.bytes);

  // The plain bytes move 44 bytes up as they are encrypted. Each slice is taken aside before the
  // slice in front of it is written over its first bytes, and is encrypted from there into place.
  buf.resize(n + fmt::overhead_bytes);  // within the capacity: the bytes stay where they are
  std::uint8_t* base = buf.data();
  const std::size_t slice = std::min(hot_slice_bytes, n);
  std::vector<std::uint8_t> scratch_a(slice);  // two small buffers, not one that malloc would map
  std::vector<std::uint8_t> scratch_b(slice);
  std::uint8_t* current = scratch_a.data();
  std::uint8_t* following = scratch_b.data();
  if (slice > 0) std::memcpy(current, base, slice);
  std::copy(head.begin(), head.end(), base);
  GcmPass gcm(true, chunk_key.bytes, head);
  for (std::size_t at = 0; at < n;) {
    const std::size_t k = std::min(slice, n - at);
    const std::size_t next_at = at + k;
    if (next_at < n) std::memcpy(following, base + next_at, std::min(slice, n - next_at));
    gcm.update(current, base + fmt::header_bytes + at, k);
    std::swap(current, following);
    at = next_at;
  }
  gcm.finish_sealing(base + fmt::header_bytes + n);
}

std::expected<Bytes, SealError> DriveCipher::open(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < fmt::overhead_bytes || !std::equal(fmt::magic.begin(), fmt::magic.end(), sealed.begin()) ||
      sealed[fmt::format_at] != fmt::format || sealed[fmt::reserved_at] != 0 || sealed[fmt::reserved_at + 1] != 0 ||
      sealed[fmt::reserved_at + 2] != 0)
    return std::unexpected(SealError{SealError::NotSealed{}});
  const std::uint32_t found = base::load_be<std::uint32_t>(sealed.data() + fmt::version_at);
  if (found != version_) return std::unexpected(SealError{SealError::WrongVersion{found, version_}});

  const std::size_t n = sealed.size() - fmt::overhead_bytes;
  Wiped chunk_key;
  hkdf_expand(chunk_prk_, fmt::chunk_key_label, sealed.subspan(fmt::tag_at, fmt::synthetic_tag_bytes), chunk_key.bytes);
  // One new buffer, each slice decrypted into it as soon as the buffer has grown over it (GCM runs
  // faster from one buffer into another than over the same bytes, and a slice grown is still in
  // the core's cache when it is written).
  const std::uint8_t* ciphertext = sealed.data() + fmt::header_bytes;
  Bytes plain;
  plain.reserve(n);
  GcmPass gcm(false, chunk_key.bytes, sealed.first(fmt::header_bytes));
  for (std::size_t at = 0; at < n; at += hot_slice_bytes) {
    const std::size_t k = std::min(hot_slice_bytes, n - at);
    plain.resize(at + k);
    gcm.update(ciphertext + at, plain.data() + at, k);
  }
  if (!gcm.finish_opening(ciphertext + n)) return std::unexpected(SealError{SealError::Unopened{}});
  return plain;
}

// ---- Keyring ------------------------------------------------------------------------------------

std::expected<Keyring, SealError> Keyring::make(std::span<const std::uint8_t> context, std::span<const DriveKey> keys,
                                                std::uint32_t current) {
  Keyring ring;
  // In list order; of several keys with one version the last one given stays.
  for (const DriveKey& k : keys) ring.ciphers_.insert_or_assign(k.version(), std::make_shared<const DriveCipher>(k, context));
  if (!ring.ciphers_.contains(current)) return std::unexpected(SealError{SealError::NoSuchVersion{current}});
  ring.current_ = current;
  return ring;
}

SharedCipher Keyring::opener(std::uint32_t version) const {
  auto it = ciphers_.find(version);
  return it == ciphers_.end() ? nullptr : it->second;
}

SharedCipher Keyring::sealer() const { return current_ ? opener(*current_) : nullptr; }

SharedBytes stored_form(const DriveCipher* cipher, SharedBytes plain) {
  if (cipher == nullptr) return plain;
  auto sealed = std::make_shared<const Bytes>(cipher->seal(*plain));
  plain.reset();
  return sealed;
}

}  // namespace vorn::model

namespace vorn::codec {

using model::SealScheme;
using model::Sealing;

void Codec<Sealing>::write(CborWriter& w, const Sealing& s) { write_struct(w, s, model::sealing_desc); }
void Codec<Sealing>::write(JsonWriter& w, const Sealing& s) { write_struct(w, s, model::sealing_desc); }
Result<Sealing> Codec<Sealing>::read(Val v, Ctx ctx) { return read_struct(v, ctx, model::sealing_desc); }

}  // namespace vorn::codec
