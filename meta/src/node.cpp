#include "vorn/meta/node.h"

#include <array>
#include <limits>

#include "strict_int.h"

namespace vorn::meta {

std::string_view NodeKind::name() const {
  static constexpr std::array<std::string_view, 3> names = {"folder", "file", "symlink"};
  return names[v.index()];
}

const Content* Node::content() const {
  const auto* f = kind.as_file();
  return f && f->content ? &*f->content : nullptr;
}

std::uint64_t Node::len() const {
  if (const auto* c = content()) return c->version.manifest.len;
  if (const auto* s = kind.as_symlink()) return s->target.size();
  return 0;
}

std::optional<std::span<const std::uint8_t>> Node::xattr(std::string_view attr) const {
  auto it = xattrs.find(attr);
  if (it == xattrs.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

std::uint32_t Node::default_mode() const {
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

constexpr std::array<std::string_view, 3> kind_names = {"folder", "file", "symlink"};
constexpr std::string_view kind_expecting = "internally tagged enum NodeKind";

constexpr auto content_desc = describe_struct<Content>("struct Content", field("version", &Content::version),
                                                       field("state", &Content::state));
constexpr auto file_desc = describe_struct<NodeKind::File>(
    "struct variant NodeKind::File", field("content", &NodeKind::File::content, Absent::MapOnly));
constexpr auto symlink_desc = describe_struct<NodeKind::Symlink>("struct variant NodeKind::Symlink",
                                                                 field("target", &NodeKind::Symlink::target));

enum NodeField : std::size_t { Id, Parent, Name, KindF, Created, Modified, XattrsF, Mode, Branches, FieldCount };
constexpr std::array<std::string_view, FieldCount> node_fields = {
    "id", "parent", "name", "kind", "created_ms", "modified_ms", "xattrs", "mode", "branches"};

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
    auto b = meta::detail::read_uint_within(e, ctx, 255);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// A name given twice keeps the value that comes last.
Result<meta::Xattrs> read_xattrs(Val v, Ctx ctx) {
  Val m = skip_tags(v, ctx);
  if (m.kind() != Kind::Map) return std::unexpected(invalid_type(m, ctx, "map"));
  meta::Xattrs out;
  Val k = m.first();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    Val value = k.after();
    Val next = value.after();
    auto name = read_text(k, ctx);
    if (!name) return std::unexpected(std::move(name.error()));
    auto bytes = read_xattr_value(value, ctx);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.insert_or_assign(std::string(*name), std::move(*bytes));
    k = next;
  }
  return out;
}

Result<std::optional<std::uint32_t>> read_mode(Val v, Ctx ctx) {
  if (skip_tags(v, ctx).is_null()) return std::optional<std::uint32_t>{};
  auto m = meta::detail::read_uint_within(v, ctx, std::numeric_limits<std::uint32_t>::max());
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*m));
}

// Reads one field's value into the node; `seen` was checked by the caller.
Result<void> read_node_field(std::size_t f, Val value, Ctx ctx, Node& n) {
  auto take = [](auto&& r, auto& into) -> Result<void> {
    if (!r) return std::unexpected(std::move(r.error()));
    into = std::move(*r);
    return {};
  };
  switch (f) {
    case Id: return take(Codec<meta::NodeId>::read(value, ctx), n.id);
    case Parent: return take(Codec<std::optional<meta::NodeId>>::read(value, ctx), n.parent);
    case Name: {
      auto t = read_text(value, ctx);
      if (!t) return std::unexpected(std::move(t.error()));
      n.name.assign(*t);
      return {};
    }
    case KindF: return take(Codec<NodeKind>::read(value, ctx), n.kind);
    case Created: return take(read_uint(value, ctx, std::numeric_limits<std::uint64_t>::max(), "u64"), n.created_ms);
    case Modified: return take(read_uint(value, ctx, std::numeric_limits<std::uint64_t>::max(), "u64"), n.modified_ms);
    case XattrsF: return take(read_xattrs(value, ctx), n.xattrs);
    case Mode: return take(read_mode(value, ctx), n.mode);
    case Branches: return take(Codec<std::vector<meta::Branch>>::read(value, ctx), n.branches);
    default: return {};
  }
}

}  // namespace

