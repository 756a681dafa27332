// The tree at the size of a large drive: 1,000,000 nodes in folders of 100 to 1,000 entries,
// names of 8 to 40 bytes. Measured: memory per node (counter "bytes_per_node", all heap the tree
// holds divided by its nodes), lookups by id and by name (random over the whole tree, and within
// one folder), the rate of applying creates and renames, snapshot encoding, decoding and loading,
// and a deep copy.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorn/meta/tree.h"

namespace {

using vorn::meta::NodeId;
using vorn::meta::Tree;
using vorn::meta::WalRecord;

constexpr std::size_t node_target = 1'000'000;

std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

NodeId id_from(std::mt19937_64& rng) {
  NodeId id;
  const std::uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    id.uuid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
    id.uuid.bytes[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  id.uuid.bytes[6] = static_cast<std::uint8_t>((id.uuid.bytes[6] & 0x0f) | 0x40);
  id.uuid.bytes[8] = static_cast<std::uint8_t>((id.uuid.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string name_from(std::mt19937_64& rng) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._- ";
  const std::size_t len = 8 + rng() % 33;
  std::string s(len, 'x');
  for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

struct Placed {
  NodeId folder;
  std::string name;
  NodeId id;
};

// The records that build the drive: folders are filled breadth first, each with 100 to 1,000
// entries of which three are folders to be filled in turn.
struct Drive {
  std::vector<WalRecord> records;
  std::vector<NodeId> ids;
  std::vector<NodeId> folders;
  std::vector<Placed> sample;  // every 10th entry, for lookups by name
};

const Drive& drive() {
  static const Drive d = [] {
    Drive out;
    std::mt19937_64 rng(42);
    out.records.reserve(node_target);
    out.ids.reserve(node_target);
    std::vector<NodeId> queue = {NodeId::ROOT};
    std::size_t head = 0, made = 1;
    std::uint64_t at = 1;
    while (made < node_target) {
      const NodeId folder = queue[head++];
      out.folders.push_back(folder);
      const std::size_t entries = 100 + rng() % 901;
      for (std::size_t i = 0; i < entries && made < node_target; ++i, ++made) {
        const NodeId id = id_from(rng);
        std::string name = name_from(rng);
        if (out.ids.size() % 10 == 0) out.sample.push_back({folder, name, id});
        if (i < 3) {
          out.records.push_back(WalRecord{WalRecord::CreateFolder{id, folder, std::move(name), at++}});
          queue.push_back(id);
        } else {
          out.records.push_back(WalRecord{WalRecord::CreateFile{id, folder, std::move(name), at++}});
        }
        out.ids.push_back(id);
      }
    }
    std::shuffle(out.sample.begin(), out.sample.end(), rng);
    // A caller looking a name up has just read it (from a path, a request), so its bytes are in
    // cache. Copied in the order they are probed, the names lie one after another instead of
    // where the shuffle left them, and a lookup measures the tree's reads, not the sample's.
    std::vector<Placed> in_order(out.sample.begin(), out.sample.end());
    out.sample.swap(in_order);
    return out;
  }();
  return d;
}

Tree build(const Drive& d) {
  Tree t = Tree::make(0);
  for (const auto& r : d.records)
    if (auto ok = t.apply(r); !ok) std::abort();  // names are random; a clash would be a bug here
  return t;
}

Tree& big_tree() {
  static Tree t = build(drive());
  return t;
}

// Creates at the rate a full drive is built; the heap the finished tree holds, per node.
void BM_ApplyCreates(benchmark::State& state) {
  const Drive& d = drive();
  double per_node = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    Tree t = build(d);
    const std::size_t after = heap_in_use();
    per_node = static_cast<double>(after - before) / static_cast<double>(t.node_count());
    benchmark::DoNotOptimize(t.total_len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.records.size()));
  state.counters["bytes_per_node"] = per_node;
}
BENCHMARK(BM_ApplyCreates)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Get(benchmark::State& state) {
  const Tree& t = big_tree();
  const auto& ids = drive().ids;
  std::mt19937_64 rng(1);
  // The ids in the order they are asked for, so the bench's own reads stay sequential.
  std::vector<NodeId> order(1 << 20);
  for (auto& o : order) o = ids[rng() % ids.size()];
  std::size_t i = 0;
  for (auto _ : state) {
    auto n = t.get(order[i++ & (order.size() - 1)]);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Get);

// Random (folder, name) pairs across the whole tree: every probe misses the caches.
void BM_Lookup(benchmark::State& state) {
  const Tree& t = big_tree();
  const auto& sample = drive().sample;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = sample[i];
    if (++i == sample.size()) i = 0;  // not a division per lookup, which the limit does not pay
    auto r = t.lookup(p.folder, p.name);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Lookup);

// Names of one folder, over and over: what resolving paths in a busy folder costs.
void BM_LookupOneFolder(benchmark::State& state) {
  const Tree& t = big_tree();
  const NodeId folder = drive().folders[5];
  std::vector<std::string> names;
  const auto listing = t.readdir(folder);
  for (const auto& e : *listing) names.emplace_back(e.name);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = t.lookup(folder, names[i++ % names.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupOneFolder);

void BM_MayHoldIgnoringCase(benchmark::State& state) {
  const Tree& t = big_tree();
  const auto& sample = drive().sample;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = sample[i++ % sample.size()];
    benchmark::DoNotOptimize(t.may_hold_ignoring_case(p.folder, p.name));
  }
}
BENCHMARK(BM_MayHoldIgnoringCase);

void BM_Readdir(benchmark::State& state) {
  const Tree& t = big_tree();
  const auto& folders = drive().folders;
  std::size_t i = 0, entries = 0;
  for (auto _ : state) {
    auto r = t.readdir(folders[i++ % folders.size()]);
    entries += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries));
}
BENCHMARK(BM_Readdir);

void BM_PathOf(benchmark::State& state) {
  const Tree& t = big_tree();
  const auto& ids = drive().ids;
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = t.path_of(ids[(i++ * 7919) % ids.size()]);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PathOf);

// Renames of random entries, half into another folder, each to a new name.
void BM_ApplyRenames(benchmark::State& state) {
  Tree& t = big_tree();
  const Drive& d = drive();
  std::mt19937_64 rng(9);
  std::vector<WalRecord> renames;
  renames.reserve(1 << 16);
  for (std::size_t i = 0; i < renames.capacity(); ++i) {
    const auto& p = d.sample[i % d.sample.size()];
    const NodeId into = rng() % 2 ? p.folder : d.folders[rng() % d.folders.size()];
    renames.push_back(WalRecord{WalRecord::Rename{p.id, into, "renamed-" + std::to_string(i) + name_from(rng), 9}});
  }
  std::size_t i = 0, refused = 0;
  for (auto _ : state) {
    if (i == renames.size()) {
      state.PauseTiming();  // every record once: later rounds would find their names taken
      i = 0;
      for (auto& r : renames) std::get<WalRecord::Rename>(r.v).new_name += "+";
      state.ResumeTiming();
    }
    if (!t.apply(renames[i++])) ++refused;  // a folder moved below itself is refused: still measured
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_ApplyRenames);

const std::vector<std::uint8_t>& snapshot_bytes() {
  static const std::vector<std::uint8_t> bytes = big_tree().encode_snapshot();
  return bytes;
}

void BM_SnapshotEncode(benchmark::State& state) {
  const Tree& t = big_tree();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto b = t.encode_snapshot();
    bytes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SnapshotCopy(benchmark::State& state) {
  const Tree& t = big_tree();
  for (auto _ : state) {
    auto s = t.snapshot();
    benchmark::DoNotOptimize(s.nodes.data());
  }
}
BENCHMARK(BM_SnapshotCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SnapshotDecode(benchmark::State& state) {
  const auto& bytes = snapshot_bytes();
  for (auto _ : state) {
    auto s = vorn::meta::decode_snapshot(bytes);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->nodes.data());
  }
}
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

// Loading alone: nodes already decoded, indexes built and every invariant checked.
void BM_FromSnapshot(benchmark::State& state) {
  const auto decoded = *vorn::meta::decode_snapshot(snapshot_bytes());
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = decoded;
    state.ResumeTiming();
    auto t = Tree::from_snapshot(std::move(copy));
    if (!t) std::abort();
    benchmark::DoNotOptimize(t->node_count());
    state.PauseTiming();
    { auto gone = std::move(*t); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// What opening a store costs: bytes to a checked tree; and the heap a loaded tree holds.
void BM_DecodeAndLoad(benchmark::State& state) {
  const auto& bytes = snapshot_bytes();
  double per_node = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto s = vorn::meta::decode_snapshot(bytes);
    auto t = Tree::from_snapshot(std::move(*s));
    if (!t) std::abort();
    per_node = static_cast<double>(heap_in_use() - before) / static_cast<double>(t->node_count());
    benchmark::DoNotOptimize(t->node_count());
  }
  state.counters["bytes_per_node"] = per_node;
}
BENCHMARK(BM_DecodeAndLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeepCopy(benchmark::State& state) {
  const Tree& t = big_tree();
  for (auto _ : state) {
    Tree copy = t;
    benchmark::DoNotOptimize(copy.node_count());
  }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor under every lookup that misses the caches: one dependent read at a random place in
// a buffer of about the tree's size (512 MiB), as a pointer chase.
void BM_LimitRandomRead(benchmark::State& state) {
  static const std::vector<std::uint32_t> next = [] {
    std::vector<std::uint32_t> order(std::size_t{1} << 27);
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin() + 1, order.end(), std::mt19937_64(5));
    std::vector<std::uint32_t> out(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[order[i]] = order[(i + 1) % order.size()];
    return out;
  }();
  std::uint32_t at = 0;
  for (auto _ : state) {
    at = next[at];
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_LimitRandomRead)->Name("limit/random_read_512MiB");

}  // namespace
