/*
 * Settles pending records against a tree that has moved on: each is kept, replaced by a record
 * that applies, or dropped with an error. Records are taken in order, and each kept or replaced
 * one is applied before the next is settled, so later records see what became of earlier ones. A
 * refused record goes to a handler for its type, which tries substitutes with Tree::check, leaves
 * the tree alone and counts in the report. Ids of copies and recovered files are hashed from
 * existing ids, so the same conflict gives the same id each time.
 */
#include "vorn/base/check.h"
#include "vorn/meta/rebase.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "vorn/base/overloaded.h"

namespace vorn::meta::rebase {
namespace {

using R = WalRecord;

// How many names settling tries for one record before it falls back to the last resort.
constexpr std::uint32_t names_tried = 16;


template <class T>
bool holds(const TreeError& e) {
  return std::holds_alternative<T>(e.v);
}

// A record counts as a create by its shape: it has id, parent and name. Rename is not one, since
// its fields are new_parent and new_name. A new record type with these three members joins the
// create handling without being listed.
template <class Rec>
constexpr bool is_create = requires(Rec r) {
  r.id;
  r.parent;
  r.name;
};

// Null when the tree has no such node; otherwise a pointer into the tree, which must not be kept
// across a change to it.
const Node* node_in(const Tree& t, const NodeId& id) {
  auto n = t.get(id);
  return n ? *n : nullptr;
}

// `parent` when the tree holds it as a folder, else the root.
NodeId folder_or_root(const Tree& t, const std::optional<NodeId>& parent) {
  if (!parent) return NodeId::ROOT;
  const Node* p = node_in(t, *parent);
  return p != nullptr && p->kind.is_folder() ? *parent : NodeId::ROOT;
}

// Calls f only if the record is a create and does nothing for other types, so callers need no type
// test.
template <class F>
void with_create(R& record, F&& f) {
  std::visit(
      [&](auto& r) {
        if constexpr (is_create<std::decay_t<decltype(r)>>) f(r);
      },
      record.v);
}

std::optional<NodeId> created_id(const R& record) {
  return std::visit(
      [](const auto& r) -> std::optional<NodeId> {
        if constexpr (is_create<std::decay_t<decltype(r)>>) return r.id;
        return std::nullopt;
      },
      record.v);
}

std::string created_name(const R& record) {
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (is_create<std::decay_t<decltype(r)>>) return r.name;
        return {};
      },
      record.v);
}

// The content write a branch stands for.
R content_of(const R::Branch& b) { return R{R::SetContent{b.file, b.version, b.state, b.at_ms, b.base}}; }

// Tries the base name, then its conflict names for n = 0, 1, ..., `names_tried` names in all;
// the first that checks is replaced (counting `renamed` when a conflict name was needed). A
// refusal other than a taken name, or every name taken, goes to the last resort, which counts
// `reparented`.
Outcome place(const Tree& t, R c, const TreeError& e, const Author& a, RebaseReport& report) {
  const std::string base_name = created_name(c);
  for (std::uint32_t i = 0; i < names_tried; ++i) {
    // Try i uses conflict name i - 1: i = 0 is the plain name, i = 1 gives n = 0 and i = 15 gives
    // n = 14. Each name is built from base_name, so suffixes do not pile up.
    if (i > 0) set_name(c, names::conflict_name(base_name, a, i - 1));
    auto ok = t.check(c);
    if (ok) {
      if (i > 0) ++report.renamed;
      return Outcome::replace(std::move(c));
    }
    if (!holds<TreeError::NameTaken>(ok.error()))
      return last_resort(t, std::move(c), base_name, ok.error(), report.reparented);
  }
  return last_resort(t, std::move(c), base_name, e, report.reparented);
}

