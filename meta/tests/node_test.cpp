// Nodes: size, extended-attribute lookup, default modes, and the node's CBOR form with everything
// its reader accepts and refuses.
#include "vorn/meta/node.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::cbor_hex;
using testing::cbor_of;
using testing::cbor_text;
using testing::hex;
using testing::outcome;
using testing::read_strict;
using testing::unhex;

// No parent, an empty name and zero times. Its six-entry encoding is the base to which the
// attribute tests add one more entry.
Node root() {
  Node n;
  n.id = NodeId::ROOT;
  n.kind = NodeKind::folder();
  return n;
}

// A length of 0 gets an empty chunk list, not a chunk of no bytes. Any other length becomes a
// single chunk, so the content length equals len; the callers use 2 and 4. The result of make is
// dereferenced unchecked, so a new length must be one it accepts.
FileVersion version_of_len(std::uint64_t len) {
  model::ContentHash h;
  h.bytes.fill(0x5a);
  FileVersion v;
  v.id = *VersionId::parse("11111111-2222-4333-8444-555555555555");
  v.manifest = len == 0 ? *model::Manifest::make(4, {})
                        : *model::Manifest::make(4, {model::ChunkRef{0, static_cast<std::uint32_t>(len), h}});
  v.txn = model::TxnKey{*codec::Uuid::parse("99999999-8888-4777-8666-555555555555")};
  v.committed_ms = 3;
  return v;
}

// The parent is ROOT, so this node is a direct child of the root and not the root itself. mode,
// xattrs and branches stay unset, which keeps its written map at six entries.
Node file_node(std::optional<Content> content = std::nullopt) {
  Node n;
  n.id = *NodeId::parse("0123abcd-ef45-4789-abcd-ef0123456789");
  n.parent = NodeId::ROOT;
  n.name = "a.txt";
  n.kind = NodeKind::file(std::move(content));
  n.created_ms = 1;
  n.modified_ms = 2;
  return n;
}

// The fixed head of the file node above: id, parent, name.
std::string file_head() {
  // Three pairs with no map head. With kind and the two times from the helpers below the count is
  // six, so a complete node starts with a6. The parent is 0x50 and sixteen zero bytes, written as
  // 32 digits: ROOT given as a value, which is not the same as null.
  return cbor_text("id") + "50 0123abcdef454789abcdef0123456789" + cbor_text("parent") + "50" +
         std::string(32, '0') + cbor_text("name") + cbor_text("a.txt");
}
std::string times() { return cbor_text("created_ms") + "01" + cbor_text("modified_ms") + "02"; }
// The outer key and the tag inside the value are the same word. A folder needs nothing but the
// tag, so the inner map has one entry.
std::string folder_kind() { return cbor_text("kind") + "a1" + cbor_text("kind") + cbor_text("folder"); }

TEST(NodeCodec, RootOfANewTree) {
  // The whole encoding is spelled out as literal bytes, without the text helpers, so an error in
  // those helpers cannot affect this check.
  const std::string want =
      "a6 626964 50 00000000000000000000000000000000 66706172656e74 f6 646e616d65 60"
      " 646b696e64 a1 646b696e64 66666f6c646572"
      " 6a637265617465645f6d73 00 6b6d6f6469666965645f6d73 00";
  const auto bytes = cbor_of(root());
  EXPECT_EQ(hex(bytes), hex(unhex(want)));
  EXPECT_EQ(bytes.size(), 78u);
  auto back = read_strict<Node>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, root());
  // Null must come back as no parent. Reading it as the nil id would make the root its own parent.
  EXPECT_FALSE(back->parent);
}

