// Signing a 1 MiB message (the MAC over head, sixteen zeros and the rest, streamed) beside the
// limit: one EVP_MAC call over the same bytes with the signature field already zero.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "proto/auth.h"

namespace {

using namespace vorn::smb_server;

constexpr std::size_t message_bytes = std::size_t{1} << 20;

// A fixed pattern keeps runs comparable: byte 1 is 38, and byte 10 is 317 cut to 61. Bytes 48 to
// 63, the signature field, are zeroed so that the limit's plain MAC covers the input sign() works
// on.
Bytes message() {
  Bytes m(message_bytes);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::fill(m.begin() + 48, m.begin() + 64, std::uint8_t{0});
  return m;
}

// Sixteen bytes is the key size AES-128 needs; HMAC takes a key of any length.
const Key16 key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void sign_bench(benchmark::State& state, SigningAlgo algo) {
  Bytes m = message();
  for (auto _ : state) {
    // m is not reset between passes; the MAC takes zeros in place of the signature field, so its
    // contents do not change the work.
    auto r = sign(m, key, algo);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(m.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

// sub_algorithm names the digest for HMAC and the cipher for CMAC.
void limit_bench(benchmark::State& state, const char* mac, const char* sub_algorithm) {
  const Bytes m = message();
  for (auto _ : state) {
    // Room for the longer result: HMAC-SHA256 gives 32 bytes, AES-CMAC 16.
    std::uint8_t out[32];
    std::size_t len = 0;
    auto* r = EVP_Q_mac(nullptr, mac, nullptr, sub_algorithm, nullptr,
                        key.data(), key.size(), m.data(), m.size(), out, sizeof out, &len);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void BM_sign_hmac(benchmark::State& s) { sign_bench(s, SigningAlgo::HmacSha256); }
void BM_sign_cmac(benchmark::State& s) { sign_bench(s, SigningAlgo::AesCmac); }
void BM_limit_hmac(benchmark::State& s) { limit_bench(s, "HMAC", "SHA256"); }
void BM_limit_cmac(benchmark::State& s) { limit_bench(s, "CMAC", "AES-128-CBC"); }

}  // namespace

BENCHMARK(BM_sign_hmac)->Name("sign/hmac_sha256/1MiB");
BENCHMARK(BM_sign_cmac)->Name("sign/cmac/1MiB");
BENCHMARK(BM_limit_hmac)->Name("limit/evp_mac/hmac_sha256/1MiB");
BENCHMARK(BM_limit_cmac)->Name("limit/evp_mac/cmac/1MiB");
