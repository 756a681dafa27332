// Rebuilding a store from what another one shows: every node as a local record of a new store.
#include <deque>

#include "store_shared.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"

namespace vorn::meta {

StoreResult<MetaStore> MetaStore::rebuild_from_view(const std::filesystem::path& path) const {
  using R = WalRecord;
  const Tree& source = tree();
  OpenSettings settings;
  settings.now_ms = now_ms_;
  auto opened = open_inner(path, true, settings);
  if (!opened) return opened;
  MetaStore& out = *opened;
  // Comes before the first commit, so the new records don't reuse sequence numbers up to this
  // store's `last_seq_`.
  VORN_TRY(out.reserve_local_seq_through(last_seq_));

  // Breadth first, so a folder's own record is committed before those of its children, which name
  // it as their parent.
  std::deque<NodeId> queue{NodeId::ROOT};
  std::vector<const Node*> visited;
  // The root gets no create record; it is noted here only so the last loop carries over its
  // attributes and mode.
  if (auto root = source.get(NodeId::ROOT)) visited.push_back(*root);
  while (!queue.empty()) {
    const NodeId folder = queue.front();
    queue.pop_front();
    auto children = source.readdir(folder);
    if (!children) continue;
    for (const Tree::Entry& e : *children) {
      const Node& n = *e.node;
      R record = std::visit(
          Overloaded{
              [&](const NodeKind::Folder&) { return R{R::CreateFolder{n.id, folder, n.name, n.created_ms}}; },
              [&](const NodeKind::File& f) {
                // A file without content has no version to restore, so it is merely created. The
                // other case keeps node id, version and write state.
                if (!f.content) return R{R::CreateFile{n.id, folder, n.name, n.created_ms}};
                return R{R::Restore{n.id, folder, n.name, f.content->version, f.content->state, n.created_ms, n.xattrs}};
              },
              [&](const NodeKind::Symlink& l) { return R{R::CreateSymlink{n.id, folder, n.name, l.target, n.created_ms}}; },
          },
          n.kind.v);
      VORN_TRY(out.commit(record));
      if (n.kind.is_folder()) queue.push_back(n.id);
      // Branches follow their file's record, since each refers to the node by id.
      for (const Branch& b : n.branches)
        if (auto r = out.commit({R::Branch{n.id, b.version, b.state, b.base, b.device, b.who, b.at_ms}}); !r)
          return std::unexpected(std::move(r.error()));
      visited.push_back(&n);
    }
  }
  // Attributes and modes go in once all visited nodes exist, stamped with `modified_ms`, whereas
  // the records above carry `created_ms`.
  for (const Node* n : visited) {
    for (const auto& [name, value] : n->xattrs)
      if (auto r = out.commit({R::SetXattr{n->id, name, value, n->modified_ms}}); !r)
        return std::unexpected(std::move(r.error()));
    if (n->mode)
      if (auto r = out.commit({R::SetMode{n->id, *n->mode, n->modified_ms}}); !r)
        return std::unexpected(std::move(r.error()));
  }
  // A failed sync is returned as an error instead of the new store.
  VORN_TRY(out.sync());
  return opened;
}

}  // namespace vorn::meta