// A version can end up in another file, for instance when the write that brought it was settled as
// a conflicted copy. Its state change then follows the version to that file.
Outcome set_content_state(const Tree& t, const R::SetContentState& r, const TreeError& e) {
  if (!holds<TreeError::NotFound>(e) && !holds<TreeError::VersionNotFound>(e)) return Outcome::drop(e);
  // The file now holding the version as its content; the lowest id when several do, so every
  // device picks the same one whatever order it walks its tree in.
  const Node* holder = nullptr;
  for (const Node& n : t.nodes()) {
    const Content* c = n.content();
    if (c != nullptr && c->version.id == r.version && (holder == nullptr || n.id < holder->id)) holder = &n;
  }
  if (holder == nullptr) return Outcome::drop(e);
  R moved{R::SetContentState{holder->id, r.version, r.state, r.at_ms}};
  if (t.check(moved)) return Outcome::replace(std::move(moved));
  return Outcome::drop(e);
}

Outcome rename(const Tree& t, const R::Rename& r, const TreeError& e, const Author& a, RebaseReport& report) {
  // Only a taken name can be cured by choosing another one.
  if (!holds<TreeError::NameTaken>(e)) return Outcome::drop(e);
  // The plain name has just been refused, so this starts with conflict names, n = 0 to 15. There
  // is no last resort as for creates: dropping a rename loses no content.
  for (std::uint32_t n = 0; n < names_tried; ++n) {
    R moved{R::Rename{r.id, r.new_parent, names::conflict_name(r.new_name, a, n), r.at_ms}};
    auto ok = t.check(moved);
    if (ok) {
      ++report.renamed;
      return Outcome::replace(std::move(moved));
    }
    if (!holds<TreeError::NameTaken>(ok.error())) return Outcome::drop(ok.error());
  }
  return Outcome::drop(e);
}

// A write whose base moved on: continue it in the copy an earlier write went to, keep it as a
// branch, or make a conflicted copy of the file beside it.
Outcome stale_write(const Tree& t, const R::SetContent& r, const TreeError& e, const Tree& b, const Author& a,
                    RebaseReport& report) {
  // If the file already has this version as a branch, the write is kept there and a second copy
  // would be a duplicate.
  const Node* n = node_in(t, r.file);
  if (n != nullptr && std::any_of(n->branches.begin(), n->branches.end(),
                                  [&](const Branch& br) { return br.version.id == r.version.id; }))
    return Outcome::drop(e);

  const std::optional<VersionId> based_on = r.base.version_id();
  std::vector<NodeId> candidates;
  // A copy made for an earlier write has its id hashed from the file and that write's version. So
  // if v1 went to a copy and v2 builds on v1, hashing the file with v1 finds that copy.
  if (based_on) candidates.push_back(conflict_id(r.file, *based_on));
  candidates.push_back(resurrected_id(r.file));
  for (const NodeId& id : candidates) {
    // The base stays as it was, so the tree's check decides whether the candidate can take a write
    // built on it.
    R moved{R::SetContent{id, r.version, r.state, r.at_ms, r.base}};
    if (t.check(moved)) {
      ++report.conflicted;
      return Outcome::replace(std::move(moved));
    }
  }

  if (a.keep_branches) {
    Base base = r.base;
    // Example: this device has branch v2 on base v1 and now writes v3 on top of v2. The new branch
    // is v3 on base v1, because v2 itself goes away.
    if (based_on && n != nullptr) {
      // A write on top of this device's own branch replaces that branch, on the branch's base.
      for (const Branch& br : n->branches) {
        if (br.device == a.device && br.version.id == *based_on) {
          base = br.base;
          break;
        }
      }
    }
    R kept{R::Branch{r.file, r.version, r.state, base, a.device, a.who(), r.at_ms}};
    // If the tree refuses the branch, the write goes on to become a conflicted copy.
    if (t.check(kept)) {
      ++report.branched;
      return Outcome::replace(std::move(kept));
    }
  }

  if (n == nullptr) return Outcome::drop(e);
  // Name and parent come from the file as it is now, but the attributes come from the base tree,
  // so the copy carries those from before the rebase.
  const Node* before = node_in(b, r.file);
  R::Restore copy{conflict_id(r.file, r.version.id),
                  folder_or_root(t, n->parent),
                  names::conflicted_copy_name(n->name, a, r.at_ms, 0),
                  r.version,
                  r.state,
                  r.at_ms,
                  before != nullptr ? before->xattrs : Xattrs{}};
  R c{std::move(copy)};
  for (std::uint32_t k = 0; k < names_tried; ++k) {
    if (k > 0) set_name(c, names::conflicted_copy_name(n->name, a, r.at_ms, k));
    auto ok = t.check(c);
    if (ok) {
      ++report.conflicted;
      return Outcome::replace(std::move(c));
    }
    // A new name helps only against a taken name; another refusal goes to the last resort at once,
    // still counted as conflicted.
    if (!holds<TreeError::NameTaken>(ok.error()))
      return last_resort(t, std::move(c), n->name, ok.error(), report.conflicted);
  }
  return last_resort(t, std::move(c), n->name, e, report.conflicted);
}

