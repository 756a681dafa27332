// The tree: lookups and indexes, snapshots and loading (damaged snapshots included), refusal
// texts, the check's rules and their order, applying records, the change test, and a random walk
// that compares the live indexes with what the nodes say after every step.
#include "vorn/meta/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::hex;
using testing::unhex;
using R = WalRecord;

// ---- Helpers -----------------------------------------------------------------------------------

using testing::dev;
using testing::nid;
using testing::vid;

// Versions built here differ only in id and length; hash, transaction and time are fixed, so equal
// arguments give equal versions. A length of 0 gives a manifest without chunks, and any other
// length becomes one chunk starting at 0. The result of Manifest::make is used unchecked, so len
// must be one that it accepts for a single chunk.
FileVersion version(VersionId id, std::uint64_t len) {
  model::ContentHash h;
  h.bytes.fill(0x5a);
  FileVersion v;
  v.id = id;
  std::vector<model::ChunkRef> chunks;
  if (len > 0) chunks.push_back(model::ChunkRef{0, static_cast<std::uint32_t>(len), h});
  v.manifest = *model::Manifest::make(8388608, std::move(chunks));
  v.txn = model::TxnKey{*codec::Uuid::parse("99999999-8888-4777-8666-555555555555")};
  v.committed_ms = 3;
  return v;
}

// A manifest that declares 5 bytes and lists no chunk.
FileVersion bad_version(VersionId id) {
  FileVersion v = version(id, 0);
  // Set after Manifest::make has done its work, so the mismatch first comes to light when the tree
  // checks the record.
  v.manifest.len = 5;
  return v;
}
// The reason is taken from validate() itself, so the expected refusals follow its wording. The id
// plays no part, as only the manifest is validated.
std::string bad_manifest_text() { return bad_version(vid(0)).manifest.validate().error().text(); }

R rec(R::Op op) { return R{std::move(op)}; }
// Each builder has its own default time: 10 for creates, 20 for content, 30 for branches, 40 for
// renames, 50 for unlinks and 60 for attributes. Expectations further down rest on them, such as
// a.txt being created at 10 and modified at 20, so changing a default breaks tests far from here.
R folder(NodeId id, NodeId parent, std::string name, std::uint64_t at = 10) {
  return rec(R::CreateFolder{id, parent, std::move(name), at});
}
R file(NodeId id, NodeId parent, std::string name, std::uint64_t at = 10) {
  return rec(R::CreateFile{id, parent, std::move(name), at});
}
R symlink(NodeId id, NodeId parent, std::string name, std::string target, std::uint64_t at = 10) {
  return rec(R::CreateSymlink{id, parent, std::move(name), std::move(target), at});
}
// The default base, unknown, passes whatever the file holds, so a test that is not about stale
// bases need not name the current version.
R set_content(NodeId f, FileVersion v, Base base = Base::unknown(), std::uint64_t at = 20) {
  return rec(R::SetContent{f, std::move(v), model::WriteState::RecordDurable, at, base});
}
R branch(NodeId f, FileVersion v, DeviceId d, Base base = Base::unknown(), std::uint64_t at = 30) {
  return rec(R::Branch{f, std::move(v), model::WriteState::RecordDurable, base, d, std::nullopt, at});
}
R rename(NodeId id, NodeId parent, std::string name, std::uint64_t at = 40) {
  return rec(R::Rename{id, parent, std::move(name), at});
}
R unlink(NodeId id, std::uint64_t at = 50) { return rec(R::Unlink{id, at}); }
// No value means that the attribute is removed. An empty vector is a value, and sets an attribute
// of zero bytes.
R set_xattr(NodeId id, std::string name, std::optional<std::vector<std::uint8_t>> value) {
  return rec(R::SetXattr{id, std::move(name), std::move(value), 60});
}

// Turns success and refusal into one string, so a table can hold "ok" beside the text of an
// expected error.
std::string outcome(const TreeResult<void>& r) { return r ? std::string("ok") : r.error().text(); }

// For records that have to be accepted. A failed ASSERT returns from this helper only, so the
// calling test is marked as failed but runs on.
void must(Tree& t, const R& r) {
  auto ok = t.apply(r);
  ASSERT_TRUE(ok) << ok.error().text();
}

// The folder must exist and be a folder, since the listing is used without a test. The names are
// copied out, so the result stays usable after the tree changes.
std::vector<std::string> names_in(const Tree& t, NodeId folder) {
  std::vector<std::string> out;
  const auto listing = t.readdir(folder);
  for (const auto& e : *listing) out.emplace_back(e.name);
  return out;
}

// root
// ├── a.txt   nid(2), file with content vid(1) of 10 bytes
// ├── docs    nid(1), folder
// │   └── sub nid(4), folder
// ├── empty   nid(5), folder
// └── ln      nid(3), symlink to "target"
Tree sample() {
  // Numbers the tests below derive from this tree: six nodes with the root, a total length of 16
  // (10 bytes of content and the 6 of "target"), two child folders in the root and one in docs.
  // The root's time of 100 is later than any record applied here.
  Tree t = Tree::make(100);
  must(t, folder(nid(1), NodeId::ROOT, "docs"));
  must(t, file(nid(2), NodeId::ROOT, "a.txt"));
  must(t, set_content(nid(2), version(vid(1), 10)));
  must(t, symlink(nid(3), NodeId::ROOT, "ln", "target"));
  must(t, folder(nid(4), nid(1), "sub"));
  must(t, folder(nid(5), NodeId::ROOT, "empty"));
  return t;
}

// ---- A new tree --------------------------------------------------------------------------------

constexpr std::string_view root_node_hex =
    "a6 626964 50 00000000000000000000000000000000 66706172656e74 f6 646e616d65 60"
    " 646b696e64 a1 646b696e64 66666f6c646572 6a637265617465645f6d73 00 6b6d6f6469666965645f6d73 00";

TEST(Tree, NewTreeHoldsOnlyTheRoot) {
  Tree t = Tree::make(0);
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_EQ(t.nodes().size(), 1u);
  EXPECT_EQ(*t.path_of(NodeId::ROOT), "/");
  EXPECT_TRUE(t.readdir(NodeId::ROOT)->empty());
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 0u);
  EXPECT_EQ(t.total_len(), 0u);
  // The root's own empty name is not filed as a child of anything, so asking for it finds nothing.
  EXPECT_FALSE(t.may_hold_ignoring_case(NodeId::ROOT, ""));
  const Node& root = **t.get(NodeId::ROOT);
  EXPECT_TRUE(root.kind.is_folder());
  EXPECT_FALSE(root.parent);
  EXPECT_EQ(root.name, "");
  // The argument of make becomes the root's modified time.
  EXPECT_EQ(Tree::make(7).get(NodeId::ROOT).value()->modified_ms, 7u);
  EXPECT_EQ(t.audit(), std::nullopt);
}

TEST(Tree, NewTreeSnapshotBytes) {
  Tree t = Tree::make(0);
  // Both literals go through unhex and hex, so the blanks that group their bytes are gone before
  // the comparison.
  const std::string expected = hex(unhex("a1 656e6f646573 81")) + hex(unhex(root_node_hex));
  EXPECT_EQ(hex(t.encode_snapshot()), expected);
  // One encoder works from the tree and the other from a snapshot of it; they must write the same
  // bytes.
  EXPECT_EQ(hex(encode_snapshot(t.snapshot())), expected);
  // Guards the literal itself, so a slip in editing it shows here and not as a puzzling difference
  // in the encoder.
  EXPECT_EQ(unhex(root_node_hex).size(), 78u);
}

TEST(Tree, FoldedValues) {
  // Pins the function to one result. The comparisons below would pass with any other hash that
  // folds ASCII letters.
  EXPECT_EQ(folded(""), 0xD1FBA762150C532CULL);
  EXPECT_EQ(folded("README"), folded("readme"));
  EXPECT_EQ(folded("ReadMe.TXT"), folded("readme.txt"));
  EXPECT_NE(folded("\xc3\x89"), folded("\xc3\xa9"));  // É and é: only ASCII folds
  EXPECT_NE(folded("@"), folded("`"));                // just outside A..Z, 0x40 and 0x60
  EXPECT_NE(folded("["), folded("{"));                // 0x5b and 0x7b
}

// ---- Lookups -----------------------------------------------------------------------------------

TEST(Tree, LookupsRefuseWhatIsNoFolder) {
  Tree t = sample();
  // No node of the sample has this id.
  const NodeId missing = nid(99);
  for (NodeId id : {nid(2), nid(3)}) {
    EXPECT_EQ(t.lookup(id, "x").error(), TreeError{TreeError::NotAFolder{id}});
    EXPECT_EQ(t.readdir(id).error(), TreeError{TreeError::NotAFolder{id}});
  }
  EXPECT_EQ(t.lookup(missing, "x").error(), TreeError{TreeError::NotFound{missing}});
  EXPECT_EQ(t.readdir(missing).error(), TreeError{TreeError::NotFound{missing}});
  EXPECT_EQ(t.get(missing).error(), TreeError{TreeError::NotFound{missing}});
  EXPECT_EQ(t.path_of(missing).error(), TreeError{TreeError::NotFound{missing}});
  // The two quick questions have no error to give: a missing node has 0 child folders and holds no
  // name, while the calls above refuse it.
  EXPECT_EQ(t.subdir_count(missing), 0u);
  EXPECT_FALSE(t.may_hold_ignoring_case(missing, "docs"));
  EXPECT_EQ(*t.lookup(NodeId::ROOT, "docs"), nid(1));
  EXPECT_EQ(*t.lookup(nid(1), "sub"), nid(4));
  // A name that is absent from an existing folder is an answer, not an error: the call succeeds
  // and holds no id.
  EXPECT_EQ(*t.lookup(NodeId::ROOT, "sub"), std::nullopt);
  EXPECT_EQ(*t.lookup(NodeId::ROOT, "DOCS"), std::nullopt);
  EXPECT_EQ(*t.lookup(nid(5), "x"), std::nullopt);
}

