/*
 * Works out, from one log record and the tree, the ledger effects it implies: name rows for the
 * name history, and installs, retirements and failure marks for versions. No database is touched
 * here; detail::apply_ledger carries the effects out in list order. The tree must be as it was
 * before the record is applied, because the version a SetContent replaces and the name an Unlink
 * ends are read from it.
 */
#include "vorn/meta/store_versions.h"

#include "vorn/base/overloaded.h"

namespace vorn::meta::versions {

namespace {

using R = WalRecord;

void name_of_create(const NodeId& id, const NodeId& parent, const std::string& name, NameKind kind,
                    std::uint64_t at_ms, Effects& out) {
  out.push_back({Effect::Name{id, at_ms, NameRow{parent, name, kind, true}}});
}

void append_names(const Tree& tree, const WalRecord& record, Effects& out) {
  std::visit(Overloaded{
                 [&](const R::CreateFolder& r) { name_of_create(r.id, r.parent, r.name, NameKind::Folder, r.at_ms, out); },
                 [&](const R::CreateFile& r) { name_of_create(r.id, r.parent, r.name, NameKind::File, r.at_ms, out); },
                 [&](const R::Restore& r) { name_of_create(r.id, r.parent, r.name, NameKind::File, r.at_ms, out); },
                 [&](const R::CreateSymlink& r) {
                   name_of_create(r.id, r.parent, r.name, NameKind::Symlink, r.at_ms, out);
                 },
                 [&](const R::Rename& r) {
                   // A rename carries no kind, so the tree supplies it; an id the tree does not
                   // hold gives no row.
                   auto n = tree.get(r.id);
                   if (!n) return;
                   out.push_back({Effect::Name{r.id, r.at_ms,
                                               NameRow{r.new_parent, r.new_name, name_kind_of((*n)->kind), true}}});
                 },
                 [&](const R::Unlink& r) {
                   auto n = tree.get(r.id);
                   if (!n) return;
                   // The record holds just an id and a time, so the last name and folder come from
                   // the node. The row is marked not alive, which lets a sweep drop the node's
                   // whole history once that row is old enough.
                   const Node& node = **n;
                   out.push_back({Effect::Name{
                       r.id, r.at_ms,
                       NameRow{node.parent.value_or(NodeId::ROOT), node.name, name_kind_of(node.kind), false}}});
                 },
                 [](const auto&) {},
             },
             record.v);
}

// `retired` stays unset, so the entry counts as current unless the caller marks it. A null `node`
// leaves name and parent at their defaults.
VersionEntry current_entry(const NodeId& file, const FileVersion& version, const Node* node, std::uint64_t at_ms) {
  VersionEntry e;
  e.file = file;
  e.version = version;
  if (node) {
    e.name = node->name;
    e.parent = node->parent.value_or(NodeId::ROOT);
  }
  e.installed_ms = at_ms;
  return e;
}

void append_versions(const Tree& tree, const WalRecord& record, Effects& out) {
  std::visit(
      Overloaded{
          [&](const R::Restore& r) {
            // Name and parent come from the record itself, so the tree is not consulted and
            // nothing is retired.
            VersionEntry e;
            e.file = r.id;
            e.version = r.version;
            e.name = r.name;
            e.parent = r.parent;
            e.installed_ms = r.at_ms;
            out.push_back({Effect::Install{std::move(e)}});
          },
          [&](const R::SetContent& r) {
            // The retirement must precede the install: if the same version is set again, it is
            // marked superseded and then made current. The other way round it would end up
            // retired.
            auto n = tree.get(r.file);
            if (!n) return;
            const Node* node = *n;
            if (const Content* c = node->content())
              out.push_back({Effect::Retire{r.file, c->version.id, Retired{Retired::Superseded{r.at_ms}}}});
            out.push_back({Effect::Install{current_entry(r.file, r.version, node, r.at_ms)}});
          },
          [&](const R::Branch& r) {
            auto n = tree.get(r.file);
            if (!n) return;
            // Retired from the start, so the branch is stored and its chunks counted while the
            // file's current version stays current.
            VersionEntry e = current_entry(r.file, r.version, *n, r.at_ms);
            e.retired = Retired{Retired::Branched{r.at_ms}};
            out.push_back({Effect::Install{std::move(e)}});
          },
          [&](const R::DropBranch& r) {
            out.push_back({Effect::Retire{r.file, r.version, Retired{Retired::Superseded{r.at_ms}}}});
          },
          [&](const R::SetContentState& r) {
            // Works both ways: a state other than ContentFailed clears the mark.
            out.push_back({Effect::ContentFailed{r.file, r.version, r.state == model::WriteState::ContentFailed}});
          },
          [&](const R::Unlink& r) {
            auto n = tree.get(r.id);
            if (!n) return;
            const Node& node = **n;
            const Retired why{Retired::Unlinked{r.at_ms, node.parent.value_or(NodeId::ROOT), node.name}};
            if (const Content* c = node.content()) out.push_back({Effect::Retire{r.id, c->version.id, why}});
            for (const Branch& b : node.branches) out.push_back({Effect::Retire{r.id, b.version.id, why}});
          },
          [](const auto&) {},
      },
      record.v);
}

}  // namespace

Effects name_effects(const Tree& tree, const WalRecord& record) {
  Effects out;
  append_names(tree, record, out);
  return out;
}

void append_effects(const Tree& tree, const WalRecord& record, Effects& out) {
  append_names(tree, record, out);
  append_versions(tree, record, out);
}

Effects effects(const Tree& tree, const WalRecord& record) {
  Effects out;
  append_effects(tree, record, out);
  return out;
}

// Touches installs alone, and an empty `by` overwrites too. When the version's row already exists,
// install() keeps the `by` stored there.
void set_by(Effects& effects, const std::optional<DeviceId>& by) {
  for (Effect& e : effects)
    if (auto* i = std::get_if<Effect::Install>(&e.v)) i->entry.by = by;
}

}  // namespace vorn::meta::versions
