// Snapshots of the tree, their CBOR form, and loading a tree from one with its structural checks.
#include <algorithm>
#include <iterator>
#include <optional>

#include "tree_store.h"

#include "vorn/base/try.h"

namespace vorn::meta {

using tree_detail::Dir;
using tree_detail::folder_bit;
using tree_detail::no_index;
using tree_detail::Ref;
using tree_detail::Slab;
using tree_detail::slot_mask;

namespace {

// Live slots in ascending order of their nodes' ids.
std::vector<std::uint32_t> slots_by_id(const Slab& slab) {
  std::vector<std::pair<NodeId, std::uint32_t>> keyed;
  keyed.reserve(slab.live_count());
  for (std::uint32_t s = 0; s < slab.end(); ++s)
    if (slab.live(s)) keyed.emplace_back(slab[s].id, s);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

constexpr std::string_view nodes_key = "nodes";

}  // namespace

namespace {
void prefetch_node(const Node& n) {
  const char* p = reinterpret_cast<const char*>(&n);
  for (std::size_t off = 0; off < sizeof(Node); off += 64) __builtin_prefetch(p + off);
}
}  // namespace

Snapshot Tree::snapshot() const {
  Snapshot out;
  const auto order = slots_by_id(store_->slab);
  out.nodes.reserve(order.size());
  constexpr std::size_t ahead = 8;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + ahead < order.size()) prefetch_node(store_->slab[order[k + ahead]]);
    if (k + ahead / 2 < order.size()) __builtin_prefetch(store_->slab[order[k + ahead / 2]].name.data());
    out.nodes.push_back(store_->slab[order[k]]);
  }
  return out;
}

namespace {

// A little more than a node's encoded size, so the output buffer is allocated about once.
std::size_t encoded_size_guess(const Node& n) {
  std::size_t bytes = 96 + n.name.size();
  if (const auto* link = std::get_if<NodeKind::Symlink>(&n.kind.v)) bytes += link->target.size();
  if (n.content()) bytes += 224 + 40 * n.content()->version.manifest.chunk_list().size();
  for (const auto& [name, value] : n.xattrs) bytes += 4 + name.size() + 2 * value.size();
  for (const auto& b : n.branches) bytes += 320 + 40 * b.version.manifest.chunk_list().size();
  return bytes;
}
}  // namespace

std::vector<std::uint8_t> Tree::encode_snapshot() const {
  std::vector<std::uint8_t> out;
  std::size_t guess = 16;
  for (std::uint32_t s = 0; s < store_->slab.end(); ++s)
    if (store_->slab.live(s)) guess += encoded_size_guess(store_->slab[s]);
  out.reserve(guess);
  codec::CborWriter w(out);
  const auto order = slots_by_id(store_->slab);
  w.map(1);
  w.text(nodes_key);
  w.array(order.size());
  // In id order the nodes are scattered over memory; fetching a few ahead overlaps the misses.
  constexpr std::size_t ahead = 8;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + ahead < order.size()) prefetch_node(store_->slab[order[k + ahead]]);
    if (k + ahead / 2 < order.size()) __builtin_prefetch(store_->slab[order[k + ahead / 2]].name.data());
    codec::Codec<Node>::write(w, store_->slab[order[k]]);
  }
  return out;
}

std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot) { return codec::to_cbor(snapshot); }

