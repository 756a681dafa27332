// Sealing, opening, hashing and the stream encoder over one 8 MiB chunk, each beside the bare
// OpenSSL primitives its stored form needs ("limit/..."), so the overhead of the model's own work
// reads off directly. Figures are bytes per second of plain chunk bytes.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "vorn/model/encoder.h"

namespace {

using vorn::model::Bytes;

constexpr std::size_t chunk_bytes = vorn::model::chunk_size_bytes;
// One chunk takes 32 pushes of this size with nothing left over, which the subspan calls in
// `bench_stream` rely on.
constexpr std::size_t push_bytes = 256 * 1024;

// The fixed seed gives the same bytes in every run. Each 64-bit draw fills eight bytes, lowest
// first, so the chunk size has to be a multiple of 8 or the inner loop would write past the end.
const Bytes& plain_chunk() {
  static const Bytes data = [] {
    Bytes d(chunk_bytes);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < d.size(); i += 8) {
      const std::uint64_t r = rng();
      for (std::size_t j = 0; j < 8; ++j) d[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    return d;
  }();
  return data;
}

// One cipher, made on first use and shared by the seal, open and stream cases, so key setup stays
// out of their loops.
vorn::model::SharedCipher drive_cipher() {
  static const vorn::model::SharedCipher c = [] {
    const std::vector<vorn::model::DriveKey> keys{*vorn::model::DriveKey::from_hex(1, std::string(64, 'a'))};
    const std::string drive = "5d1f0a3e-8c2b-4e7a-9f10-2b3c4d5e6f70";
    // The keyring is given the drive id as its 36 text characters, not as 16 parsed bytes.
    auto ring = vorn::model::Keyring::make({reinterpret_cast<const std::uint8_t*>(drive.data()), drive.size()},
                                           keys, 1);
    return ring->sealer();
  }();
  return c;
}

// Unlike assert, this is an ordinary function, so its argument is evaluated in every build. The
// OpenSSL calls below are made inside such arguments and depend on that.
void check(bool ok) {
  if (!ok) std::abort();
}

void bench_seal(benchmark::State& state) {
  const auto cipher = drive_cipher();
  for (auto _ : state) {
    state.PauseTiming();
    // The chunk's own buffer, which sealing takes over; read with room for the sealed form, as
    // the engine reads a chunk to seal, so it is sealed where it lies.
    Bytes plain;
    // Reserving comes before the copy: assign does not shrink the capacity, so the spare room is
    // still there when the buffer is moved into the chunk.
    plain.reserve(chunk_bytes + vorn::model::sealed_overhead_bytes);
    plain.assign(plain_chunk().begin(), plain_chunk().end());
    state.ResumeTiming();
    auto chunk = vorn::model::EncodedChunk::of(cipher.get(), std::move(plain));
    benchmark::DoNotOptimize(chunk.key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

// Times the whole read path, the hash check over the sealed bytes and then the decryption, the
// same two steps `limit_open` takes. Sealing and deriving the key happen once, before the loop.
void bench_open(benchmark::State& state) {
  const auto cipher = drive_cipher();
  const Bytes sealed = cipher->seal(plain_chunk());
  const auto key = vorn::model::ShardKey::for_stored_bytes(sealed);
  for (auto _ : state) {
    check(key.verifies(sealed));
    auto plain = cipher->open(sealed);
    check(plain.has_value());
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

void bench_hash(benchmark::State& state) {
  const Bytes& data = plain_chunk();
  for (auto _ : state) {
    auto key = vorn::model::ShardKey::for_stored_bytes(data);
    benchmark::DoNotOptimize(key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

void bench_stream(benchmark::State& state) {
  const auto cipher = drive_cipher();
  const std::span<const std::uint8_t> data(plain_chunk());
  for (auto _ : state) {
    // A new encoder for each round, because `finish` is called on an rvalue and uses it up. Its
    // construction is therefore part of the time.
    auto enc = vorn::model::StreamEncoder::make(vorn::model::FixedChunker::make(vorn::model::chunk_size_bytes));
    enc.with_cipher(cipher);
    for (std::size_t at = 0; at < data.size(); at += push_bytes) benchmark::DoNotOptimize(enc.push(data.subspan(at, push_bytes)));
    auto done = std::move(enc).finish();
    // The input is exactly one chunk long, and that chunk has to come out of `finish`; had a push
    // already handed it over, the count here would be 0 and the run would abort.
    check(done.has_value() && done->second.size() == 1);
    benchmark::DoNotOptimize(done->second[0].key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

// ---- The bare primitives ------------------------------------------------------------------------

const std::uint8_t bench_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t zero_nonce[12] = {};

// Fetched once and kept for the life of the process. Looking an algorithm up among the providers
// has a cost of its own, which would otherwise be paid on every call; `gcm` and the HMAC below do
// the same.
EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_CIPHER* gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// `out` must have room for the 32 bytes of a SHA-256 digest.
void bare_sha256(std::span<const std::uint8_t> data, std::uint8_t* out) {
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out, &len, sha256(), nullptr) == 1);
}

void bare_hmac(std::span<const std::uint8_t> data, std::uint8_t* out) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  // A length of 0 tells OpenSSL to measure the string itself, so `digest` must be null-terminated.
  // It is a local array because the parameter takes a non-const pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t len = 0;
  // The && chain keeps the order init, update, final and stops at the first step that fails.
  check(EVP_MAC_init(ctx, bench_key, 32, params) == 1 && EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
        EVP_MAC_final(ctx, out, &len, 32) == 1);
  EVP_MAC_CTX_free(ctx);
}

// AES-256-GCM from `in` to `out` (out of place, the fastest it can be), with 44 bytes of AAD.
bool bare_gcm(bool encrypt, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
              std::uint8_t* tag) {
  // `tag` is 16 bytes, written when encrypting and read when decrypting. Failures in the setup or
  // data steps abort; only the final step's result is returned, which on decryption says whether
  // the tag matched.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  check(EVP_CipherInit_ex2(ctx, gcm(), bench_key, zero_nonce, encrypt ? 1 : 0, nullptr) == 1);
  // A null output pointer marks this input as additional data: authenticated, not encrypted. GCM
  // needs all of it before the first byte of the message.
  check(EVP_CipherUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) == 1);
  check(EVP_CipherUpdate(ctx, out, &outl, in.data(), static_cast<int>(in.size())) == 1);
  // The expected tag must be in place before the final call, which compares it. When encrypting,
  // the tag exists only after that call, hence the opposite order below.
  if (!encrypt) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1);
  // GCM adds no padding, so the final call has no bytes to write here; it only needs a valid place
  // to point at.
  std::uint8_t rest[16];
  const bool ok = EVP_CipherFinal_ex(ctx, rest, &outl) == 1;
  if (encrypt) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void limit_seal(benchmark::State& state) {
  const Bytes& plain = plain_chunk();
  // The extra 60 bytes are 12 in front, 32 for the HMAC and 16 for the tag. The ciphertext starts
  // at 44, and for a chunk of 8388608 bytes the tag starts at 8388652.
  Bytes out(plain.size() + 60);
  for (auto _ : state) {
    // The order matters: the HMAC lies within the first 44 bytes, which the encryption
    // authenticates, and the digest covers the finished buffer, tag included.
    bare_hmac(plain, out.data() + 12);
    bare_gcm(true, std::span(out).first(44), plain, out.data() + 44, out.data() + 44 + plain.size());
    std::uint8_t digest[32];
    bare_sha256(out, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

// Decrypts into a buffer made once and kept warm, which DriveCipher::open, returning a new buffer
// each time (value-initialised, as std::vector is), cannot quite reach.
void limit_open(benchmark::State& state) {
  const Bytes& plain = plain_chunk();
  Bytes sealed(plain.size() + 60);
  // Here the first 44 bytes stay zero, as no HMAC is computed. Decryption passes the same bytes as
  // additional data, so the tag still matches.
  bare_gcm(true, std::span(sealed).first(44), plain, sealed.data() + 44, sealed.data() + 44 + plain.size());
  Bytes out(plain.size());
  for (auto _ : state) {
    std::uint8_t digest[32];
    // Only the cost of hashing counts here: the digest is compared with nothing, and DoNotOptimize
    // keeps the work from being removed.
    bare_sha256(sealed, digest);
    benchmark::DoNotOptimize(digest);
    check(bare_gcm(false, std::span(sealed).first(44), std::span(sealed).subspan(44, plain.size()), out.data(),
                   sealed.data() + 44 + plain.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

// The floor for `bench_hash`: the same plain chunk through a single digest call, without building
// a ShardKey.
void limit_sha256(benchmark::State& state) {
  const Bytes& data = plain_chunk();
  for (auto _ : state) {
    std::uint8_t digest[32];
    bare_sha256(data, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

// Only the side effect of the initialiser matters, which is why the variable may go unused. A case
// and its floor share a name apart from the "limit/" prefix; the stream case has no floor of its
// own and reads best beside the seal ones.
[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("seal/8MiB", bench_seal);
  benchmark::RegisterBenchmark("open/8MiB", bench_open);
  benchmark::RegisterBenchmark("hash/8MiB", bench_hash);
  benchmark::RegisterBenchmark("stream/8MiB", bench_stream);
  benchmark::RegisterBenchmark("limit/seal/8MiB", limit_seal);
  benchmark::RegisterBenchmark("limit/open/8MiB", limit_open);
  benchmark::RegisterBenchmark("limit/sha256/8MiB", limit_sha256);
  return true;
}();

}  // namespace
