/*
 * Turns one record of the server's log into the changes an observer is told of. Records that put a
 * node in a place yield a named entry, and those that alter a node where it stands yield an
 * attribute change. Renames and unlinks also look up the node's old entry, so the mirror passed in
 * must not have the record applied yet.
 */
#include "vorn/sync/observer.h"

#include "vorn/base/overloaded.h"

namespace vorn::sync::observer {

std::vector<RemoteChange> changes_of(const meta::Tree& mirror, const meta::GlobalRecord& g) {
  using R = meta::WalRecord;
  std::vector<RemoteChange> out;
  // The entry the node stood at before the record, when the mirror holds it.
  auto old_place = [&](const meta::NodeId& id) {
    // A node that the mirror lacks, or one without a parent, adds nothing.
    auto n = mirror.get(id);
    if (n && (*n)->parent) out.push_back(RemoteChange::named((*n)->name, *(*n)->parent, id));
  };
  // There is no catch-all arm, so a record kind not handled here fails to compile.
  std::visit(Overloaded{
                 [&](const R::CreateFolder& r) { out.push_back(RemoteChange::named(r.name, r.parent, r.id)); },
                 [&](const R::CreateFile& r) { out.push_back(RemoteChange::named(r.name, r.parent, r.id)); },
                 [&](const R::Restore& r) { out.push_back(RemoteChange::named(r.name, r.parent, r.id)); },
                 [&](const R::CreateSymlink& r) { out.push_back(RemoteChange::named(r.name, r.parent, r.id)); },
                 [&](const R::SetContent& r) { out.push_back(RemoteChange::attributes(r.file)); },
                 [&](const R::Branch& r) { out.push_back(RemoteChange::attributes(r.file)); },
                 [&](const R::DropBranch& r) { out.push_back(RemoteChange::attributes(r.file)); },
                 [&](const R::SetContentState& r) { out.push_back(RemoteChange::attributes(r.file)); },
                 [&](const R::Rename& r) {
                   // Moving "a" in folder 1 to "b" in folder 2 gives three changes in order: the
                   // node's attributes, "a" in folder 1, then "b" in folder 2.
                   out.push_back(RemoteChange::attributes(r.id));
                   old_place(r.id);
                   out.push_back(RemoteChange::named(r.new_name, r.new_parent, r.id));
                 },
                 [&](const R::Unlink& r) {
                   out.push_back(RemoteChange::attributes(r.id));
                   old_place(r.id);
                 },
                 [&](const R::SetXattr& r) { out.push_back(RemoteChange::attributes(r.id)); },
                 [&](const R::SetTimes& r) { out.push_back(RemoteChange::attributes(r.id)); },
                 [&](const R::SetMode& r) { out.push_back(RemoteChange::attributes(r.id)); },
             },
             g.record.v);
  return out;
}

}  // namespace vorn::sync::observer