namespace {

// The snapshot node by node: each node is parsed onto one small tape that serves the next one
// too, instead of the whole snapshot onto one tape of some thirty items a node (hundreds of MB
// for a large drive), written once, read once, and held beside the nodes it is read into. Only
// the form the writer produces goes this way: a map of the one key "nodes" holding an array of
// definite length. Any other form, and any node that does not read, leaves it to the reader of
// the whole document, whose answer (and refusal) it therefore keeps exactly.
std::optional<Snapshot> decode_by_node(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t head[] = {0xa1, 0x65, 'n', 'o', 'd', 'e', 's'};
  if (bytes.size() <= sizeof head || !std::equal(std::begin(head), std::end(head), bytes.begin())) return std::nullopt;
  std::size_t pos = sizeof head;
  const std::uint8_t first = bytes[pos++];
  if (first >> 5 != 4) return std::nullopt;
  std::uint64_t count = first & 0x1f;
  if (count >= 24) {
    if (count > 27) return std::nullopt;
    const std::size_t n = std::size_t{1} << (count - 24);
    if (bytes.size() - pos < n) return std::nullopt;
    count = 0;
    for (std::size_t i = 0; i < n; ++i) count = (count << 8) | bytes[pos++];
  }
  // Every node takes a byte at least; room is made only for as many as the bytes could hold in
  // their smallest form, so a count from damaged bytes cannot claim memory.
  if (count > bytes.size() - pos) return std::nullopt;
  constexpr std::size_t smallest_node = 24;
  std::vector<Node> nodes;
  nodes.reserve(std::min<std::size_t>(count, (bytes.size() - pos) / smallest_node + 1));
  // The list becomes the loaded tree's slab, which lookups read at random.
  if (nodes.capacity() * sizeof(Node) >= (std::size_t{4} << 20))
    tree_detail::advise_huge_pages(nodes.data(), nodes.capacity() * sizeof(Node));
  // A node sits two levels down in the whole document, which the depth limit counts.
  codec::CborLimits limits;
  limits.max_depth -= 2;
  codec::Tape tape;
  const codec::Ctx ctx{codec::Format::Cbor, false};
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    if (!codec::parse_cbor(bytes.subspan(pos), tape, limits)) return std::nullopt;
    auto node = codec::Codec<Node>::read(tape.root(), ctx);
    if (!node) return std::nullopt;
    nodes.push_back(std::move(*node));
    pos += tape.consumed();
  }
  return Snapshot{std::move(nodes)};
}

}  // namespace

codec::Result<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes) {
  if (auto quick = decode_by_node(bytes)) return std::move(*quick);
  return codec::from_cbor<Snapshot>(bytes);
}

// ---- Loading ----

namespace {

// Sorts by a key of `digits` 16-bit digits, least significant first (`digit(x, 0)` is the
// lowest). Stable, so equal keys keep their order; passes where every key has the same digit are
// skipped.
template <class T, class Digit>
void radix_sort(std::vector<T>& v, int digits, Digit digit) {
  std::vector<T> tmp(v.size());
  std::vector<std::size_t> count(65536 + 1);
  for (int d = 0; d < digits; ++d) {
    std::fill(count.begin(), count.end(), 0);
    for (const T& x : v) ++count[std::size_t{digit(x, d)} + 1];
    if (std::any_of(count.begin(), count.end(), [&](std::size_t c) { return c == v.size(); })) continue;
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (const T& x : v) tmp[count[digit(x, d)]++] = x;
    v.swap(tmp);
  }
}

std::uint16_t digit_of(std::uint64_t key, int d) { return static_cast<std::uint16_t>(key >> (16 * d)); }

// References in the order the set will place them (by hash); refs given in slot order stay in
// slot order among equal hashes.
template <class R>
void sort_for_insert(std::vector<R>& refs) {
  radix_sort(refs, 2, [](const R& r, int d) { return digit_of(r.hash, d); });
}

// The first eight bytes of a name, big-endian, for sorting without touching the name.
std::uint64_t name_prefix(std::string_view name) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i)
    p = (p << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return p;
}

}  // namespace