// A write to a file that is gone (or cannot take it): bring the file back as it stood, with the
// new content, under a recovery name.
Outcome lost_file(const Tree& t, const R::SetContent& r, const TreeError& e, const Tree& b, const Author& a,
                  RebaseReport& report) {
  // The file may be gone from the current tree, so its name, parent and attributes are looked up
  // in the base tree. If it is not there either, nothing is known to rebuild it from.
  const Node* n = node_in(b, r.file);
  if (n == nullptr) return Outcome::drop(e);
  const NodeId id = resurrected_id(r.file);
  const std::string base_name = names::recovered_name(n->name, a);
  // The file returns to its old folder if that still exists as a folder, else to the root.
  R c{R::Restore{id, folder_or_root(t, n->parent), base_name, r.version, r.state, r.at_ms, n->xattrs}};
  for (std::uint32_t i = 0; i < names_tried; ++i) {
    if (i > 0) set_name(c, names::conflict_name(base_name, a, i - 1));
    auto ok = t.check(c);
    if (ok) {
      ++report.resurrected;
      return Outcome::replace(std::move(c));
    }
    const TreeError& refused = ok.error();
    if (holds<TreeError::NameTaken>(refused)) continue;
    // The id depends on the lost file alone, so a second lost write to it meets the file the first
    // one brought back. Another name would not help here.
    if (holds<TreeError::DuplicateId>(refused)) {
      // Resurrected before: the write goes to that file.
      R s{R::SetContent{id, r.version, r.state, r.at_ms, Base::unknown()}};
      auto ok_s = t.check(s);
      if (!ok_s) return Outcome::drop(ok_s.error());
      ++report.resurrected;
      return Outcome::replace(std::move(s));
    }
    return last_resort(t, std::move(c), base_name, refused, report.resurrected);
  }
  return last_resort(t, std::move(c), base_name, e, report.resurrected);
}

Outcome create(const Tree& t, const R& r, const TreeError& e, const Author& a, RebaseReport& report) {
  R c = r;
  // Of the refusals, these two mean that the parent is unusable. Others, such as a taken name,
  // leave the record as it is, and place tries its own name once more before conflict names.
  if (holds<TreeError::NotFound>(e) || holds<TreeError::NotAFolder>(e)) {
    // The folder it was made in is gone: into the root.
    with_create(c, [&](auto& x) {
      x.parent = NodeId::ROOT;
      x.name = names::recovered_name(x.name, a);
    });
    ++report.reparented;
  } else if (const auto* restore = r.as<R::Restore>(); restore != nullptr && holds<TreeError::DuplicateId>(e)) {
    const Node* x = node_in(t, restore->id);
    const Content* content = x != nullptr ? x->content() : nullptr;
    const bool is_file = x != nullptr && x->kind.is_file();
    // The file is already there with this very version, so the restore has nothing to add.
    if (is_file && content != nullptr && content->version.id == restore->version.id) return Outcome::drop(e);
    // A file that exists but holds nothing yet can take the content directly, with no second file.
    if (is_file && content == nullptr) {
      R s{R::SetContent{restore->id, restore->version, restore->state, restore->at_ms, Base::empty()}};
      if (t.check(s)) return Outcome::replace(std::move(s));
    }
    // The id is taken by something else, so the restore moves to the derived id and both are kept.
    std::get<R::Restore>(c.v).id = resurrected_id(restore->id);
    ++report.conflicted;
  }
  return place(t, std::move(c), e, a, report);
}

}  // namespace

