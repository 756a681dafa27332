// Manifests arrive from disk and from peers: any bytes must read, validate and plan without a
// crash, and whatever reads must write back to bytes that read as the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/model/manifest.h"
#include "vorn/model/plan.h"

using namespace vorn;

static void exercise(const model::Manifest& m, std::span<const std::uint8_t> data) {
  (void)m.validate();
  std::uint64_t a = data.size() > 1 ? data[0] : 0, b = data.size() > 2 ? data[1] * 97u : 0;
  (void)model::plan_read(m, a, b);
  (void)model::plan_read(m, 0, m.len);
  (void)m.chunk_index_at(b);
  auto back = codec::from_cbor<model::Manifest>(codec::to_cbor(m));
  if (!back || !(*back == m)) std::abort();
  auto json = codec::from_json<model::Manifest>(codec::to_json(m));
  if (!json || !(*json == m)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto m = codec::from_cbor<model::Manifest>(in)) exercise(*m, in);
  if (auto m = codec::from_cbor_buffered<model::Manifest>(in)) exercise(*m, in);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = codec::from_json<model::Manifest>(text)) exercise(*m, in);
  return 0;
}