TreeResult<Tree> Tree::from_snapshot(Snapshot snapshot) {
  const std::size_t n = snapshot.nodes.size();
  if (std::none_of(snapshot.nodes.begin(), snapshot.nodes.end(), [](const Node& x) { return x.id == NodeId::ROOT; }))
    return std::unexpected(TreeError{TreeError::NotFound{NodeId::ROOT}});

  // The nodes stay where the decoder put them: slot i is the snapshot's node i.
  auto store = std::make_unique<Store>();
  Store& st = *store;
  st.slab.adopt(std::move(snapshot.nodes));
  const Slab& slab = st.slab;

  // One pass over the nodes gathers everything the indexes are built from, so the steps below
  // work on small arrays instead of walking the nodes again.
  // Children are keyed by folder and the first eight bytes of their names, for ordering them
  // without touching a node; the folder is filled in once parents are known.
  struct Keyed {
    std::uint32_t parent;
    std::uint32_t slot;  // with `folder_bit` for a child folder
    std::uint64_t prefix;
  };
  std::vector<Ref> id_refs(n);
  struct NameRef {
    std::uint32_t slot;
    std::uint32_t hash;
    tree_detail::TextHint hint;
  };
  std::vector<NameRef> name_refs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fold_keys;  // mixed key, key
  std::vector<Keyed> keyed;
  name_refs.reserve(n);
  fold_keys.reserve(n);
  keyed.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& c = slab[i];
    const std::uint32_t kind_bit = c.kind.is_folder() ? folder_bit : 0;
    id_refs[i] = Ref{i | kind_bit, tree_detail::id_hash32(c.id)};
    st.total_len += c.len();
    if (!c.parent) continue;
    keyed.push_back(Keyed{no_index, i | kind_bit, name_prefix(c.name)});
    name_refs.push_back(NameRef{i, tree_detail::name_hash32(*c.parent, c.name),
                                tree_detail::TextHint{reinterpret_cast<std::uintptr_t>(c.name.data())}});
    const std::uint64_t key = tree_detail::fold_key(*c.parent, folded(c.name));
    fold_keys.emplace_back(tree_detail::fold_mix(key), key);
  }

  // Every id once. The references go in in table order, which keeps the inserts in cache; an
  // id given twice is reported at its second place in snapshot order, the earliest such place.
  sort_for_insert(id_refs);
  {
    std::uint32_t twice_at = no_index;
    for (std::size_t k = 0; k < n;) {
      std::size_t end = k + 1;
      while (end < n && id_refs[end].hash == id_refs[k].hash) ++end;
      for (std::size_t a = k + 1; a < end; ++a)
        for (std::size_t b = k; b < a; ++b)
          if (slab[id_refs[a].slot & slot_mask].id == slab[id_refs[b].slot & slot_mask].id) {
            twice_at = std::min(twice_at, id_refs[a].slot & slot_mask);
            break;
          }
      k = end;
    }
    if (twice_at != no_index) return std::unexpected(TreeError{TreeError::DuplicateId{slab[twice_at].id}});
  }
  st.ids.reserve(n);
  for (const Ref& r : id_refs) st.ids.insert(r.hash, r.slot);
  id_refs = {};

  // Every parent is among the nodes; noted with its folder bit for what follows.
  std::vector<std::uint32_t> parent_of(n, no_index);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& node = slab[i];
    if (!node.parent) continue;
    const std::uint32_t p = st.find(*node.parent);
    if (p == no_index) return std::unexpected(TreeError{TreeError::NotFound{*node.parent}});
    parent_of[i] = p;
  }

  // The root is a folder with neither parent nor name.
  const std::uint32_t root_found = st.find(NodeId::ROOT);
  const Node& root = slab[root_found & slot_mask];
  if (!(root_found & folder_bit)) return std::unexpected(TreeError{TreeError::NotAFolder{NodeId::ROOT}});
  if (root.parent || !root.name.empty()) return std::unexpected(TreeError{TreeError::IsRoot{}});

  // Parents are folders, and only the root has none.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (parent_of[i] == no_index) {
      if (i != (root_found & slot_mask)) return std::unexpected(TreeError{TreeError::DuplicateId{NodeId::ROOT}});
      continue;
    }
    if (!(parent_of[i] & folder_bit)) return std::unexpected(TreeError{TreeError::NotAFolder{*slab[i].parent}});
    parent_of[i] &= slot_mask;
  }

  // Every chain of parents reaches the root: walk each once, marking what is known to.
  {
    enum : std::uint8_t { unknown, on_path, reaches_root };
    std::vector<std::uint8_t> state(n, unknown);
    state[root_found & slot_mask] = reaches_root;
    std::vector<std::uint32_t> path;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t cur = i;
      path.clear();
      while (state[cur] == unknown) {
        state[cur] = on_path;
        path.push_back(cur);
        cur = parent_of[cur];
      }
      if (state[cur] == on_path) {
        const Node& on_cycle = slab[cur];
        return std::unexpected(TreeError{TreeError::WouldCreateCycle{on_cycle.id, *on_cycle.parent}});
      }
      for (std::uint32_t s : path) state[s] = reaches_root;
    }
  }

  // Children grouped by folder in name order: by folder and prefix first, then runs that share
  // both by the whole name. Two equal names under one folder are refused.
  for (Keyed& k : keyed) k.parent = parent_of[k.slot & slot_mask];
  parent_of = {};
  radix_sort(keyed, 6, [](const Keyed& k, int d) {
    return d < 4 ? digit_of(k.prefix, d) : digit_of(k.parent, d - 4);
  });
  auto name_at = [&](const Keyed& k) -> const std::string& { return slab[k.slot & slot_mask].name; };
  for (std::size_t k = 0; k < keyed.size();) {
    std::size_t end = k + 1;
    while (end < keyed.size() && keyed[end].parent == keyed[k].parent && keyed[end].prefix == keyed[k].prefix) ++end;
    if (end - k > 1) {
      const auto first = keyed.begin() + static_cast<std::ptrdiff_t>(k);
      const auto last = keyed.begin() + static_cast<std::ptrdiff_t>(end);
      std::sort(first, last, [&](const Keyed& a, const Keyed& b) { return name_at(a) < name_at(b); });
      for (auto it = first + 1; it != last; ++it)
        if (name_at(*it) == name_at(*(it - 1))) {
          const Node& twin = slab[it->slot & slot_mask];
          return std::unexpected(TreeError{TreeError::NameTaken{*twin.parent, twin.name}});
        }
    }
    k = end;
  }

  // The indexes, from nodes now known to be sound; the hashed ones in table order.
  sort_for_insert(name_refs);
  st.names.reserve(name_refs.size());
  for (const NameRef& r : name_refs) st.names.insert(r.hash, r.slot, r.hint);
  name_refs = {};
  radix_sort(fold_keys, 4, [](const auto& f, int d) { return digit_of(f.first, d); });
  st.folds.reserve(fold_keys.size());
  for (std::size_t k = 0; k < fold_keys.size();) {
    // Equal keys sit next to each other unless a different key shares their mixed value, which
    // the count lookup below takes care of.
    std::size_t end = k + 1;
    while (end < fold_keys.size() && fold_keys[end].second == fold_keys[k].second) ++end;
    st.folds.add(fold_keys[k].second, static_cast<std::uint32_t>(end - k));
    k = end;
  }
  fold_keys = {};
  constexpr std::size_t fill = Dir::max_block / 2;
  for (std::size_t k = 0; k < keyed.size();) {
    const std::uint32_t parent = keyed[k].parent;
    std::size_t end = k;
    while (end < keyed.size() && keyed[end].parent == parent) ++end;
    Dir& d = st.dir_for(parent);
    d.count = static_cast<std::uint32_t>(end - k);
    d.blocks.reserve((end - k + fill - 1) / fill);
    for (std::size_t b = k; b < end; b += fill) {
      const std::size_t e = std::min(end, b + fill);
      auto& block = d.blocks.emplace_back();
      block.reserve(e - b);
      for (std::size_t j = b; j < e; ++j) {
        block.push_back(keyed[j].slot & slot_mask);
        if (keyed[j].slot & folder_bit) ++d.subdirs;
      }
    }
    k = end;
  }
  return Tree(std::move(store));
}

}  // namespace vorn::meta