// Null for a kept or dropped record. The pointer leads into this outcome and is lost when the
// outcome is moved or destroyed.
const WalRecord* Outcome::replacement() const {
  const auto* r = std::get_if<Replace>(&v);
  return r != nullptr ? &r->record : nullptr;
}

const TreeError* Outcome::dropped() const {
  const auto* d = std::get_if<Drop>(&v);
  return d != nullptr ? &d->error : nullptr;
}

std::string Outcome::debug() const {
  if (const WalRecord* r = replacement()) return "Replace(" + std::string(r->kind_name()) + ")";
  if (const TreeError* e = dropped()) return "Drop(" + e->debug() + ")";
  return "Keep";
}

std::string RebaseReport::debug() const {
  return "RebaseReport { kept: " + std::to_string(kept) + ", renamed: " + std::to_string(renamed) +
         ", reparented: " + std::to_string(reparented) + ", resurrected: " + std::to_string(resurrected) +
         ", conflicted: " + std::to_string(conflicted) + ", branched: " + std::to_string(branched) +
         ", dropped: " + std::to_string(dropped) + " }";
}

Settled rebase_in_place(Tree& tree, std::span<const std::pair<std::uint64_t, WalRecord>> pending, const Tree& base,
                        const Author& author) {
  Settled out;
  out.outcomes.reserve(pending.size());
  // Slot i belongs to pending record i; a dropped record leaves its slot as created here.
  out.undo.resize(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& [seq, record] = pending[i];
    Outcome o = settle(tree, record, base, author, out.report);
    if (o.is_keep()) {
      // The record was checked against this same tree with no change in between, so a refusal now
      // means that check and apply disagree, and going on would corrupt the result.
      if (!tree.apply_undoable(record, out.undo[i])) VORN_FATAL("Keep means it applies");
      ++out.report.kept;
    } else if (const WalRecord* r = o.replacement()) {
      if (!tree.apply_undoable(*r, out.undo[i])) VORN_FATAL("Rewrite means it applies");
    } else {
      ++out.report.dropped;
    }
    // The replacement pointer looks into the outcome, so the move has to come after the record is
    // applied.
    out.outcomes.emplace_back(seq, std::move(o));
  }
  return out;
}

Rebased rebase_as(const Tree& start, std::span<const std::pair<std::uint64_t, WalRecord>> pending, const Tree& base,
                  const Author& author) {
  // The work is done on a copy, so the caller's start tree stays as it was; the undo data is not
  // handed on.
  Rebased out{start, {}, {}};
  Settled s = rebase_in_place(out.tree, pending, base, author);
  out.outcomes = std::move(s.outcomes);
  out.report = s.report;
  return out;
}