TEST(NodeCodec, OptionalEntriesAreWrittenOnlyWhenThereIsSomethingToWrite) {
  Node f = file_node();
  // A file without content still writes "content": null.
  EXPECT_EQ(cbor_hex(f), hex(unhex("a6" + file_head() + cbor_text("kind") + "a2" + cbor_text("kind") +
                                   cbor_text("file") + cbor_text("content") + "f6" + times())));
  // Zero is a mode like any other: what counts is whether a value is present, not whether it is
  // nonzero. The extra entry turns a6 into a7.
  f.mode = 0;
  const auto with_mode = cbor_of(f);
  EXPECT_EQ(with_mode[0], 0xa7);
  // mode is written last here: five bytes of key and one of value, so 12 hex digits.
  EXPECT_EQ(hex(with_mode).substr(hex(with_mode).size() - 12), cbor_text("mode") + "00");
  auto back = read_strict<Node>(with_mode);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mode, std::optional<std::uint32_t>(0));

  Node s = file_node();
  s.kind = NodeKind::symlink("../t");
  // The kind stands in the middle of the node, so its bytes are searched for and not compared at
  // an offset. a2 counts the tag and the target.
  EXPECT_NE(cbor_hex(s).find("a2" + cbor_text("kind") + cbor_text("symlink") + cbor_text("target") +
                             cbor_text("../t")),
            std::string::npos);
}

TEST(NodeCodec, ExtendedAttributesInByteOrderAsIntegerArrays) {
  Node n = root();
  // The names go in out of order and must be written in plain byte order: B, which is 0x42, before
  // the small letters, and ab before b although it is longer.
  n.xattrs["b"] = {};
  n.xattrs["ab"] = {0x00, 0x17, 0x18, 0xff};
  n.xattrs["a"] = {1};
  n.xattrs["B"] = {2};
  const std::string h = cbor_hex(n);
  // The values are arrays of integers, so 0x17, which is 23, fits in one byte, while 0x18 and 0xff
  // need 18 in front. An empty value is an empty array, 80.
  const std::string want = cbor_text("xattrs") + "a4" + cbor_text("B") + "8102" + cbor_text("a") + "8101" +
                           cbor_text("ab") + "84 00 17 1818 18ff" + cbor_text("b") + "80";
  EXPECT_EQ(h.substr(h.size() - hex(unhex(want)).size()), hex(unhex(want)));
  EXPECT_EQ(cbor_of(n)[0], 0xa7);
  auto back = read_strict<Node>(cbor_of(n));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, n);
  // An attribute with an empty value still exists: the lookup returns a view of length zero, not
  // an absent result.
  ASSERT_TRUE(back->xattr("b"));
  EXPECT_TRUE(back->xattr("b")->empty());

  // Values as byte strings (definite and indefinite) read the same; a name given twice keeps the last.
  const std::string root_head = hex(cbor_of(root())).substr(2);
  // root_head is the root's encoding without its first byte, the a6 head, so a7 can stand in front
  // and count the added xattrs entry.
  auto read_xattrs = [&](const std::string& value_map) {
    return read_strict<Node>(unhex("a7" + root_head + cbor_text("xattrs") + value_map));
  };
  // 44 heads four bytes at once. 5f opens a byte string in pieces, here one byte and then two,
  // closed by ff, and the pieces join to 00 ff ff.
  auto bytes_form = read_xattrs("a2" + cbor_text("x") + "44 001718ff" + cbor_text("y") + "5f 4100 42ffff ff");
  ASSERT_TRUE(bytes_form) << bytes_form.error().text();
  EXPECT_EQ(bytes_form->xattrs.at("x"), (std::vector<std::uint8_t>{0x00, 0x17, 0x18, 0xff}));
  EXPECT_EQ(bytes_form->xattrs.at("y"), (std::vector<std::uint8_t>{0x00, 0xff, 0xff}));
  // The map head counts both entries. A repeated name is allowed among attributes, unlike a
  // repeated name field of the node itself, which is refused as a duplicate.
  auto twice = read_xattrs("a2" + cbor_text("x") + "8101" + cbor_text("x") + "8102");
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->xattrs.at("x"), std::vector<std::uint8_t>{2});
}