namespace vorn::codec {

void Codec<meta::Snapshot>::write(CborWriter& w, const meta::Snapshot& s) {
  w.map(1);
  w.text(meta::nodes_key);
  w.array(s.nodes.size());
  for (const auto& n : s.nodes) Codec<meta::Node>::write(w, n);
}

Result<meta::Snapshot> Codec<meta::Snapshot>::read(Val v, Ctx ctx) {
  static constexpr std::string_view names[] = {meta::nodes_key};
  Val m = skip_tags(v, ctx);
  if (m.kind() != Kind::Map) return std::unexpected(invalid_type(m, ctx, "map"));
  std::optional<std::vector<meta::Node>> nodes;
  Val k = m.first();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    Val value = k.after();
    Val next = value.after();
    VORN_TRY(auto idx, field_index(k, ctx, names, 1));
    if (idx == 0) {
      if (nodes) return std::unexpected(duplicate_field(meta::nodes_key).at(k));
      Val a = skip_tags(value, ctx);
      VORN_TRY(expect_array(a, ctx, "array"));
      std::vector<meta::Node> out;
      out.reserve(a.size());
      // The list becomes the loaded tree's slab, which lookups read at random.
      if (out.capacity() * sizeof(meta::Node) >= (std::size_t{4} << 20))
        meta::tree_detail::advise_huge_pages(out.data(), out.capacity() * sizeof(meta::Node));
      Val e = a.first();
      for (std::uint32_t j = 0; j < a.size(); ++j, e = e.after()) {
        VORN_TRY(auto node, Codec<meta::Node>::read(e, ctx));
        out.push_back(std::move(node));
      }
      nodes = std::move(out);
    }
    k = next;
  }
  if (!nodes) return std::unexpected(missing_field(meta::nodes_key).at(m));
  return meta::Snapshot{std::move(*nodes)};
}

}  // namespace vorn::codec