void Codec<Content>::write(CborWriter& w, const Content& c) { write_struct(w, c, content_desc); }
Result<Content> Codec<Content>::read(Val v, Ctx ctx) { return read_struct(v, ctx, content_desc); }

void Codec<NodeKind>::write(CborWriter& w, const NodeKind& k) {
  if (k.is_folder()) {
    w.map(1);
  } else {
    w.map(2);
  }
  w.text("kind");
  w.text(k.name());
  if (const auto* f = k.as_file()) {
    w.text("content");
    Codec<std::optional<Content>>::write(w, f->content);
  } else if (const auto* s = k.as_symlink()) {
    w.text("target");
    w.text(s->target);
  }
}

Result<NodeKind> Codec<NodeKind>::read(Val v, Ctx ctx) {
  auto t = read_tagged(v, ctx, "kind", kind_names.data(), kind_names.size(), kind_expecting);
  if (!t) return std::unexpected(std::move(t.error()));
  // The tag may stand after the fields, so what is left is read as a record's insides.
  const Ctx inner = ctx.inside_record();
  const Body& body = t->body;
  switch (t->variant) {
    case 0: {
      // A folder has no fields: further map entries are dropped, an array must end at its tag.
      const Val c = body.container;
      if (c.kind() == Kind::Array && c.size() > body.skip_front)
        return std::unexpected(invalid_length(c.size() - body.skip_front, in_sequence(0)).at(c));
      return NodeKind::folder();
    }
    case 1: {
      auto f = read_struct_body(body, inner, file_desc);
      if (!f) return std::unexpected(std::move(f.error()));
      return NodeKind{std::move(*f)};
    }
    default: {
      auto s = read_struct_body(body, inner, symlink_desc);
      if (!s) return std::unexpected(std::move(s.error()));
      return NodeKind{std::move(*s)};
    }
  }
}

void Codec<Node>::write(CborWriter& w, const Node& n) {
  w.map(6 + (n.xattrs.empty() ? 0u : 1u) + (n.mode ? 1u : 0u) + (n.branches.empty() ? 0u : 1u));
  w.text("id");
  Codec<meta::NodeId>::write(w, n.id);
  w.text("parent");
  Codec<std::optional<meta::NodeId>>::write(w, n.parent);
  w.text("name");
  w.text(n.name);
  w.text("kind");
  Codec<NodeKind>::write(w, n.kind);
  w.text("created_ms");
  w.uint(n.created_ms);
  w.text("modified_ms");
  w.uint(n.modified_ms);
  if (!n.xattrs.empty()) {
    w.text("xattrs");
    w.map(n.xattrs.size());
    for (const auto& [name, value] : n.xattrs) {
      w.text(name);
      write_byte_seq(w, value);
    }
  }
  if (n.mode) {
    w.text("mode");
    w.uint(*n.mode);
  }
  if (!n.branches.empty()) {
    w.text("branches");
    Codec<std::vector<meta::Branch>>::write(w, n.branches);
  }
}

Result<Node> Codec<Node>::read(Val v, Ctx ctx) {
  Val m = skip_tags(v, ctx);
  if (m.kind() != Kind::Map) return std::unexpected(invalid_type(m, ctx, "map"));
  Node n;
  std::array<bool, FieldCount> seen{};
  Val k = m.first();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    Val value = k.after();
    Val next = value.after();
    auto f = field_index(k, ctx, node_fields.data(), node_fields.size());
    if (!f) return std::unexpected(std::move(f.error()));
    if (*f != npos) {
      if (seen[*f]) return std::unexpected(duplicate_field(node_fields[*f]).at(k));
      seen[*f] = true;
      if (auto r = read_node_field(*f, value, ctx, n); !r) return std::unexpected(std::move(r.error()));
    }
    k = next;
  }
  for (std::size_t f : {Id, Name, KindF, Created, Modified})
    if (!seen[f]) return std::unexpected(missing_field(node_fields[f]).at(m));
  return n;
}

}  // namespace vorn::codec