TEST(NodeCodec, RoundTripsAFileWithEverything) {
  Node n = file_node(Content{version_of_len(4), model::WriteState::ContentDurable});
  n.mode = 0600;
  n.xattrs["com.apple.FinderInfo"] = std::vector<std::uint8_t>(32, 7);
  // The two branches take different paths: one has Base::empty() and a text after the device, the
  // other Base::unknown(), no text and a version of length 0.
  n.branches.push_back(Branch{version_of_len(2), model::WriteState::RecordDurable, Base::empty(),
                              *DeviceId::parse("0123abcd-ef45-4789-abcd-ef0123456789"), "Mac", 5});
  n.branches.push_back(Branch{version_of_len(0), model::WriteState::ContentFailed, Base::unknown(),
                              DeviceId::make(), std::nullopt, 6});
  const auto bytes = cbor_of(n);
  // The six fixed entries plus mode, xattrs and branches make nine.
  EXPECT_EQ(bytes[0], 0xa9);
  auto back = read_strict<Node>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, n);
  // Writing the node again must give the same bytes, which equality of the two nodes alone would
  // not show.
  EXPECT_EQ(cbor_of(*back), bytes);
}

TEST(NodeCodec, KindForms) {
  // kind goes after the times here, while the writer puts it before them, so the rows that read
  // also show that this order is free.
  const std::string head = "a6" + file_head() + times();
  auto node_with_kind = [&](const std::string& kind) {
    return read_strict<Node>(unhex(head + cbor_text("kind") + kind));
  };
  // The content is kept whole and also as its version and state apart, so that the cases can
  // rebuild it as an array or with integer keys. The pieces must describe the same value as
  // with_content.
  const std::string content_hex = hex(cbor_of(Content{version_of_len(4), model::WriteState::ContentDurable}));
  const std::string version_hex = hex(cbor_of(version_of_len(4)));
  const std::string state_hex = cbor_text("content-durable");
  const NodeKind with_content = NodeKind::file(Content{version_of_len(4), model::WriteState::ContentDurable});
  // In the array form the kind's name comes first and is not counted, so 81 with file is length 0
  // and refused, although a map without content reads as a file with none. Content has no tag, so
  // there 81 is length 1. Integer keys are positions: 0 is content in a file, and inside content 0
  // is version and 1 is state. Names and the target may also be byte strings.
  struct Case {
    std::string kind;
    // c1 is a tag. In front of the kind's map or of content it makes the read fail, whereas
    // NodeReadingRules has tags skipped in front of the node and of created_ms. That row cuts the
    // outer key off folder_kind, which leaves the inner map.
    std::string text;
    // The refused rows leave this at its default, and it is not compared for them.
    NodeKind want;
  } cases[] = {
      {"a2" + cbor_text("target") + cbor_text("t") + cbor_text("kind") + cbor_text("symlink"), "ok",
       NodeKind::symlink("t")},
      {"82" + cbor_text("symlink") + cbor_text("t"), "ok", NodeKind::symlink("t")},
      {"81" + cbor_text("folder"), "ok", NodeKind::folder()},
      {"a3" + cbor_text("x") + "a1 6179 80" + cbor_text("kind") + cbor_text("folder") + "01 02", "ok",
       NodeKind::folder()},
      {"a1" + cbor_text("kind") + cbor_text("file"), "ok", NodeKind::file()},
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "f7", "ok", NodeKind::file()},
      {"a2 44" + testing::hex_of_text("kind") + "44" + testing::hex_of_text("file") + "00" + content_hex, "ok",
       with_content},
      {"a2" + cbor_text("kind") + cbor_text("file") + "47" + testing::hex_of_text("content") + "82" +
           version_hex + state_hex,
       "ok", with_content},
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "a2 01" + state_hex + "00" +
           version_hex,
       "ok", with_content},
      {"a2" + cbor_text("kind") + cbor_text("symlink") + cbor_text("target") + "42 c3a9", "ok",
       NodeKind::symlink("\xc3\xa9")},
      // refusals
      {"a1" + cbor_text("kind") + "00", "invalid type: integer `0`, expected str or bytes", {}},
      {"a1" + cbor_text("kind") + cbor_text("dir"), "unknown variant `dir`, expected one of `folder`, `file`, `symlink`",
       {}},
      {"a1" + cbor_text("target") + cbor_text("t"), "missing field `kind`", {}},
      {"80", "missing field `kind`", {}},
      {"a2" + cbor_text("kind") + cbor_text("folder") + cbor_text("kind") + cbor_text("folder"),
       "duplicate field `kind`", {}},
      {"a1" + cbor_text("kind") + cbor_text("symlink"), "missing field `target`", {}},
      {"a3" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "f6" + cbor_text("content") + "f6",
       "duplicate field `content`", {}},
      {"82" + cbor_text("folder") + "01", "invalid length 1, expected 0 elements in sequence", {}},
      {"81" + cbor_text("file"), "invalid length 0, expected struct variant NodeKind::File with 1 element", {}},
      {"83" + cbor_text("file") + "f6 f6", "invalid length 2, expected 1 element in sequence", {}},
      {"81" + cbor_text("symlink"), "invalid length 0, expected struct variant NodeKind::Symlink with 1 element",
       {}},
      {"83" + cbor_text("symlink") + cbor_text("a") + cbor_text("b"),
       "invalid length 2, expected 1 element in sequence", {}},
      {"a2" + cbor_text("kind") + cbor_text("file") + "20 f6", "invalid type: integer `-1`, expected field identifier",
       {}},
      {cbor_text("folder"), "invalid type: string, expected internally tagged enum NodeKind", {}},
      {"c1" + folder_kind().substr(cbor_text("kind").size()),
       "invalid type: enum, expected internally tagged enum NodeKind", {}},
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "c1 f6",
       "untagged and internally tagged enums do not support enum input", {}},
      // content
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "a1" + cbor_text("version") +
           version_hex,
       "missing field `state`", {}},
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "81" + version_hex,
       "invalid length 1, expected struct Content with 2 elements", {}},
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + "83" + version_hex + state_hex + "00",
       "invalid length 3, expected 2 elements in sequence", {}},
      {"a2" + cbor_text("kind") + cbor_text("file") + cbor_text("content") + cbor_text("x"),
       "invalid type: string \"x\", expected struct Content", {}},
  };
  for (const auto& c : cases) {
    auto r = node_with_kind(c.kind);
    EXPECT_EQ(outcome(r), c.text) << c.kind;
    if (r) {
      EXPECT_EQ(r->kind, c.want) << c.kind;
    }
  }
}