TEST(Tree, PathsAndListings) {
  Tree t = sample();
  must(t, file(nid(6), nid(4), "c"));
  EXPECT_EQ(*t.path_of(nid(6)), "/docs/sub/c");
  EXPECT_EQ(*t.path_of(nid(1)), "/docs");
  EXPECT_EQ(names_in(t, NodeId::ROOT), (std::vector<std::string>{"a.txt", "docs", "empty", "ln"}));
  const auto listing = *t.readdir(NodeId::ROOT);
  // "a.txt" sorts before "docs", so the folder made first comes second in the listing.
  EXPECT_EQ(listing[1].node->id, nid(1));
  EXPECT_EQ(t.total_len(), 10u + 6u);  // the file's content and the link's target
  std::set<NodeId> seen;
  for (const Node& n : t.nodes()) seen.insert(n.id);
  // The six nodes of the sample and the file added above. Counting distinct ids as well as the
  // size shows that no node is listed twice.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(t.nodes().size(), 7u);
}

TEST(Tree, NamesSortByTheirBytes) {
  Tree t = Tree::make(0);
  unsigned n = 1;
  for (const char* name : {"ab", "a", "B", "\xc3\xa9", "~", "a b"}) must(t, file(nid(n++), NodeId::ROOT, name));
  // Bytes compare as unsigned values. "B" (0x42) comes before "a" (0x61), a name comes before the
  // longer ones it begins, the blank (0x20) sorts before "b", and the two-byte character starting
  // with 0xc3 comes after "~" (0x7e). A signed comparison would put it first.
  EXPECT_EQ(names_in(t, NodeId::ROOT), (std::vector<std::string>{"B", "a", "a b", "ab", "~", "\xc3\xa9"}));
}

TEST(Tree, CaseInsensitiveClashTest) {
  Tree t = sample();
  must(t, file(nid(10), nid(5), "Readme"));
  EXPECT_TRUE(t.may_hold_ignoring_case(nid(5), "README"));
  EXPECT_TRUE(t.may_hold_ignoring_case(nid(5), "Readme"));
  EXPECT_FALSE(t.may_hold_ignoring_case(nid(5), "Readme2"));
  // The question is asked of one folder, so a match in another folder does not count.
  EXPECT_FALSE(t.may_hold_ignoring_case(NodeId::ROOT, "README"));
  EXPECT_EQ(*t.lookup(nid(5), "README"), std::nullopt);
  // A move must take the case-folded entry out of the old folder and file it in the new one,
  // though the name itself stays the same.
  must(t, rename(nid(10), nid(1), "Readme"));
  EXPECT_FALSE(t.may_hold_ignoring_case(nid(5), "README"));
  EXPECT_FALSE(t.may_hold_ignoring_case(nid(5), "Readme"));
  EXPECT_TRUE(t.may_hold_ignoring_case(nid(1), "readme"));

  // Both names fold to one value and are filed as two under it. Removing "ABC" must leave the
  // other counted, so "Abc" still clashes; only when "abc" goes too is the name free.
  must(t, file(nid(11), nid(5), "ABC"));
  must(t, file(nid(12), nid(5), "abc"));
  must(t, unlink(nid(11)));
  EXPECT_TRUE(t.may_hold_ignoring_case(nid(5), "Abc"));
  must(t, unlink(nid(12)));
  EXPECT_FALSE(t.may_hold_ignoring_case(nid(5), "Abc"));
  EXPECT_TRUE(t.readdir(nid(5))->empty());
  EXPECT_EQ(t.audit(), std::nullopt);  // no folder entries left behind for the empty folder
}

TEST(Tree, ChildFolderCounts) {
  Tree t = Tree::make(0);
  must(t, folder(nid(1), NodeId::ROOT, "f1"));
  must(t, file(nid(2), NodeId::ROOT, "x"));
  must(t, symlink(nid(3), NodeId::ROOT, "y", "t"));
  must(t, folder(nid(4), NodeId::ROOT, "f2"));
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 2u);
  EXPECT_EQ(t.subdir_count(nid(2)), 0u);
  // Moving a folder takes one from the old parent and adds one to the new, so the root goes from 2
  // to 1 and f1 from 0 to 1.
  must(t, rename(nid(4), nid(1), "f2"));
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 1u);
  EXPECT_EQ(t.subdir_count(nid(1)), 1u);
  must(t, rename(nid(4), nid(1), "f3"));  // within one folder: unchanged
  EXPECT_EQ(t.subdir_count(nid(1)), 1u);
  must(t, unlink(nid(4)));
  EXPECT_EQ(t.subdir_count(nid(1)), 0u);
  // Neither is a folder, so the count must not fall with them. It was 1 before, and only the
  // unlink of f1 brings it to 0.
  must(t, unlink(nid(2)));
  must(t, unlink(nid(3)));
  // Possible only now that f3 is gone, because a folder with children cannot be unlinked.
  must(t, unlink(nid(1)));
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 0u);
  EXPECT_EQ(t.audit(), std::nullopt);
}

TEST(Tree, LargeFolderKeepsItsOrder) {
  // Enough children to be held in several blocks, created and removed in random order.
  Tree t = Tree::make(0);
  std::mt19937 rng(7);
  std::vector<unsigned> order(6000);
  for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
  // A fixed seed makes each run use the same order with the same library, so a failure can be
  // repeated.
  std::shuffle(order.begin(), order.end(), rng);
  // The node for number i has the id nid(i + 1) and the name "n" followed by i. The lookups at the
  // end rely on this pairing.
  for (unsigned i : order) must(t, file(nid(i + 1), NodeId::ROOT, "n" + std::to_string(i)));
  EXPECT_EQ(t.audit(), std::nullopt);
  auto names = names_in(t, NodeId::ROOT);
  EXPECT_EQ(names.size(), order.size());
  // Sorted as strings, not as numbers: "n10" comes before "n2".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Takes every second entry of the shuffled order, so the 3000 removals fall all over the sorted
  // listing. order[0] is among the removed and order[1] among the kept, as the last two lookups
  // expect.
  for (std::size_t k = 0; k < order.size(); k += 2) must(t, unlink(nid(order[k] + 1)));
  EXPECT_EQ(t.audit(), std::nullopt);
  names = names_in(t, NodeId::ROOT);
  EXPECT_EQ(names.size(), order.size() / 2);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(*t.lookup(NodeId::ROOT, "n" + std::to_string(order[1])), nid(order[1] + 1));
  EXPECT_EQ(*t.lookup(NodeId::ROOT, "n" + std::to_string(order[0])), std::nullopt);
}

// ---- Snapshots ---------------------------------------------------------------------------------

TEST(Tree, SnapshotListsNodesByIdAndLoadsInAnyOrder) {
  Tree t = sample();
  must(t, branch(nid(2), version(vid(2), 3), dev(1)));
  // The values lie at both ends of a byte and on both sides of 23 and 24, where a CBOR integer
  // grows from one byte to two.
  must(t, set_xattr(nid(1), "user.x", std::vector<std::uint8_t>{0, 23, 24, 255}));
  // A mode of 0 is a mode that was set, and must come back from the bytes as such, not as no mode.
  must(t, rec(R::SetMode{nid(3), 0, 70}));
  Snapshot s = t.snapshot();
  ASSERT_EQ(s.nodes.size(), 6u);
  EXPECT_EQ(s.nodes[0].id, NodeId::ROOT);
  // Strictly ascending, so the order is fixed and no id appears twice.
  for (std::size_t i = 1; i < s.nodes.size(); ++i) EXPECT_LT(s.nodes[i - 1].id, s.nodes[i].id);
  const auto bytes = t.encode_snapshot();
  EXPECT_EQ(bytes, encode_snapshot(s));

  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    Snapshot shuffled = s;
    std::shuffle(shuffled.nodes.begin(), shuffled.nodes.end(), rng);
    auto loaded = Tree::from_snapshot(std::move(shuffled));
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The written form sorts by id, so the order in which the nodes were loaded must leave no
    // trace in it.
    EXPECT_EQ(loaded->encode_snapshot(), bytes);
    EXPECT_EQ(loaded->audit(), std::nullopt);
    EXPECT_EQ(loaded->total_len(), t.total_len());
    // The bytes hold nodes and no indexes, so counts, listings and folded names have to be rebuilt
    // by loading. They are compared one by one here.
    EXPECT_EQ(loaded->subdir_count(NodeId::ROOT), 2u);
    EXPECT_EQ(loaded->subdir_count(nid(1)), 1u);
    EXPECT_EQ(names_in(*loaded, NodeId::ROOT), names_in(t, NodeId::ROOT));
    EXPECT_TRUE(loaded->may_hold_ignoring_case(NodeId::ROOT, "A.TXT"));
  }

  auto decoded = decode_snapshot(bytes);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, s);
}

TEST(Tree, SnapshotReaderForms) {
  const std::string root = std::string(root_node_hex);
  const std::string nodes = "656e6f646573";
  struct Case {
    const char* what;
    std::string bytes;
    std::string outcome;
  };
  // The first four forms load, and the other five are refused with the wording given. The reader
  // takes more than the writer produces: a tag in front, a map of indefinite length, a key given
  // as bytes, and a key it does not know, whose value is skipped whole.
  const Case cases[] = {
      {"written form", "a1" + nodes + "81" + root, "ok"},
      {"tag in front", "d820 a1" + nodes + "81" + root, "ok"},
      {"indefinite map, bytes key", "bf 45 6e6f646573 81" + root + "ff", "ok"},
      {"unknown key skipped with a nested value", "a2 6178 a1 01 a1 02 03" + nodes + "81" + root, "ok"},
      {"not a map", "81" + root, "invalid type: sequence, expected map"},
      {"integer key", "a1 01 80", "invalid type: integer `1`, expected str or bytes"},
      {"nodes not an array", "a1" + nodes + "01", "invalid type: integer `1`, expected array"},
      {"no nodes", "a0", "missing field `nodes`"},
      {"nodes twice", "a2" + nodes + "80" + nodes + "80", "duplicate field `nodes`"},
  };
  for (const auto& c : cases) {
    // Blanks in the literals only group the bytes; unhex has to drop them.
    auto r = decode_snapshot(unhex(c.bytes));
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.what;
  }
}

