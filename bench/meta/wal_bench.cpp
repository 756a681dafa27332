// Log rows: encode and decode rates for each record kind and for a set-content row with a
// 128-chunk manifest, beside nlohmann-json's own CBOR encoding and decoding of the same rows.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "vorn/meta/wal.h"

namespace {

using namespace vorn;
using meta::WalRecord;

// Builds a version whose manifest holds `chunks` full-size references laid end to end: with 128
// the last one starts at 127 * chunk_size_bytes. Hashes are made up by formula, as no chunk data
// is behind them.
meta::FileVersion version_with(std::size_t chunks) {
  std::vector<model::ChunkRef> refs;
  for (std::size_t i = 0; i < chunks; ++i) {
    model::ContentHash h;
    // The cast keeps the low eight bits, so chunk 1 gets bytes 7 to 38 and chunk 127 begins with
    // 889 mod 256 = 121. The first byte differs between any two chunks below 256, so the 128
    // hashes of the large manifest are distinct.
    for (std::size_t b = 0; b < 32; ++b) h.bytes[b] = static_cast<std::uint8_t>(i * 7 + b);
    refs.push_back({i * model::chunk_size_bytes, model::chunk_size_bytes, h});
  }
  auto m = model::Manifest::make(model::chunk_size_bytes, std::move(refs));
  return {meta::VersionId::make(), *m, model::TxnKey::make(), 1700000000000};
}

// Each string becomes the last part of the benchmark names, so it has to be unique within the
// list. The two set-content entries show how the cost grows with the manifest, from 1 chunk to
// 128.
std::vector<std::pair<std::string, WalRecord>> sample_records() {
  const auto id = meta::NodeId::make();
  const auto parent = meta::NodeId::make();
  const auto small = version_with(1);
  constexpr std::uint64_t at = 1700000000000;
  using R = WalRecord;
  return {
      {"create-folder", {R::CreateFolder{id, parent, "Quarterly reports", at}}},
      {"create-file", {R::CreateFile{id, parent, "notes.txt", at}}},
      {"restore", {R::Restore{id, parent, "notes.txt", small, model::WriteState::ContentDurable, at, {{"user.tag", {1, 2, 3}}}}}},
      {"create-symlink", {R::CreateSymlink{id, parent, "link", "../target/file", at}}},
      {"set-content", {R::SetContent{id, small, model::WriteState::RecordDurable, at, meta::Base::version(small.id)}}},
      {"branch", {R::Branch{id, small, model::WriteState::RecordDurable, meta::Base::unknown(), meta::DeviceId::make(), "Laptop", at}}},
      {"drop-branch", {R::DropBranch{id, small.id, at}}},
      {"set-content-state", {R::SetContentState{id, small.id, model::WriteState::ContentDurable, at}}},
      {"rename", {R::Rename{id, parent, "renamed.txt", at}}},
      {"unlink", {R::Unlink{id, at}}},
      {"set-xattr", {R::SetXattr{id, "com.apple.FinderInfo", std::vector<std::uint8_t>(32, 7), at}}},
      {"set-times", {R::SetTimes{id, at, std::nullopt, at}}},
      {"set-mode", {R::SetMode{id, 0644, at}}},
      {"set-content-128", {R::SetContent{id, version_with(128), model::WriteState::RecordDurable, at, meta::Base::unknown()}}},
  };
}

// Wraps the record in a Remote entry, the same envelope `encode` times, so both directions and the
// nlohmann reference work on rows of one shape.
std::vector<std::uint8_t> row_of(const WalRecord& r) {
  return meta::wal::encode({meta::wal::Entry::Remote{42, meta::DeviceId::make(), 7, r}});
}

void encode(benchmark::State& state, WalRecord record) {
  // The entry is built once, outside the loop, so the timing covers encoding alone.
  meta::wal::Entry e{meta::wal::Entry::Remote{42, meta::DeviceId::make(), 7, std::move(record)}};
  for (auto _ : state) {
    auto row = meta::wal::encode(e);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["row_bytes"] = static_cast<double>(meta::wal::encode(e).size());
}

void decode(benchmark::State& state, WalRecord record) {
  auto row = row_of(record);
  for (auto _ : state) {
    auto e = meta::wal::decode(row);
    if (!e) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The reference: the same row as nlohmann-json's CBOR sees it.
void nlohmann_encode(benchmark::State& state, WalRecord record) {
  // Parsed once before the loop. What is timed starts from a generic JSON value, where `encode`
  // starts from a typed entry.
  auto j = nlohmann::json::from_cbor(row_of(record));
  for (auto _ : state) {
    auto bytes = nlohmann::json::to_cbor(j);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void nlohmann_decode(benchmark::State& state, WalRecord record) {
  auto row = row_of(record);
  for (auto _ : state) {
    // The result is a generic value tree. Nothing here turns it into a WalRecord, which `decode`
    // above does as part of its time.
    auto j = nlohmann::json::from_cbor(row);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Runs during static initialisation, so the cases are registered before main starts. Each of the
// 14 records gives four benchmarks, 56 in all, and each benchmark keeps its own copy of its record
// after the list is gone.
const bool registered = [] {
  for (auto& [name, record] : sample_records()) {
    benchmark::RegisterBenchmark(("wal/encode/" + name).c_str(), encode, record);
    benchmark::RegisterBenchmark(("wal/decode/" + name).c_str(), decode, record);
    benchmark::RegisterBenchmark(("nlohmann/encode/" + name).c_str(), nlohmann_encode, record);
    benchmark::RegisterBenchmark(("nlohmann/decode/" + name).c_str(), nlohmann_decode, record);
  }
  return true;
}();

}  // namespace