TEST(NodeCodec, NodeReadingRules) {
  // head gives three pairs, kind one and times two, so a6 heads a complete node and each further
  // entry adds one to the count.
  const std::string head = file_head();
  const std::string kind = folder_kind();
  // 1a ffffffff is the largest mode that fits in 32 bits, and 1b 0000000100000000 is one more. 81
  // 190100 holds 256, too large for an attribute byte. c2 49 heads a nine-byte integer equal to 2
  // to the power 64, past the range of a time.
  struct Case {
    std::string cbor;
    // The value of the unknown entry is a map whose key is itself a map, so skipping has to step
    // over nested values whole. An attribute value given as text is refused, although a byte
    // string is accepted in its place.
    std::string text;
  } cases[] = {
      // an unknown entry of any type is skipped; byte-string keys; tags in front of values skipped
      {"a7" + head + kind + times() + cbor_text("zz") + "a1 a0 81 a0", "ok"},
      {"c1 bf" + head + kind + "4a" + testing::hex_of_text("created_ms") + "c1 01" + cbor_text("modified_ms") +
           "02 ff",
       "ok"},
      {"a8" + head + kind + times() + cbor_text("mode") + "f6" + cbor_text("branches") + "80", "ok"},
      {"a6" + cbor_text("id") + "50 0123abcdef454789abcdef0123456789" + cbor_text("parent") + "f7" +
           cbor_text("name") + cbor_text("a.txt") + kind + times(),
       "ok"},
      {"86 00 00 00 00 00 00", "invalid type: sequence, expected map"},
      {"a0", "missing field `id`"},
      {"a4" + cbor_text("kind") + "a1" + cbor_text("kind") + cbor_text("folder") + times() +
           cbor_text("name") + "60",
       "missing field `id`"},
      {"a5" + head + kind + cbor_text("modified_ms") + "02", "missing field `created_ms`"},
      {"a7" + head + kind + times() + cbor_text("name") + "60", "duplicate field `name`"},
      {"a7" + head + kind + times() + "01 00", "invalid type: integer `1`, expected str or bytes"},
      {"a6" + cbor_text("id") + "50 0123abcdef454789abcdef0123456789" + cbor_text("parent") + "f6" +
           cbor_text("name") + "01" + kind + times(),
       "invalid type: integer `1`, expected string"},
      {"a6" + head + kind + cbor_text("created_ms") + cbor_text("1") + cbor_text("modified_ms") + "02",
       "invalid type: string, expected integer"},
      {"a6" + head + kind + cbor_text("created_ms") + "20" + cbor_text("modified_ms") + "02",
       "unexpected negative integer"},
      {"a6" + head + kind + cbor_text("created_ms") + "c2 49 010000000000000000" + cbor_text("modified_ms") + "02",
       "integer too large"},
      {"a7" + head + kind + times() + cbor_text("mode") + "1b 0000000100000000", "integer too large"},
      {"a7" + head + kind + times() + cbor_text("mode") + "1a ffffffff", "ok"},
      {"a7" + head + kind + times() + cbor_text("mode") + cbor_text("x"), "invalid type: string, expected integer"},
      {"a7" + head + kind + times() + cbor_text("xattrs") + "a1" + cbor_text("x") + "81 190100",
       "integer too large"},
      {"a7" + head + kind + times() + cbor_text("xattrs") + "a1" + cbor_text("x") + "81 20",
       "unexpected negative integer"},
      {"a7" + head + kind + times() + cbor_text("xattrs") + "a1" + cbor_text("x") + cbor_text("v"),
       "invalid type: string, expected array"},
      {"a7" + head + kind + times() + cbor_text("xattrs") + "80", "invalid type: sequence, expected map"},
      {"a7" + head + kind + times() + cbor_text("branches") + "a0", "invalid type: map, expected array"},
  };
  // For the rows that read, this checks success only, not the resulting node.
  for (const auto& c : cases) EXPECT_EQ(outcome(read_strict<Node>(unhex(c.cbor))), c.text) << c.cbor;
}