// Snapshots in the written form are read node by node; whatever that path makes of damaged or
// odd bytes must be exactly what the reader of the whole document makes of them.
TEST(Tree, SnapshotReadNodeByNodeAnswersAsTheWholeDocumentReader) {
  auto whole = [](const std::vector<std::uint8_t>& b) { return codec::from_cbor<Snapshot>(b); };
  auto same = [&](const std::vector<std::uint8_t>& b) {
    auto quick = decode_snapshot(b);
    auto full = whole(b);
    // Both must agree on success before either result is opened, because the branches below read
    // the value or the error of both.
    ASSERT_EQ(quick.has_value(), full.has_value()) << hex(b);
    if (quick) {
      EXPECT_EQ(*quick, *full) << hex(b);
    } else {
      EXPECT_EQ(quick.error().text(), full.error().text()) << hex(b);
    }
  };
  // Blanks are taken out first, because the cases below join this string to others and cut it by
  // position.
  const std::string root = hex(unhex(root_node_hex));
  const std::string nodes = "656e6f646573";
  // Each input breaks a different expectation of reading node by node: a node given twice, an
  // element that is no node, fewer nodes than declared, a declared count far above what follows,
  // no nodes at all, a node cut in half, and an array without a declared length. The cut divides
  // by 4 before it doubles, so it keeps an even number of digits: 156 / 4 * 2 = 78, or 39 of the
  // 78 bytes.
  for (const std::string& h : {"a1" + nodes + "82" + root + root, "a1" + nodes + "82" + root + "01",
                               "a1" + nodes + "83" + root + root, "a1" + nodes + "9b 00000000ffffffff" + root,
                               "a1" + nodes + "80", "a1" + nodes + "81" + root.substr(0, root.size() / 4 * 2),
                               "a1" + nodes + "9f" + root + "ff"})
    same(unhex(h));

  Tree t = Tree::make(1);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(t.apply({R::CreateFolder{nid(static_cast<std::uint8_t>(i + 1)), NodeId::ROOT, "f" + std::to_string(i), 2}}));
  const std::vector<std::uint8_t> written = t.encode_snapshot();
  // The undamaged bytes come first, so that a difference below can be put down to the damage.
  same(written);
  std::mt19937 rng(0x5a9);
  // Stops at the first difference, since later trials would mostly repeat it with a long dump
  // each.
  for (int trial = 0; trial < 3000 && !::testing::Test::HasFailure(); ++trial) {
    std::vector<std::uint8_t> b = written;
    const std::size_t at = rng() % b.size();
    // Every fourth trial cuts the bytes off at a random place, possibly at 0, which leaves an
    // empty input. The others overwrite one byte, now and then with the value it already had, and
    // then the input must still load alike.
    if (trial % 4 == 0) b.resize(at);
    else b[at] = static_cast<std::uint8_t>(rng());
    same(b);
  }
}

// Builds a node directly, with none of the tests a record goes through. That is how the tables
// below get roots with names, missing parents and loops, which no accepted record could produce.
Node node_of(NodeId id, std::optional<NodeId> parent, std::string name, NodeKind kind = NodeKind::folder()) {
  Node n;
  n.id = id;
  n.parent = parent;
  n.name = std::move(name);
  n.kind = std::move(kind);
  return n;
}

TEST(Tree, DamagedSnapshotsAreRefused) {
  const Node root = node_of(NodeId::ROOT, std::nullopt, "");
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    TreeError error;
  };
  // Several snapshots break more than one rule, and the expected error fixes which is reported. A
  // missing root goes before an id given twice, and an id given twice before a missing parent: in
  // the fourth case nid(1) first appears under the absent nid(9), yet the answer is DuplicateId.
  // Among equal faults the order of the snapshot decides.
  const Case cases[] = {
      {"empty", {}, {TreeError::NotFound{NodeId::ROOT}}},
      {"no root", {node_of(nid(1), std::nullopt, "")}, {TreeError::NotFound{NodeId::ROOT}}},
      {"no root comes before a twice-given id",
       {node_of(nid(1), NodeId::ROOT, "a"), node_of(nid(1), NodeId::ROOT, "b")},
       {TreeError::NotFound{NodeId::ROOT}}},
      {"an id twice, reported at its second place",
       {root, node_of(nid(1), nid(9), "a"), node_of(nid(2), NodeId::ROOT, "b"), node_of(nid(1), NodeId::ROOT, "c")},
       {TreeError::DuplicateId{nid(1)}}},
      {"of two ids given twice, the one whose second place comes first",
       {root, node_of(nid(1), NodeId::ROOT, "a"), node_of(nid(2), NodeId::ROOT, "b"), node_of(nid(2), NodeId::ROOT, "c"),
        node_of(nid(1), NodeId::ROOT, "d")},
       {TreeError::DuplicateId{nid(2)}}},
      {"a missing parent, first in snapshot order",
       {root, node_of(nid(1), nid(8), "a"), node_of(nid(2), nid(9), "b")},
       {TreeError::NotFound{nid(8)}}},
      {"the root twice", {root, root}, {TreeError::DuplicateId{NodeId::ROOT}}},
      {"a root that is a file", {node_of(NodeId::ROOT, std::nullopt, "", NodeKind::file())},
       {TreeError::NotAFolder{NodeId::ROOT}}},
      {"a root with a name", {node_of(NodeId::ROOT, std::nullopt, "r")}, {TreeError::IsRoot{}}},
      {"a root with a parent",
       {node_of(NodeId::ROOT, nid(1), ""), node_of(nid(1), NodeId::ROOT, "a")},
       {TreeError::IsRoot{}}},
      {"a parent that is a file",
       {root, node_of(nid(1), NodeId::ROOT, "f", NodeKind::file()), node_of(nid(2), nid(1), "x")},
       {TreeError::NotAFolder{nid(1)}}},
      {"a second node without a parent", {root, node_of(nid(1), std::nullopt, "x")},
       {TreeError::DuplicateId{NodeId::ROOT}}},
      {"a node that is its own parent", {root, node_of(nid(1), nid(1), "x")},
       {TreeError::WouldCreateCycle{nid(1), nid(1)}}},
      {"two folders holding each other",
       {root, node_of(nid(1), nid(2), "x"), node_of(nid(2), nid(1), "y")},
       {TreeError::WouldCreateCycle{nid(1), nid(2)}}},
      {"one name twice in a folder",
       {root, node_of(nid(1), NodeId::ROOT, "x"), node_of(nid(2), NodeId::ROOT, "x", NodeKind::file())},
       {TreeError::NameTaken{NodeId::ROOT, "x"}}},
  };
  for (const auto& c : cases) {
    auto r = Tree::from_snapshot(Snapshot{c.nodes});
    // A snapshot that loads by mistake has no error to compare, so the test stops here and does
    // not read one.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().debug();
  }
  // Names that differ only in case are different names, also when loading.
  auto ok = Tree::from_snapshot(
      Snapshot{{root, node_of(nid(1), NodeId::ROOT, "x"), node_of(nid(2), NodeId::ROOT, "X", NodeKind::file())}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->audit(), std::nullopt);
}

TEST(Tree, DeepChainsLoadAndRefuseWithoutRecursion) {
  // 50,000 folders each inside the one before: loading, paths and the rename check walk the
  // chain iteratively, and the same chain closed into a loop is refused rather than walked.
  constexpr unsigned depth = 50000;
  Snapshot s;
  s.nodes.push_back(node_of(NodeId::ROOT, std::nullopt, ""));
  // Node i sits in node i - 1 and node 1 in the root, so nodes[i] is the folder nid(i). The line
  // that closes the loop below relies on this.
  for (unsigned i = 1; i <= depth; ++i) s.nodes.push_back(node_of(nid(i), i == 1 ? NodeId::ROOT : nid(i - 1), "d"));
  // Copied before the snapshot is moved into the tree, as s must not be relied on afterwards.
  Snapshot looped = s;
  auto t = Tree::from_snapshot(std::move(s));
  ASSERT_TRUE(t) << t.error().text();
  // Each level adds "/d", two bytes, which makes 100,000 for the whole chain.
  EXPECT_EQ(t->path_of(nid(depth))->size(), 2u * depth);
  const TreeError cycle{TreeError::WouldCreateCycle{nid(1), nid(depth)}};
  // The target lies below the folder being moved, at the far end of the chain, so the check has to
  // climb through all the levels before it can refuse.
  EXPECT_EQ(outcome(t->check(rename(nid(1), nid(depth), "x"))), cycle.text());
  // nodes[1] is nid(1), the only link to the root. Hanging it under the deepest folder closes the
  // ring and cuts it off from the root.
  looped.nodes[1].parent = nid(depth);
  auto refused = Tree::from_snapshot(std::move(looped));
  ASSERT_FALSE(refused);
  // Only the kind of error is fixed. Which folder of the ring is named is left open.
  EXPECT_TRUE(std::holds_alternative<TreeError::WouldCreateCycle>(refused.error().v)) << refused.error().debug();
}

