/*
 * Answers simple questions about a node (its content, length, attributes and default mode) and
 * maps nodes to and from CBOR. The node descriptor pulls in the kind, which is tagged by its
 * "kind" key, and two hand-written field codecs: one for extended attributes, which accepts two
 * value forms, and one for the mode, which checks its range. Reading stops at the first field that
 * fails and returns that error.
 */
#include "vorn/meta/node.h"

#include <array>
#include <limits>

#include "strict_int.h"

#include "vorn/base/try.h"

namespace vorn::meta {

std::string_view NodeKind::name() const {
  return base::label_of(v);
}

// Null for folders, for symlinks and for files without content yet. The pointer leads into this
// node, so it is good only while the node lives and its kind is not changed.
const Content* Node::content() const {
  const auto* f = kind.as_file();
  return f && f->content ? &*f->content : nullptr;
}

// A symlink's length is the byte count of its target, so "a/b" gives 3; folders and files without
// content give 0.
std::uint64_t Node::len() const {
  if (const auto* c = content()) return c->version.manifest.len;
  if (const auto* s = kind.as_symlink()) return s->target.size();
  return 0;
}

// An attribute with an empty value gives an empty span, a missing one gives nullopt. The span
// views the map's own bytes, so changing or removing the attribute invalidates it.
std::optional<std::span<const std::uint8_t>> Node::xattr(std::string_view attr) const {
  auto it = xattrs.find(attr);
  if (it == xattrs.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

std::uint32_t Node::default_mode() const {
  // The root is picked out by id before the kinds are tested; otherwise it could get an ordinary
  // folder's mode.
  if (id.is_root()) return default_root_mode;
  if (kind.is_folder()) return default_folder_mode;
  if (kind.is_symlink()) return default_symlink_mode;
  return default_file_mode;
}

}  // namespace vorn::meta

namespace vorn::codec {

using meta::Content;
using meta::Node;
using meta::NodeKind;

namespace {

constexpr auto content_desc = describe_struct<Content>("struct Content", field("version", &Content::version),
                                                       field("state", &Content::state));
constexpr auto folder_desc = describe_struct<NodeKind::Folder>("struct variant NodeKind::Folder");
constexpr auto file_desc = describe_struct<NodeKind::File>(
    "struct variant NodeKind::File", field("content", &NodeKind::File::content, Absent::MapOnly));
constexpr auto symlink_desc = describe_struct<NodeKind::Symlink>("struct variant NodeKind::Symlink",
                                                                 field("target", &NodeKind::Symlink::target));
// The names and the descriptors stand in the same order: folder, file, symlink. A new kind must go
// to the same place in both.
constexpr auto kind_desc = describe_tagged("kind", "internally tagged enum NodeKind", &NodeKind::v,
                                           std::array<std::string_view, 3>{"folder", "file", "symlink"}, TagRules{},
                                           folder_desc, file_desc, symlink_desc);

// An extended attribute's value: an array of integers 0 to 255 (what the writer produces), or a
// byte string of any length form.
Result<std::vector<std::uint8_t>> read_xattr_value(Val v, Ctx ctx) {
  Val x = skip_tags(v, ctx);
  if (x.kind() == Kind::Bytes) {
    auto b = x.bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  if (x.kind() != Kind::Array) return std::unexpected(invalid_type(x, ctx, "array"));
  std::vector<std::uint8_t> out;
  out.reserve(x.size());
  Val e = x.first();
  for (std::uint32_t i = 0; i < x.size(); ++i, e = e.after()) {
    // The limit makes the cast below lossless: 255 is taken, while 256 fails the whole value
    // instead of wrapping to 0.
    VORN_TRY(auto b, meta::detail::read_uint_within(e, ctx, 255));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// A node's extended attributes: written as a map of name to a sequence of integers; a value is
// read from that or from a byte string. A name given twice keeps the value that comes last.
struct NodeXattrs {
  static void write(CborWriter& w, const meta::Xattrs& x) {
    w.map(x.size());
    for (const auto& [name, value] : x) {
      w.text(name);
      write_byte_seq(w, value);
    }
  }
  static Result<meta::Xattrs> read(Val v, Ctx ctx) {
    Val m = skip_tags(v, ctx);
    if (m.kind() != Kind::Map) return std::unexpected(invalid_type(m, ctx, "map"));
    meta::Xattrs out;
    Val k = m.first();
    for (std::uint32_t i = 0; i < m.size(); ++i) {
      // Keys and values lie one after the other, so the value follows its key and the next key
      // follows that value.
      Val value = k.after();
      Val next = value.after();
      VORN_TRY(auto name, read_text(k, ctx));
      VORN_TRY(auto bytes, read_xattr_value(value, ctx));
      // A plain insert would keep the first of two equal names.
      out.insert_or_assign(std::string(name), std::move(bytes));
      k = next;
    }
    return out;
  }
};

// A mode past 32 bits is "integer too large", as for the other fixed-width node integers.
struct NodeMode {
  static void write(CborWriter& w, const std::optional<std::uint32_t>& m) {
    if (m) w.uint(*m);
    else w.null();
  }
  static Result<std::optional<std::uint32_t>> read(Val v, Ctx ctx) {
    // An explicit null reads as no mode, the same as a missing key.
    if (skip_tags(v, ctx).is_null()) return std::optional<std::uint32_t>{};
    // 4294967295 still fits; 4294967296 is refused, so the cast below drops no bits.
    VORN_TRY(auto m, meta::detail::read_uint_within(v, ctx, std::numeric_limits<std::uint32_t>::max()));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(m));
  }
};

// Attributes, mode and branches are left out when empty or unset, so they must stay optional on
// reading, or nodes written here would not read back.
constexpr auto node_desc = describe_struct<Node>(
    "struct Node", field("id", &Node::id), field("parent", &Node::parent, Absent::Anywhere), field("name", &Node::name),
    field("kind", &Node::kind), field("created_ms", &Node::created_ms), field("modified_ms", &Node::modified_ms),
    field_via<NodeXattrs>("xattrs", &Node::xattrs, Absent::Anywhere, WriteAs::OmitIfEmpty),
    field_via<NodeMode>("mode", &Node::mode, Absent::Anywhere, WriteAs::OmitIfNone),
    field("branches", &Node::branches, Absent::Anywhere, WriteAs::OmitIfEmpty));

}  // namespace

void Codec<Content>::write(CborWriter& w, const Content& c) { write_struct(w, c, content_desc); }
Result<Content> Codec<Content>::read(Val v, Ctx ctx) { return read_struct(v, ctx, content_desc); }

void Codec<NodeKind>::write(CborWriter& w, const NodeKind& k) { write_tagged_record(w, k, kind_desc); }
Result<NodeKind> Codec<NodeKind>::read(Val v, Ctx ctx) { return read_tagged_record(v, ctx, kind_desc); }

// Nodes are read from maps only, also where structures may come as arrays: a snapshot names
// every field.
void Codec<Node>::write(CborWriter& w, const Node& n) { write_struct(w, n, node_desc); }
Result<Node> Codec<Node>::read(Val v, Ctx ctx) {
  Val m = skip_tags(v, ctx);
  if (m.kind() != Kind::Map) return std::unexpected(invalid_type(m, ctx, "map"));
  // The body reader is given the map found above, which passes by the array form that read_struct
  // may accept.
  return read_struct_body(Body{m}, ctx, node_desc);
}

}  // namespace vorn::codec