TEST(Node, LenCountsContentBytesAndTargetBytes) {
  EXPECT_EQ(root().len(), 0u);
  // No content and content of length zero both give 0, so len alone cannot tell them apart.
  EXPECT_EQ(file_node().len(), 0u);
  EXPECT_EQ(file_node(Content{version_of_len(0), model::WriteState::RecordDurable}).len(), 0u);
  EXPECT_EQ(file_node(Content{version_of_len(4), model::WriteState::RecordDurable}).len(), 4u);
  Node s = file_node();
  s.kind = NodeKind::symlink("caf\xc3\xa9");  // four characters, five bytes
  EXPECT_EQ(s.len(), 5u);
}

TEST(Node, XattrLookupIsExactAndBorrows) {
  Node n = file_node();
  n.xattrs["Readme"] = {1, 2};
  auto v = n.xattr("Readme");
  ASSERT_TRUE(v);
  // The same address shows that the lookup hands out a view of the map's own storage, so the view
  // must not be used after that attribute is removed or its value reallocated.
  EXPECT_EQ(v->data(), n.xattrs.at("Readme").data());
  EXPECT_EQ(v->size(), 2u);
  // Lookup does not fold case, and a name that is just the beginning of a stored one does not
  // match.
  EXPECT_FALSE(n.xattr("readme"));
  EXPECT_FALSE(n.xattr("Readm"));
}

TEST(Node, DefaultModes) {
  Node s = file_node();
  s.kind = NodeKind::symlink("t");
  Node d = file_node();
  d.kind = NodeKind::folder();
  // root() and d are both folders, yet their defaults differ, 0777 against 0755, so the default
  // depends on the node being the root as well as on its kind.
  EXPECT_EQ(root().default_mode(), 0777u);
  EXPECT_EQ(file_node().default_mode(), 0644u);
  EXPECT_EQ(d.default_mode(), 0755u);
  EXPECT_EQ(s.default_mode(), 0777u);
  Node m = file_node();
  m.mode = 0600;
  // A mode that is set wins over the file default of 0644; d has none, so effective_mode falls
  // back to its default.
  EXPECT_EQ(m.effective_mode(), 0600u);
  EXPECT_EQ(d.effective_mode(), 0755u);
}

}  // namespace
}  // namespace vorn::meta