TEST(Tree, CopiesAreIndependent) {
  Tree t = sample();
  Tree copy = t;
  const auto before = copy.encode_snapshot();
  must(t, rename(nid(4), NodeId::ROOT, "moved"));
  must(t, unlink(nid(2)));
  must(t, file(nid(20), nid(1), "new"));
  // The original was moved about, thinned and added to. The copy must show none of it, neither in
  // its bytes nor in its indexes.
  EXPECT_EQ(copy.encode_snapshot(), before);
  EXPECT_EQ(copy.audit(), std::nullopt);
  EXPECT_EQ(t.audit(), std::nullopt);
  EXPECT_EQ(*copy.lookup(nid(1), "sub"), nid(4));
  EXPECT_EQ(*t.lookup(nid(1), "sub"), std::nullopt);
  // The same the other way round: a change to the copy must not reach the original.
  must(copy, file(nid(21), nid(5), "only-in-copy"));
  EXPECT_EQ(t.get(nid(21)).error(), TreeError{TreeError::NotFound{nid(21)}});
  // Assigns over a tree that already holds other nodes, so everything the copy had, "only-in-copy"
  // included, must be replaced and not merged.
  copy = t;
  EXPECT_EQ(copy.encode_snapshot(), t.encode_snapshot());
  EXPECT_EQ(copy.audit(), std::nullopt);
}

// ---- Errors ------------------------------------------------------------------------------------

