// `Attr` from a tree node, and the blank resource fork rule.
#include "vorn/engine/attr.h"

#include <algorithm>

namespace vorn::engine {

Attr Attr::from_node(const meta::Node& node, const std::optional<StagedView>& staged) {
  Attr a;
  a.id = node.id;
  a.parent = node.parent;
  a.kind = node.kind.is_folder() ? Kind::Directory : node.kind.is_symlink() ? Kind::Symlink : Kind::File;
  a.created_ms = node.created_ms;
  a.xattr_names.reserve(node.xattrs.size());
  for (const auto& [name, value] : node.xattrs) a.xattr_names.push_back(name);
  // A staged file's length wins over the length recorded in the tree. Taking the later of the two
  // times keeps a staged time that is older than the node's from moving the date backwards.
  if (staged) {
    a.size = staged->size;
    a.alloc_size = staged->size;
    a.modified_ms = std::max(node.modified_ms, staged->modified_ms);
    a.readable = true;
    a.staged = true;
  } else {
    a.size = node.len();
    a.modified_ms = node.modified_ms;
    const meta::Content* content = node.content();
    // Without a staged copy, a node is readable only once its content is durable; a node with no
    // content at all comes out as not readable.
    a.readable = content != nullptr && content->state == model::WriteState::ContentDurable;
  }
  a.mode = node.effective_mode();
  return a;
}

namespace attributes {

namespace {
std::uint32_t be32(std::span<const std::uint8_t> v, std::size_t at) {
  return (std::uint32_t{v[at]} << 24) | (std::uint32_t{v[at + 1]} << 16) | (std::uint32_t{v[at + 2]} << 8) |
         std::uint32_t{v[at + 3]};
}
}  // namespace

bool blank_fork(std::string_view name, std::span<const std::uint8_t> value) {
  if (name != resource_fork) return false;
  if (value.empty()) return true;
  // The four header words fill 16 bytes and `be32` does no bounds check, so anything shorter must
  // leave here.
  if (value.size() < 16) return false;
  const std::uint64_t map_offset = be32(value, 4), data_len = be32(value, 8), map_len = be32(value, 12);
  // With map_offset 256, data_len 0 and map_len 30, a value of 286 bytes is blank and one of 287
  // is not.
  return data_len == 0 && value.size() == map_offset + map_len;
}

}  // namespace attributes

}  // namespace vorn::engine