Outcome settle(const Tree& tree, const WalRecord& record, const Tree& base, const Author& author,
               RebaseReport& report) {
  if (const auto* b = record.as<R::Branch>(); b != nullptr && author.branches_off) {
    // Branches are not kept here: the branch is settled as the write it stands for.
    R s = content_of(*b);
    Outcome o = settle(tree, s, base, author, report);
    // Keep would refer to the branch record, but what was found to apply is the plain write, so
    // that is returned as a replacement.
    return o.is_keep() ? Outcome::replace(std::move(s)) : o;
  }
  // The common case ends here: a record that still applies is kept unchanged and no handler runs.
  auto checked = tree.check(record);
  if (checked) return Outcome::keep();
  const TreeError& e = checked.error();

  return std::visit(Overloaded{
                        [&](const R::SetContentState& r) { return set_content_state(tree, r, e); },
                        [&](const R::Rename& r) { return rename(tree, r, e, author, report); },
                        [&](const R::SetContent& r) {
                          if (const auto* stale = std::get_if<TreeError::StaleBase>(&e.v)) {
                            // The file already holds this very write: nothing is left to do.
                            if (stale->found == r.version.id) return Outcome::drop(e);
                            return stale_write(tree, r, e, base, author, report);
                          }
                          // Any refusal other than a stale base is treated as a lost file, not
                          // just a missing one.
                          return lost_file(tree, r, e, base, author, report);
                        },
                        [&](const R::Branch& r) {
                          if (holds<TreeError::DuplicateBranch>(e)) return Outcome::drop(e);
                          R s = content_of(r);
                          Author without = author;
                          // With branches on, stale_write would try to make a branch again just
                          // after one was refused. Switched off, the write can go on to a
                          // conflicted copy.
                          without.keep_branches = false;
                          Outcome o = settle(tree, s, base, without, report);
                          return o.is_keep() ? Outcome::replace(std::move(s)) : o;
                        },
                        [&](const auto& r) {
                          if constexpr (is_create<std::decay_t<decltype(r)>>) {
                            return create(tree, record, e, author, report);
                          } else {
                            // unlink, set-xattr, set-times, set-mode, drop-branch: nothing to rescue.
                            return Outcome::drop(e);
                          }
                        },
                    },
                    record.v);
}

Outcome last_resort(const Tree& tree, WalRecord record, std::string_view base_name, const TreeError& error,
                    std::uint64_t& counter) {
  // Only creates have an id to name the file by; other records are dropped.
  const std::optional<NodeId> id = created_id(record);
  if (!id) return Outcome::drop(error);
  // The id's first 8 digits make the name hard to collide with and the same on each run: id
  // 1a2b3c4d-... gives the note "recovered 1a2b3c4d".
  const std::string note = "recovered " + id->text().substr(0, 8);
  with_create(record, [&](auto& r) {
    r.parent = NodeId::ROOT;
    r.name = names::noted(base_name, note);
  });
  // This is tried once. If it is refused as well, the caller's error is reported, not the one from
  // this check.
  if (!tree.check(record)) return Outcome::drop(error);
  // The caller chooses the counter: reparented, conflicted or resurrected. It moves only when the
  // record is really replaced.
  ++counter;
  return Outcome::replace(std::move(record));
}

void set_name(WalRecord& record, std::string name) {
  with_create(record, [&](auto& r) { r.name = std::move(name); });
}

codec::Uuid uuid_v5(const codec::Uuid& name_space, std::span<const std::uint8_t> name) {
  // The namespace bytes must come before the name; another order would give other ids.
  std::vector<std::uint8_t> input(name_space.bytes.begin(), name_space.bytes.end());
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20)
    VORN_FATAL("SHA-1 digest failed");
  codec::Uuid u;
  // Only the first 16 of the digest's 20 bytes fit into the UUID.
  std::copy_n(digest.begin(), u.bytes.size(), u.bytes.begin());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);  // version 5
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

// The hashed name is the 9-byte prefix followed by the version's 16 raw bytes, 25 in all. Changing
// either part changes the ids, and stale_write would no longer find copies made before.
NodeId conflict_id(const NodeId& node, const VersionId& version) {
  static constexpr std::string_view prefix = "conflict:";
  std::array<std::uint8_t, prefix.size() + 16> name{};
  std::copy(prefix.begin(), prefix.end(), name.begin());
  std::copy(version.uuid.bytes.begin(), version.uuid.bytes.end(), name.begin() + prefix.size());
  return NodeId{uuid_v5(node.uuid, name)};
}

// No version goes into this id, so each file has exactly one recovery id, which lost_file,
// stale_write and create all rely on.
NodeId resurrected_id(const NodeId& node) {
  static constexpr std::string_view text = "resurrected";
  std::array<std::uint8_t, text.size()> name{};
  std::copy(text.begin(), text.end(), name.begin());
  return NodeId{uuid_v5(node.uuid, name)};
}

}  // namespace vorn::meta::rebase