TEST(TreeErrorTexts, EveryVariant) {
  const NodeId a = *NodeId::parse("0123abcd-ef45-4789-abcd-ef0123456789");
  const std::string at = a.text();
  const VersionId v = vid(7);
  const std::string vt = v.text();
  // debug() wraps an id in the name of its type, while text() shows it bare. The root is written
  // as NodeId(root) in debug() but in full in text(), as the first case shows.
  const std::string ad = "NodeId(" + at + ")";
  const std::string vd = "VersionId(" + vt + ")";
  struct Case {
    TreeError error;
    std::string text;
    std::string debug;
  };
  // Names and targets appear in quotes with quotes and odd bytes escaped, so a name like bad\xff
  // cannot spoil the message. StaleBase comes three times, so that each kind of base is printed,
  // with and without a version found.
  const Case cases[] = {
      {{TreeError::NotFound{NodeId::ROOT}}, "no node 00000000-0000-0000-0000-000000000000", "NotFound(NodeId(root))"},
      {{TreeError::DuplicateId{a}}, "node " + at + " already exists", "DuplicateId(" + ad + ")"},
      {{TreeError::NotAFolder{a}}, at + " is not a folder", "NotAFolder(" + ad + ")"},
      {{TreeError::NotAFile{a}}, at + " is not a file", "NotAFile(" + ad + ")"},
      {{TreeError::NameTaken{a, "Read \"me\""}}, at + " already has a child named \"Read \\\"me\\\"\"",
       "NameTaken { parent: " + ad + ", name: \"Read \\\"me\\\"\" }"},
      {{TreeError::InvalidName{"a/b"}}, "invalid name \"a/b\"", "InvalidName(\"a/b\")"},
      {{TreeError::InvalidTarget{""}}, "invalid symlink target \"\"", "InvalidTarget(\"\")"},
      {{TreeError::NotEmpty{a}}, "folder " + at + " is not empty", "NotEmpty(" + ad + ")"},
      {{TreeError::IsRoot{}}, "the root cannot be moved, renamed or removed", "IsRoot"},
      {{TreeError::WouldCreateCycle{a, NodeId::ROOT}},
       "moving " + at + " into 00000000-0000-0000-0000-000000000000 would put it inside itself",
       "WouldCreateCycle { id: " + ad + ", into: NodeId(root) }"},
      {{TreeError::VersionNotFound{a, v}}, at + " has no version " + vt,
       "VersionNotFound { file: " + ad + ", version: " + vd + " }"},
      {{TreeError::DuplicateBranch{a, v}}, at + " already holds version " + vt,
       "DuplicateBranch { file: " + ad + ", version: " + vd + " }"},
      {{TreeError::TooManyBranches{a}}, at + " already holds as many branches as a file keeps",
       "TooManyBranches(" + ad + ")"},
      {{TreeError::StaleBase{a, Base::version(v), std::nullopt}},
       at + " moved on since the write began: expected Version(" + vd + "), found None",
       "StaleBase { file: " + ad + ", expected: Version(" + vd + "), found: None }"},
      {{TreeError::StaleBase{a, Base::empty(), v}},
       at + " moved on since the write began: expected Empty, found Some(" + vd + ")",
       "StaleBase { file: " + ad + ", expected: Empty, found: Some(" + vd + ") }"},
      {{TreeError::StaleBase{a, Base::unknown(), v}},
       at + " moved on since the write began: expected Unknown, found Some(" + vd + ")",
       "StaleBase { file: " + ad + ", expected: Unknown, found: Some(" + vd + ") }"},
      {{TreeError::NoXattr{a, "user.x"}}, at + " has no extended attribute \"user.x\"",
       "NoXattr { node: " + ad + ", name: \"user.x\" }"},
      {{TreeError::InvalidXattr{"", "empty"}}, "invalid extended attribute \"\": empty",
       "InvalidXattr { name: \"\", why: \"empty\" }"},
      {{TreeError::InvalidManifest{a, "chunk 0 is empty"}}, at + " carries an invalid manifest: chunk 0 is empty",
       "InvalidManifest { file: " + ad + ", why: \"chunk 0 is empty\" }"},
      {{TreeError::InvalidLabel{"bad\xff"}}, "invalid device label \"bad\\xff\"", "InvalidLabel(\"bad\\xff\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// ---- Checking ----------------------------------------------------------------------------------

TEST(TreeCheck, NamesAtTheirLimits) {
  Tree t = sample();
  // Two bytes but one character, to show that the limit of 255 counts bytes. 127 of them make 254
  // bytes and pass; 128 make 256 and are refused, though they are far fewer than 255 characters.
  const std::string two_byte = "\xc3\xa9";
  std::string n127, n128;
  for (int i = 0; i < 127; ++i) n127 += two_byte;
  n128 = n127 + two_byte;
  struct Case {
    std::string name;
    bool accepted;
  };
  // Only the exact names "." and ".." are refused, so "..." and ".hidden" pass. The name with a
  // NUL is built with its length, because a plain literal would end at the NUL and test "a"
  // instead.
  const Case cases[] = {
      {std::string(255, 'x'), true}, {std::string(256, 'x'), false}, {n127, true},  // 254 bytes
      {n128, false},                                                                 // 256 bytes
      {".", false},  {"..", false},  {"...", true}, {".hidden", true}, {"a/b", false}, {"/", false},
      {std::string("a\0b", 3), false}, {"", false}, {" ", true}, {"a\\b", true},
  };
  for (const auto& c : cases) {
    // check() changes nothing, so each case can use the same id and the same tree.
    const auto r = t.check(folder(nid(50), NodeId::ROOT, c.name));
    EXPECT_EQ(outcome(r), c.accepted ? "ok" : TreeError{TreeError::InvalidName{c.name}}.text())
        << c.name.size() << " bytes";
    // The free function and the tree's check must give the same verdict, or a caller that tests a
    // name first would be surprised by the refusal.
    EXPECT_EQ(valid_name(c.name), c.accepted);
  }
}

TEST(TreeCheck, SymlinkTargetsAtTheirLimits) {
  Tree t = sample();
  struct Case {
    std::string target;
    bool accepted;
  };
  // A target is taken as plain text of 1 to 4096 bytes without a NUL. Whether it leads anywhere,
  // is absolute, climbs with ".." or ends in a slash does not matter.
  const Case cases[] = {
      {"", false}, {std::string(4097, 't'), false}, {std::string(4096, 't'), true}, {"/abs/path", true},
      {"../../up", true}, {std::string("a\0", 2), false}, {"a/b/", true},
  };
  for (const auto& c : cases) {
    // The name "l2" is free in the root, so the target alone decides the outcome.
    EXPECT_EQ(outcome(t.check(symlink(nid(50), NodeId::ROOT, "l2", c.target))),
              c.accepted ? "ok" : TreeError{TreeError::InvalidTarget{c.target}}.text())
        << c.target.size() << " bytes";
  }
}

TEST(TreeCheck, ExtendedAttributeLimits) {
  struct Case {
    std::string name;
    std::size_t value_len;
    bool has_value;
    std::string why;  // empty: accepted
  };
  // Names may have 1 to 127 bytes and values up to 1048576. Where a case breaks two rules, the
  // reason shows the order: an empty name is reported before an oversized value, and 128 NULs are
  // reported as too long, not as containing NUL.
  const Case cases[] = {
      {std::string(127, 'n'), 0, true, ""},
      {std::string(128, 'n'), 0, true, "too long"},
      {"", 2000000, true, "empty"},                          // before any other test
      {std::string(128, '\0'), 0, true, "too long"},         // length before NUL
      {std::string("a\0b", 3), 0, true, "contains NUL"},
      {"user.v", 1048576, true, ""},
      {"user.v", 1048577, true, "1048577 bytes, more than 1048576"},
      {"user.v", 0, false, ""},
      {"", 0, false, "empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> value(c.value_len, 1);
    std::optional<std::span<const std::uint8_t>> v;
    // The span points into the vector above, which has to live until the call is done. Left empty,
    // it stands for a removal, which is not the same as a value of zero bytes: both are accepted
    // for a good name.
    if (c.has_value) v = std::span<const std::uint8_t>(value);
    auto r = validate_xattr(c.name, v);
    if (c.why.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), (TreeError{TreeError::InvalidXattr{c.name, c.why}}));
    }
  }
}

// Names, targets and attribute names end up as text in the log and the snapshot; bytes that are
// not UTF-8 would make both unreadable, so they are refused like any other bad name.
TEST(TreeCheck, TextsThatAreNotUtf8AreRefused) {
  Tree t = sample();
  using E = TreeError;
  // One sample for each way to miss UTF-8: a byte that never occurs in it, a sequence cut short,
  // an overlong form, a surrogate, and a code point past U+10FFFF. A check that looks only at the
  // pattern of lead and following bytes would let the last three through.
  const std::string bad[] = {"bad\xff", "cut \xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& b : bad) {
    EXPECT_FALSE(valid_name(b));
    EXPECT_EQ(outcome(t.check(folder(nid(50), NodeId::ROOT, b))), E{E::InvalidName{b}}.text());
    EXPECT_EQ(outcome(t.check(rename(nid(2), NodeId::ROOT, b))), E{E::InvalidName{b}}.text());
    EXPECT_EQ(outcome(t.check(symlink(nid(50), NodeId::ROOT, "l2", b))), E{E::InvalidTarget{b}}.text());
    const TreeError bad_attr{E::InvalidXattr{"user." + b, "not UTF-8"}};
    EXPECT_EQ(outcome(t.check(set_xattr(nid(1), "user." + b, std::vector<std::uint8_t>{1}))), bad_attr.text());
    // A restore carries its attributes along, so their names must pass the same test as in a
    // record that sets one.
    const R restore = rec(R::Restore{nid(50), NodeId::ROOT, "r", version(vid(9), 3), {}, 10, {{b, {}}}});
    EXPECT_EQ(outcome(t.check(restore)), (TreeError{E::InvalidXattr{b, "not UTF-8"}}.text()));
  }
  EXPECT_EQ(E{E::InvalidName{"bad\xff"}}.text(), "invalid name \"bad\\xff\"");
  // The earlier reasons still come first.
  const TreeError too_long{E::InvalidXattr{std::string(128, '\xff'), "too long"}};
  // The name breaks two rules, being 128 bytes long and not UTF-8. Length is tested first.
  EXPECT_EQ(validate_xattr(std::string(128, '\xff'), std::nullopt).error(), too_long);
  // Multi-byte characters are fine, and what the tree takes it can write and read back.
  must(t, folder(nid(50), NodeId::ROOT, "caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // Only the name has to be text. The value is free bytes, and 0xff alone is fine there.
  must(t, set_xattr(nid(50), "user.\xc3\xa9", std::vector<std::uint8_t>{0xff}));
  must(t, symlink(nid(51), NodeId::ROOT, "l2", "\xe2\x82\xac"));
  // Proves the purpose of the rule: whatever was accepted must survive being written and read.
  auto back = decode_snapshot(t.encode_snapshot());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t.snapshot());
}

TEST(TreeCheck, EveryRuleWithItsRefusal) {
  Tree t = sample();
  // The attribute and the branch exist for rows below that remove "user.k", drop vid(2) or repeat
  // its version.
  must(t, set_xattr(nid(1), "user.k", std::vector<std::uint8_t>{1}));
  must(t, branch(nid(2), version(vid(2), 4), dev(1)));
  const NodeId missing = nid(99);
  auto text = [](TreeError e) { return e.text(); };
  using E = TreeError;
  Xattrs bad_xattrs{{"user.ok", {}}, {"", {1}}};
  struct Case {
    const char* what;
    R record;
    std::string outcome;
  };
  // Many records are wrong in several ways at once, which pins the order of the tests. A file with
  // the id nid(2), a missing parent and an empty name is refused for its id; with a new id under a
  // file, the parent is reported before the empty name. Reordering the tests in the tree changes
  // which refusal a caller sees.
  const Case cases[] = {
      // Creating.
      {"create folder", folder(nid(50), nid(1), "new"), "ok"},
      {"create with the root's id", folder(NodeId::ROOT, NodeId::ROOT, "x"), text(E{E::DuplicateId{NodeId::ROOT}})},
      {"create with an existing id before a bad name", file(nid(2), missing, ""), text(E{E::DuplicateId{nid(2)}})},
      {"create under a file", folder(nid(50), nid(2), "x"), text(E{E::NotAFolder{nid(2)}})},
      {"create under a symlink", file(nid(50), nid(3), "x"), text(E{E::NotAFolder{nid(3)}})},
      {"create under a missing parent", folder(nid(50), missing, ""), text(E{E::NotFound{missing}})},
      {"parent kind before the name", folder(nid(50), nid(2), ""), text(E{E::NotAFolder{nid(2)}})},
      {"a name taken", file(nid(50), NodeId::ROOT, "docs"), text(E{E::NameTaken{NodeId::ROOT, "docs"}})},
      {"a name that differs in case", file(nid(50), NodeId::ROOT, "DOCS"), "ok"},
      {"symlink with an existing id first", symlink(nid(3), missing, "", ""), text(E{E::DuplicateId{nid(3)}})},
      {"symlink target before its place", symlink(nid(50), missing, "", ""), text(E{E::InvalidTarget{""}})},
      // Restoring.
      {"restore", rec(R::Restore{nid(50), nid(5), "r", version(vid(9), 3), {}, 10, {{"user.a", {1}}}}), "ok"},
      {"restore with a bad manifest over an existing id",
       rec(R::Restore{nid(2), NodeId::ROOT, "docs", bad_version(vid(9)), {}, 10, {}}),
       text(E{E::InvalidManifest{nid(2), bad_manifest_text()}})},
      {"restore with an existing id", rec(R::Restore{nid(2), NodeId::ROOT, "r", version(vid(9), 3), {}, 10, {}}),
       text(E{E::DuplicateId{nid(2)}})},
      {"restore with an empty attribute name before its id",
       rec(R::Restore{nid(2), missing, "", version(vid(9), 3), {}, 10, bad_xattrs}),
       text(E{E::InvalidXattr{"", "empty"}})},
      {"restore attributes in byte order of their names",
       rec(R::Restore{nid(50), NodeId::ROOT, "r", version(vid(9), 3), {}, 10,
                      {{std::string(128, 'b'), {}}, {std::string("a\0", 2), {}}}}),
       text(E{E::InvalidXattr{std::string("a\0", 2), "contains NUL"}})},
      {"restore with an attribute value over the limit",
       rec(R::Restore{nid(50), NodeId::ROOT, "r", version(vid(9), 3), {}, 10,
                      {{"user.big", std::vector<std::uint8_t>(1048577)}}}),
       text(E{E::InvalidXattr{"user.big", "1048577 bytes, more than 1048576"}})},
      {"restore into a taken name", rec(R::Restore{nid(50), NodeId::ROOT, "ln", version(vid(9), 3), {}, 10, {}}),
       text(E{E::NameTaken{NodeId::ROOT, "ln"}})},
      // Content and branches.
      {"set content with a bad manifest on a missing file", set_content(missing, bad_version(vid(9))),
       text(E{E::InvalidManifest{missing, bad_manifest_text()}})},
      {"set content on a missing file", set_content(missing, version(vid(9), 1)), text(E{E::NotFound{missing}})},
      {"set content on a folder", set_content(nid(1), version(vid(9), 1)), text(E{E::NotAFile{nid(1)}})},
      {"set content on a symlink", set_content(nid(3), version(vid(9), 1)), text(E{E::NotAFile{nid(3)}})},
      {"branch on a folder", branch(nid(1), version(vid(9), 1), dev(1)), text(E{E::NotAFile{nid(1)}})},
      {"branch with a bad manifest", branch(nid(1), bad_version(vid(9)), dev(1)),
       text(E{E::InvalidManifest{nid(1), bad_manifest_text()}})},
      {"branch of the current version", branch(nid(2), version(vid(1), 1), dev(2)),
       text(E{E::DuplicateBranch{nid(2), vid(1)}})},
      {"branch of a branch's version", branch(nid(2), version(vid(2), 1), dev(2)),
       text(E{E::DuplicateBranch{nid(2), vid(2)}})},
      {"branch", branch(nid(2), version(vid(3), 1), dev(2)), "ok"},
      {"branch labelled with text that is not UTF-8, before the file's kind",
       rec(R::Branch{nid(1), version(vid(3), 1), model::WriteState::RecordDurable, Base::unknown(), dev(2),
                     std::string("\xff"), 1}),
       text(E{E::InvalidLabel{"\xff"}})},
      {"branch labelled in UTF-8", rec(R::Branch{nid(2), version(vid(3), 1), model::WriteState::RecordDurable,
                                                 Base::unknown(), dev(2), std::string("Ana's Mac \xc3\xa9"), 1}),
       "ok"},
      {"drop a branch", rec(R::DropBranch{nid(2), vid(2), 1}), "ok"},
      {"drop the current version", rec(R::DropBranch{nid(2), vid(1), 1}),
       text(E{E::VersionNotFound{nid(2), vid(1)}})},
      {"drop on a symlink", rec(R::DropBranch{nid(3), vid(2), 1}), text(E{E::NotAFile{nid(3)}})},
      {"drop on a missing file", rec(R::DropBranch{missing, vid(2), 1}), text(E{E::NotFound{missing}})},
      {"state of the current version", rec(R::SetContentState{nid(2), vid(1), {}, 1}), "ok"},
      {"state of a branch", rec(R::SetContentState{nid(2), vid(2), {}, 1}), "ok"},
      {"state of an unknown version", rec(R::SetContentState{nid(2), vid(8), {}, 1}),
       text(E{E::VersionNotFound{nid(2), vid(8)}})},
      {"state on a folder", rec(R::SetContentState{nid(1), vid(1), {}, 1}), text(E{E::NotAFile{nid(1)}})},
      // Moving and removing.
      {"rename the root", rename(NodeId::ROOT, missing, ""), text(E{E::IsRoot{}})},
      {"rename a missing node", rename(missing, missing, ""), text(E{E::NotFound{missing}})},
      {"rename onto its own name", rename(nid(4), nid(1), "sub"), "ok"},
      {"rename onto a sibling's name", rename(nid(4), NodeId::ROOT, "ln"), text(E{E::NameTaken{NodeId::ROOT, "ln"}})},
      {"rename to a bad name", rename(nid(4), nid(1), ".."), text(E{E::InvalidName{".."}})},
      {"rename into a file", rename(nid(4), nid(2), "x"), text(E{E::NotAFolder{nid(2)}})},
      {"rename a folder into itself", rename(nid(1), nid(1), "x"), text(E{E::WouldCreateCycle{nid(1), nid(1)}})},
      {"rename a folder below itself", rename(nid(1), nid(4), "x"), text(E{E::WouldCreateCycle{nid(1), nid(4)}})},
      {"rename a folder up", rename(nid(4), NodeId::ROOT, "sub"), "ok"},
      {"unlink the root", unlink(NodeId::ROOT), text(E{E::IsRoot{}})},
      {"unlink a missing node", unlink(missing), text(E{E::NotFound{missing}})},
      {"unlink a folder with a child", unlink(nid(1)), text(E{E::NotEmpty{nid(1)}})},
      {"unlink an empty folder", unlink(nid(5)), "ok"},
      {"unlink a file", unlink(nid(2)), "ok"},
      {"unlink a symlink", unlink(nid(3)), "ok"},
      // Attributes, times and modes.
      {"set an attribute the node lacks", set_xattr(nid(3), "user.new", std::vector<std::uint8_t>{}), "ok"},
      {"remove an attribute the node lacks", set_xattr(nid(1), "user.K", std::nullopt),
       text(E{E::NoXattr{nid(1), "user.K"}})},
      {"remove an attribute", set_xattr(nid(1), "user.k", std::nullopt), "ok"},
      {"attribute on a missing node before its name", set_xattr(missing, "", std::nullopt),
       text(E{E::NotFound{missing}})},
      {"attribute name before the removal test", set_xattr(nid(1), std::string(128, 'k'), std::nullopt),
       text(E{E::InvalidXattr{std::string(128, 'k'), "too long"}})},
      {"times on a symlink", rec(R::SetTimes{nid(3), 1, 2, 3}), "ok"},
      {"times on a missing node", rec(R::SetTimes{missing, 1, 2, 3}), text(E{E::NotFound{missing}})},
      {"mode on the root", rec(R::SetMode{NodeId::ROOT, 0xffffffffu, 3}), "ok"},
      {"mode on a missing node", rec(R::SetMode{missing, 0, 3}), text(E{E::NotFound{missing}})},
  };
  const auto before = t.encode_snapshot();
  // All records are checked against the same tree and none is applied, so the rows do not depend
  // on each other.
  for (const auto& c : cases) EXPECT_EQ(outcome(t.check(c.record)), c.outcome) << c.what;
  // The check must leave no trace, even for records that it accepts.
  EXPECT_EQ(t.encode_snapshot(), before);
}

TEST(TreeCheck, StaleBase) {
  Tree t = sample();
  // A file that has had no content yet, the counterpart to a.txt.
  must(t, file(nid(6), NodeId::ROOT, "new"));
  const NodeId full = nid(2);  // holds vid(1)
  const NodeId empty = nid(6);
  using E = TreeError;
  struct Case {
    NodeId file;
    Base base;
    std::string outcome;
  };
  // Unknown passes on both files. Empty passes only while the file has no content, and a version
  // only while it is the current one. A refusal names what was expected and what was found, which
  // is nothing for the new file and vid(1) for the other.
  const Case cases[] = {
      {empty, Base::unknown(), "ok"},
      {empty, Base::empty(), "ok"},
      {empty, Base::version(vid(1)), E{E::StaleBase{empty, Base::version(vid(1)), std::nullopt}}.text()},
      {full, Base::unknown(), "ok"},
      {full, Base::empty(), E{E::StaleBase{full, Base::empty(), vid(1)}}.text()},
      {full, Base::version(vid(1)), "ok"},
      {full, Base::version(vid(5)), E{E::StaleBase{full, Base::version(vid(5)), vid(1)}}.text()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(t.check(set_content(c.file, version(vid(9), 2), c.base))), c.outcome) << c.base.debug();
}

TEST(TreeCheck, SixteenBranchesAtMostOnePerDeviceAndBase) {
  Tree t = sample();
  // Fifteen devices, 0 to 14, each with one branch and the same unknown base. None matches another
  // in device and base, so none replaces another.
  for (unsigned i = 0; i < 15; ++i) must(t, branch(nid(2), version(vid(100 + i), 1), dev(i)));
  must(t, branch(nid(2), version(vid(115), 1), dev(15)));  // the 16th is accepted
  EXPECT_EQ(t.get(nid(2)).value()->branches.size(), max_branches);
  EXPECT_EQ(outcome(t.check(branch(nid(2), version(vid(200), 1), dev(16)))),
            TreeError{TreeError::TooManyBranches{nid(2)}}.text());
  // Same device but another base: still a new branch, refused.
  EXPECT_EQ(outcome(t.check(branch(nid(2), version(vid(200), 1), dev(3), Base::empty()))),
            TreeError{TreeError::TooManyBranches{nid(2)}}.text());
  // Same device and base: replaces, so the count stays.
  must(t, branch(nid(2), version(vid(200), 1), dev(3)));
  const auto& branches = t.get(nid(2)).value()->branches;
  EXPECT_EQ(branches.size(), max_branches);
  EXPECT_EQ(branches.back().version.id, vid(200));
  // The count would be 2 if the old branch had stayed beside the new one.
  EXPECT_EQ(std::count_if(branches.begin(), branches.end(), [](const Branch& b) { return b.device == dev(3); }), 1);
}

// ---- Applying ----------------------------------------------------------------------------------

TEST(TreeApply, CreatingKeepsALaterParentTime) {
  Tree t = sample();
  // The first time is the modified time and the second the created time; without a value that one
  // stays as it is.
  must(t, rec(R::SetTimes{nid(1), 1000, std::nullopt, 1}));
  // Created at 500 in a folder whose time is 1000. The node takes 500, while the folder keeps the
  // later of the two.
  must(t, folder(nid(50), nid(1), "n", 500));
  const Node& made = **t.get(nid(50));
  EXPECT_EQ(made.created_ms, 500u);
  EXPECT_EQ(made.modified_ms, 500u);
  EXPECT_FALSE(made.mode);
  EXPECT_TRUE(made.xattrs.empty());
  EXPECT_EQ(t.get(nid(1)).value()->modified_ms, 1000u);
  // 2000 is later than 1000, so this time the folder follows its new child.
  must(t, file(nid(51), nid(1), "m", 2000));
  EXPECT_EQ(t.get(nid(1)).value()->modified_ms, 2000u);
}

TEST(TreeApply, RestoreBringsContentAndAttributes) {
  Tree t = sample();
  const Xattrs xattrs{{"user.a", {1, 2}}};
  must(t, rec(R::Restore{nid(50), nid(5), "back", version(vid(9), 7), model::WriteState::ContentDurable, 800, xattrs}));
  const Node& n = **t.get(nid(50));
  // The test stops here if there is no content, as the next lines read through the pointer.
  ASSERT_NE(n.content(), nullptr);
  EXPECT_EQ(n.content()->version.id, vid(9));
  EXPECT_EQ(n.content()->state, model::WriteState::ContentDurable);
  EXPECT_EQ(n.xattrs, xattrs);
  EXPECT_EQ(n.created_ms, 800u);
  // The 16 bytes of the sample and the 7 that were restored.
  EXPECT_EQ(t.total_len(), 16u + 7u);
  EXPECT_EQ(t.get(nid(5)).value()->modified_ms, 800u);
}

TEST(TreeApply, SetContentTakesTheBranchItInstalls) {
  Tree t = sample();
  must(t, branch(nid(2), version(vid(2), 4), dev(1)));
  must(t, branch(nid(2), version(vid(3), 5), dev(2)));
  // vid(2) is already held as a branch. Once it is the current content it must leave the branches,
  // or the file would hold one version twice. vid(1), which it replaces, is not turned into a
  // branch.
  must(t, set_content(nid(2), version(vid(2), 4), Base::unknown(), 5));
  const Node& n = **t.get(nid(2));
  EXPECT_EQ(n.content()->version.id, vid(2));
  EXPECT_EQ(n.modified_ms, 5u);  // a plain assignment, even backwards
  ASSERT_EQ(n.branches.size(), 1u);
  EXPECT_EQ(n.branches[0].version.id, vid(3));
  // The new content of 4 bytes and the link's 6. The remaining branch of 5 bytes is not counted,
  // and the old 10 are gone.
  EXPECT_EQ(t.total_len(), 4u + 6u);
}

TEST(TreeApply, BranchFromTheSameDeviceAndBaseReplaces) {
  Tree t = sample();
  must(t, branch(nid(2), version(vid(2), 1), dev(1), Base::version(vid(1))));
  must(t, branch(nid(2), version(vid(3), 1), dev(2)));
  // Same device and base as the first branch, so it replaces vid(2). The new one is added at the
  // end, which leaves vid(3) first and vid(4) second.
  must(t, branch(nid(2), version(vid(4), 1), dev(1), Base::version(vid(1))));
  const Node& n = **t.get(nid(2));
  ASSERT_EQ(n.branches.size(), 2u);
  EXPECT_EQ(n.branches[0].version.id, vid(3));
  EXPECT_EQ(n.branches[1].version.id, vid(4));
  EXPECT_EQ(n.branches[1].at_ms, 30u);
  // Kept as values, because the drop that follows carries the time 99 and must touch neither of
  // the file's own times.
  const auto times = std::pair(n.created_ms, n.modified_ms);
  must(t, rec(R::DropBranch{nid(2), vid(3), 99}));
  EXPECT_EQ(t.get(nid(2)).value()->branches.size(), 1u);
  EXPECT_EQ(t.get(nid(2)).value()->content()->version.id, vid(1));
  EXPECT_EQ(std::pair(t.get(nid(2)).value()->created_ms, t.get(nid(2)).value()->modified_ms), times);
}

TEST(TreeApply, ContentStateOfTheCurrentVersionOrABranch) {
  Tree t = sample();
  must(t, branch(nid(2), version(vid(2), 1), dev(1)));
  // The version id decides whose state changes. Naming the current version leaves the branch at
  // RecordDurable, and naming the branch further down leaves the current version at ContentFailed.
  must(t, rec(R::SetContentState{nid(2), vid(1), model::WriteState::ContentFailed, 1}));
  EXPECT_EQ(t.get(nid(2)).value()->content()->state, model::WriteState::ContentFailed);
  EXPECT_EQ(t.get(nid(2)).value()->branches[0].state, model::WriteState::RecordDurable);
  must(t, rec(R::SetContentState{nid(2), vid(2), model::WriteState::ContentDurable, 1}));
  EXPECT_EQ(t.get(nid(2)).value()->content()->state, model::WriteState::ContentFailed);
  EXPECT_EQ(t.get(nid(2)).value()->branches[0].state, model::WriteState::ContentDurable);
}

TEST(TreeApply, RenameMovesCountsAndTimes) {
  Tree t = sample();
  // One record touches three nodes: the folder itself, the parent it leaves and the parent it
  // enters all get the time 4000.
  must(t, rename(nid(4), nid(5), "moved", 4000));
  EXPECT_EQ(t.subdir_count(nid(1)), 0u);
  EXPECT_EQ(t.subdir_count(nid(5)), 1u);
  EXPECT_EQ(t.get(nid(4)).value()->modified_ms, 4000u);
  EXPECT_EQ(t.get(nid(4)).value()->name, "moved");
  EXPECT_EQ(t.get(nid(1)).value()->modified_ms, 4000u);
  EXPECT_EQ(t.get(nid(5)).value()->modified_ms, 4000u);
  EXPECT_EQ(*t.path_of(nid(4)), "/empty/moved");
  EXPECT_EQ(*t.lookup(nid(1), "sub"), std::nullopt);
  // The moved node takes the given time as it is, even going back to 1, while a parent takes only
  // a later one.
  must(t, rename(nid(4), nid(5), "again", 1));  // parents keep their later time
  EXPECT_EQ(t.get(nid(5)).value()->modified_ms, 4000u);
  EXPECT_EQ(t.get(nid(4)).value()->modified_ms, 1u);
  // Renamed within the folder, so the count must be neither raised nor lowered.
  EXPECT_EQ(t.subdir_count(nid(5)), 1u);
  EXPECT_EQ(t.audit(), std::nullopt);
}

TEST(TreeApply, UnlinkTakesTheLengthAndCounts) {
  Tree t = sample();
  must(t, unlink(nid(2)));
  // 16 less the 10 bytes of a.txt leaves the link's target; removing the link then takes the last
  // 6.
  EXPECT_EQ(t.total_len(), 6u);
  must(t, unlink(nid(3)));
  EXPECT_EQ(t.total_len(), 0u);
  // The file and the link were no folders, so docs and empty are still counted.
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 2u);
  must(t, unlink(nid(5), 9000));
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 1u);
  // Removing a child moves the parent's time too: 9000 is later than anything the root had.
  EXPECT_EQ(t.get(NodeId::ROOT).value()->modified_ms, 9000u);
  must(t, unlink(nid(4)));
  EXPECT_EQ(t.subdir_count(nid(1)), 0u);
  EXPECT_EQ(t.get(nid(4)).error(), TreeError{TreeError::NotFound{nid(4)}});
  EXPECT_EQ(t.node_count(), 2u);
  std::vector<NodeId> listed;
  for (const Node& n : t.nodes()) listed.push_back(n.id);
  // The test takes no order from nodes(), so the ids are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<NodeId>{NodeId::ROOT, nid(1)}));
  EXPECT_EQ(t.audit(), std::nullopt);
  // Freed slots are reused without a trace of what they held.
  must(t, file(nid(4), nid(1), "sub"));
  EXPECT_TRUE(t.get(nid(4)).value()->kind.is_file());
  EXPECT_EQ(t.audit(), std::nullopt);
}

TEST(TreeApply, ModesTimesAndAttributesWithTheChangeTest) {
  Tree t = sample();
  struct Case {
    const char* what;
    R record;
    bool changes;
  };
  // A node without a stored mode behaves as if it had its default: 0644 for a file, 0755 for a
  // folder, 0777 for the root and for a symlink. Setting that default is no change, with or
  // without the type bits. The times 20 and 10 are those a.txt got from its content and its
  // creation. A node that is not in the tree counts as a change, which leaves the refusal to the
  // check.
  const Case cases[] = {
      {"file's default mode", rec(R::SetMode{nid(2), 0644, 1}), false},
      {"file's default mode with type bits", rec(R::SetMode{nid(2), 0100644, 1}), false},
      {"another file mode", rec(R::SetMode{nid(2), 0600, 1}), true},
      {"folder's default mode", rec(R::SetMode{nid(1), 0755, 1}), false},
      {"root's default mode", rec(R::SetMode{NodeId::ROOT, 0777, 1}), false},
      {"root as a folder", rec(R::SetMode{NodeId::ROOT, 0755, 1}), true},
      {"symlink's default mode", rec(R::SetMode{nid(3), 0777, 1}), false},
      {"no time", rec(R::SetTimes{nid(2), std::nullopt, std::nullopt, 1}), false},
      {"the times it has", rec(R::SetTimes{nid(2), 20, 10, 1}), false},
      {"an earlier time", rec(R::SetTimes{nid(2), 5, std::nullopt, 1}), true},
      {"remove an attribute it lacks", set_xattr(nid(2), "user.a", std::nullopt), false},
      {"set an attribute", set_xattr(nid(2), "user.a", std::vector<std::uint8_t>{1}), true},
      {"create", file(nid(50), NodeId::ROOT, "z"), true},
      {"a node not in the tree", rec(R::SetMode{nid(99), 0644, 1}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(t.changes(c.record), c.changes) << c.what;

  // The type bits 0100000 are dropped and 04755 is stored, set-user-ID bit included.
  must(t, rec(R::SetMode{nid(2), 0104755, 1}));
  EXPECT_EQ(t.get(nid(2)).value()->mode, 04755u);
  EXPECT_FALSE(t.changes(rec(R::SetMode{nid(2), 04755, 1})));
  // Only the modified time is given, so the created time stays at 10.
  must(t, rec(R::SetTimes{nid(2), 5, std::nullopt, 1}));
  EXPECT_EQ(t.get(nid(2)).value()->modified_ms, 5u);
  EXPECT_EQ(t.get(nid(2)).value()->created_ms, 10u);
  must(t, set_xattr(nid(2), "user.a", std::vector<std::uint8_t>{1}));
  // Compared by its bytes: the same value under the same name is no change, while another value,
  // another name or a removal is.
  EXPECT_FALSE(t.changes(set_xattr(nid(2), "user.a", std::vector<std::uint8_t>{1})));
  EXPECT_TRUE(t.changes(set_xattr(nid(2), "user.a", std::vector<std::uint8_t>{2})));
  EXPECT_TRUE(t.changes(set_xattr(nid(2), "user.b", std::vector<std::uint8_t>{1})));
  EXPECT_TRUE(t.changes(set_xattr(nid(2), "user.a", std::nullopt)));
  must(t, set_xattr(nid(2), "user.a", std::nullopt));
  EXPECT_TRUE(t.get(nid(2)).value()->xattrs.empty());
}

TEST(TreeApply, ARefusedRecordChangesNothing) {
  Tree t = sample();
  const auto before = t.encode_snapshot();
  // Each record fails for a different reason: a cycle, a folder that is not empty, an id in use, a
  // stale base, a node that is no file and an empty attribute name.
  const R refused[] = {
      rename(nid(1), nid(4), "x"), unlink(nid(1)), file(nid(2), NodeId::ROOT, "x"),
      set_content(nid(2), version(vid(9), 1), Base::empty()), branch(nid(1), version(vid(9), 1), dev(1)),
      set_xattr(nid(2), "", std::vector<std::uint8_t>{1}),
  };
  for (const auto& r : refused) {
    // Asked before apply() on the same tree, so both must name the same error.
    auto expected = t.check(r);
    ASSERT_FALSE(expected);
    auto got = t.apply(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected.error());
  }
  EXPECT_EQ(t.encode_snapshot(), before);
  // The bytes above show only the nodes. The total, the child-folder counts and the other indexes
  // are kept beside them, and a change made before the refusal could hide there.
  EXPECT_EQ(t.total_len(), 16u);
  EXPECT_EQ(t.subdir_count(NodeId::ROOT), 2u);
  EXPECT_EQ(t.audit(), std::nullopt);
}

// ---- Random walk -------------------------------------------------------------------------------

// Random records against a small tree with few distinct names, so clashes, case variants, cycles
// and refusals are common. After every record the indexes must agree with the nodes, a refused
// record must leave the tree as it was, and at the end a reload must give the same tree.
TEST(TreeProperty, IndexesFollowTheNodes) {
  std::mt19937 rng(12345);
  // Gives 0 to n - 1, so n must not be 0. The list of ids meets that, as the root is never
  // unlinked.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> names = {"a", "A", "b", "B", "ab", "Ab", "aB", "AB", "doc", "Doc", "x.txt", "X.TXT"};
  Tree t = Tree::make(1);
  std::vector<NodeId> ids = {NodeId::ROOT};
  // next_id moves on only when a create is accepted, so a refused one leaves its id for the next
  // try. next_version moves on with each version built, so no version is used twice.
  unsigned next_id = 1, next_version = 1, accepted = 0;
  for (int step = 0; step < 2000; ++step) {
    const NodeId some = ids[pick(ids.size())];
    const NodeId other = ids[pick(ids.size())];
    const std::string& name = names[pick(names.size())];
    const std::uint64_t at = static_cast<std::uint64_t>(step);
    R r;
    // The target is any node, the root included, so folders, files and links all get records that
    // do not fit them. Unlink has two of the ten numbers, which keeps the tree from only growing.
    switch (pick(10)) {
      case 0: r = folder(nid(next_id), some, name, at); break;
      case 1: r = file(nid(next_id), some, name, at); break;
      // One to 20 bytes. An empty target would be refused without testing anything new.
      case 2: r = symlink(nid(next_id), some, name, std::string(pick(20) + 1, 't'), at); break;
      case 3: r = rename(some, other, name, at); break;
      case 4:
      case 5: r = unlink(some, at); break;
      case 6: r = set_content(some, version(vid(next_version++), pick(1000)), Base::unknown(), at); break;
      // Three devices with one base, so a file soon gets a branch from a device it already has one
      // from, and the replacing path is taken.
      case 7: r = branch(some, version(vid(next_version++), pick(50)), dev(static_cast<unsigned>(pick(3))), Base::unknown(), at); break;
      case 8: r = rec(R::Restore{nid(next_id), some, name, version(vid(next_version++), pick(100)), {}, at, {}}); break;
      default: r = set_xattr(some, name, std::vector<std::uint8_t>(pick(4), 7)); break;
    }
    // Only a refused record needs the tree's earlier state to compare with.
    const bool refusing = !t.check(r);
    const auto before = refusing ? t.encode_snapshot() : std::vector<std::uint8_t>{};
    const auto result = t.apply(r);
    // apply() must refuse exactly the records that check() refused just before.
    ASSERT_EQ(!result, refusing);
    if (result) {
      ++accepted;
      // Kinds up to 3 are taken as the creating ones. An accepted create uses up its id, and the
      // new node can be picked from the next step on.
      if (r.kind() <= 3) ids.push_back(nid(next_id++));
      // as() gives null for any other kind of record. A removed id must leave the list, because
      // the comparison at the end asks for the path of each one in it.
      if (const auto* u = r.as<R::Unlink>()) std::erase(ids, u->id);
    } else {
      ASSERT_EQ(t.encode_snapshot(), before) << "refused and changed: " << result.error().debug();
    }
    const auto audit = t.audit();
    // The text of the audit is read only if the comparison fails, which is when there is one.
    ASSERT_EQ(audit, std::nullopt) << "after step " << step << ": " << *audit;
  }
  // Guards the test itself: if nearly everything were refused, or the tree stayed tiny, the walk
  // would pass without having tested much.
  EXPECT_GT(accepted, 500u);
  EXPECT_GT(t.node_count(), 50u);

  Snapshot s = t.snapshot();
  std::shuffle(s.nodes.begin(), s.nodes.end(), rng);
  auto loaded = Tree::from_snapshot(std::move(s));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->audit(), std::nullopt);
  EXPECT_EQ(loaded->encode_snapshot(), t.encode_snapshot());
  EXPECT_EQ(loaded->total_len(), t.total_len());
  // The list now holds the live nodes alone, so each has a path in both trees.
  for (const NodeId& id : ids) {
    EXPECT_EQ(*loaded->path_of(id), *t.path_of(id));
    EXPECT_EQ(loaded->subdir_count(id), t.subdir_count(id));
  }
}

// Three ways of applying the same creates: `apply` (which files a create where its check found
// it belongs), `apply_checked` after the caller's own check, and `apply` after `reserve`. They
// must build the same tree, with every index in agreement: parent times, child-folder counts,
// names and case-folded names.
TEST(Tree, CreatesApplyAlikeByEveryPath) {
  const std::vector<R> records = {
      R{R::CreateFolder{nid(1), NodeId::ROOT, "docs", 5}},
      R{R::CreateFolder{nid(2), nid(1), "Sub", 6}},
      R{R::CreateFile{nid(3), nid(2), "a.txt", 9}},
      R{R::CreateSymlink{nid(4), nid(1), "link", "Sub/a.txt", 4}},
      R{R::Restore{nid(5), nid(2), "b.txt", version(vid(1), 10), model::WriteState::ContentDurable, 12,
                   Xattrs{{"user.k", {1}}}}},
      R{R::CreateFolder{nid(6), NodeId::ROOT, "DOCS", 7}},
  };
  Tree by_apply = Tree::make(1), by_checked = Tree::make(1), reserved = Tree::make(1);
  // Room for the six records, made in advance. It must have no effect on the result, only on when
  // the tables grow.
  reserved.reserve(records.size());
  for (const R& r : records) {
    ASSERT_TRUE(by_apply.apply(r));
    // apply_checked() relies on a check passed against the tree as it is now, so the check comes
    // right before it and for each record anew.
    ASSERT_TRUE(by_checked.check(r));
    by_checked.apply_checked(r);
    ASSERT_TRUE(reserved.apply(r));
  }
  for (const Tree* t : {&by_apply, &by_checked, &reserved}) {
    EXPECT_EQ(t->audit(), std::nullopt);
    EXPECT_EQ(t->snapshot(), by_apply.snapshot());
    // "docs" and "DOCS" are two folders, since names are told apart by case.
    EXPECT_EQ(t->subdir_count(NodeId::ROOT), 2u);
    EXPECT_EQ(t->subdir_count(nid(1)), 1u);
    // docs was created at 5. Its children came at 6 and 4, and the earlier one does not set it
    // back.
    EXPECT_EQ(t->get(nid(1)).value()->modified_ms, 6u);  // the later of its own time and its children's
    // Created at 6, then a file at 9 and the restored one at 12.
    EXPECT_EQ(t->get(nid(2)).value()->modified_ms, 12u);
    EXPECT_EQ(t->lookup(nid(2), "b.txt").value(), nid(5));
    EXPECT_TRUE(t->may_hold_ignoring_case(NodeId::ROOT, "Docs"));
  }
  // A refused create leaves the tree as it was, on the path that checks.
  EXPECT_FALSE(by_apply.apply(R{R::CreateFile{nid(7), nid(2), "a.txt", 20}}));
  EXPECT_EQ(by_apply.snapshot(), by_checked.snapshot());
}

// Every kind of record applied with `apply_undoable`, then undone, leaves the tree it started
// from: the same snapshot, total length and child-folder counts, indexes that find every node
// by name and case-folded name, and a tree that takes the same records again.
TEST(Tree, UndoPutsEveryKindOfChangeBack) {
  Tree t = Tree::make(1);
  for (const R& r : {folder(nid(1), NodeId::ROOT, "docs"), folder(nid(2), nid(1), "Sub"), file(nid(3), nid(2), "a.txt"),
                     file(nid(4), NodeId::ROOT, "b.txt"), folder(nid(5), NodeId::ROOT, "empty"),
                     set_content(nid(3), version(vid(1), 100))})
    ASSERT_TRUE(t.apply(r));
  // A full copy to compare with, since t itself is changed and then put back.
  const Tree start = t;
  // The order matters, as later records build on earlier ones. "inside" is made in the new folder
  // and then moved to "empty", which leaves the new folder free to be unlinked and makes the last
  // unlink fail. For the same reason undoing has to run backwards.
  const std::vector<R> records = {
      folder(nid(10), nid(2), "new folder", 70),
      file(nid(11), nid(10), "inside", 71),
      symlink(nid(12), NodeId::ROOT, "link", "docs", 72),
      rec(R::Restore{nid(13), nid(1), "back.txt", version(vid(2), 7), model::WriteState::ContentDurable, 73,
                     Xattrs{{"user.a", {1}}}}),
      rename(nid(2), NodeId::ROOT, "Sub moved", 74),   // a folder with children, to another parent
      rename(nid(4), NodeId::ROOT, "B.TXT", 75),       // in place, by another case
      rename(nid(11), nid(5), "inside", 76),          // out of a folder made above
      unlink(nid(12), 77),
      unlink(nid(10), 78),                            // emptied just above
      set_content(nid(3), version(vid(3), 5000), Base::unknown(), 79),
      branch(nid(3), version(vid(4), 9), dev(1), Base::version(vid(3)), 80),
      rec(R::SetContentState{nid(3), vid(4), model::WriteState::ContentFailed, 81}),
      rec(R::DropBranch{nid(3), vid(4), 82}),
      set_xattr(nid(1), "user.k", std::vector<std::uint8_t>{2}),
      rec(R::SetTimes{nid(4), 5, 6, 83}),
      rec(R::SetMode{nid(5), 0700, 84}),
      unlink(nid(5), 85),  // fails: not empty; a refused record notes nothing
  };
  // One object gathers the notes of all the records, so a single undo takes them all back.
  Tree::Undo undo;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto r = t.apply_undoable(records[i], undo);
    // All but the last record must be accepted.
    EXPECT_EQ(r.has_value(), i + 1 < records.size()) << i;
  }
  // Copied before the undo, as the goal for the second round at the end.
  const Tree changed = t;
  // The notes are handed over for good; they fit only the state the tree is in now.
  t.undo(std::move(undo));
  EXPECT_EQ(t.audit(), std::nullopt);
  EXPECT_EQ(t.snapshot(), start.snapshot());
  // Kept beside the nodes and not part of the snapshot, so the total and the counts below are
  // compared on their own.
  EXPECT_EQ(t.total_len(), start.total_len());
  for (const Node& n : start.nodes()) {
    EXPECT_EQ(t.subdir_count(n.id), start.subdir_count(n.id)) << n.name;
    // The root has no parent and so no name to look up.
    if (!n.parent) continue;
    EXPECT_EQ(t.lookup(*n.parent, n.name).value(), n.id) << n.name;
    EXPECT_TRUE(t.may_hold_ignoring_case(*n.parent, n.name)) << n.name;
  }
  // The link was made and removed among the records. Undoing brings it back and removes it again,
  // and its folded name must not stay behind.
  EXPECT_FALSE(t.may_hold_ignoring_case(NodeId::ROOT, "LINK"));
  EXPECT_EQ(t.readdir(NodeId::ROOT).value().size(), start.readdir(NodeId::ROOT).value().size());
  // Leaves out the last record, which is refused. That the others are accepted again shows that no
  // id or name is still held.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) ASSERT_TRUE(t.apply(records[i])) << i;
  EXPECT_EQ(t.snapshot(), changed.snapshot());
  EXPECT_EQ(t.audit(), std::nullopt);
}

}  // namespace
}  // namespace vorn::meta
