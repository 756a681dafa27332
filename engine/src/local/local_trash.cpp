// This user's Trash as a folder on this Mac: its entries, their ids and their attributes (kept by
// a `Mirror` over the folder), and the fixed ids of `.Trashes` and of this user's folder inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vorn/base/try.h"
#include "vorn/codec/cbor.h"
#include "vorn/engine/local_trash.h"
#include "vorn/meta/tree.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine {

// A version 5 UUID is a hash of the name, so every process and every run gets the same id without
// storing it. The static is computed once, on the first call.
meta::NodeId trashes_id() {
  static const meta::NodeId id{meta::uuid_v5(codec::Uuid::nil(), ".Trashes")};
  return id;
}

namespace trash {

// The real user id in decimal, for example "501". It names the user's folder in errors and feeds
// `uid_dir_id`, so both must use this one spelling.
std::string uid_name() { return std::to_string(::getuid()); }

// Hashes ".Trashes/501" for user 501, so two users get different ids. The id depends on no disk
// state, so it can be compared and handed out before the folder exists.
meta::NodeId uid_dir_id() {
  static const meta::NodeId id{meta::uuid_v5(codec::Uuid::nil(), ".Trashes/" + uid_name())};
  return id;
}

}  // namespace trash

namespace {

// An empty `rel` is the Trash folder itself and adds no slash: ("", "a") gives "a" and ("a", "b")
// gives "a/b". Index keys are compared as plain strings, so a leading slash would miss.
std::string join(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out = rel;
  out += '/';
  out += name;
  return out;
}

// "a/b/c" gives "a/b", and a top-level "a" gives the empty string, which stands for the Trash
// folder itself.
std::string parent_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Whether `rel` is `base` or lies below it, by whole components.
bool at_or_below(const std::string& rel, const std::string& base) {
  // The slash test keeps "ab" from counting as below "a", while "a/b" does. The size test comes
  // first so that the index into `rel` stays in range.
  return rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

EngineError bad_name(std::string_view name) {
  return EngineError::from(meta::TreeError{meta::TreeError::InvalidName{std::string(name)}});
}

}  // namespace

// Naming `reference_attr` as hidden makes the mirror leave it out of listings and refuse it in its
// ordinary attribute calls. `reference` and `set_reference` reach it through the owner calls,
// which have no such check.
LocalTrash::LocalTrash(std::filesystem::path dir)
    : dir_(std::move(dir)), mirror_(std::make_unique<Mirror>(dir_, std::vector<std::string>{std::string(reference_attr)})) {}
LocalTrash::LocalTrash(LocalTrash&&) noexcept = default;
LocalTrash& LocalTrash::operator=(LocalTrash&&) noexcept = default;
LocalTrash::~LocalTrash() = default;

// A folder that is not there is no error: the result has an empty index, and `make_uid_dir` can
// make the folder later. A walk that fails does fail the open.
EngineResult<LocalTrash> LocalTrash::open(std::filesystem::path dir, platform::SharedFs disk) {
  LocalTrash t(std::move(dir));
  if (disk) t.disk_ = std::move(disk);
  if (!t.exists()) return t;
  // The folder under its fixed id, then every entry below it, each before its children; links
  // are entered but never walked into.
  t.mirror_->remember(trash::uid_dir_id(), "");
  // The walk writes a new id attribute to entries that lack a usable one, so opening can change
  // the disk. With the folder already remembered, an entry that carries the folder's own id is
  // given a fresh one.
  VORN_TRY(t.mirror_->index(""));
  return t;
}

bool LocalTrash::exists() const {
  // The folder may be given through a link; only the entries below it are never followed.
  std::error_code ec;
  // The overload with an error code does not throw for a file system error; a folder that cannot
  // be examined counts as absent.
  return std::filesystem::is_directory(dir_, ec);
}

// The folder's id is fixed and must not come from the mirror, which would look for one in an
// attribute or make a new one. For other paths `id_of` may do just that.
meta::NodeId LocalTrash::id_at(const std::string& rel) const {
  if (rel.empty()) return trash::uid_dir_id();
  return mirror_->id_of(rel);
}

// The folder's own id resolves to the empty string even when nothing is on disk, so callers that
// need it to be there must ask `exists` as well, as `item_rel` does.
std::optional<std::string> LocalTrash::rel_of(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return std::string();
  return mirror_->rel_of(id);
}

// Only the folder itself is checked on disk. For entries below it the index decides, so one
// deleted behind its back still counts until the index drops it.
bool LocalTrash::is_local(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return exists();
  return rel_of(id).has_value();
}

// Unlike `is_local`, this asks the disk for the kind. An entry that is gone gives no kind, and a
// link to a folder is a Symlink, so both answer false.
bool LocalTrash::is_local_dir(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return exists();
  auto rel = rel_of(id);
  return rel && mirror_->kind_at(*rel) == Kind::Directory;
}

std::optional<std::filesystem::path> LocalTrash::path_of(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel) return std::nullopt;
  return full(*rel);
}

// The folder itself has no reference. A missing, empty or undecodable attribute gives the same
// empty result, so a caller cannot tell these cases apart.
std::optional<TrashReference> LocalTrash::reference(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel || rel->empty()) return std::nullopt;
  auto bytes = mirror_->owner_xattr(*rel, reference_attr);
  if (!bytes || bytes->empty()) return std::nullopt;
  return TrashReference::decode(*bytes);
}

EngineResult<void> LocalTrash::set_reference(const std::string& rel, const TrashReference& ref) {
  return mirror_->set_owner_xattr(rel, reference_attr, ref.encode());
}

// Reads one attribute for each indexed id. Entries without a reference, or whose reference names
// no version, add nothing, and a version held by several entries appears once.
std::set<meta::VersionId> LocalTrash::held_versions() const {
  std::set<meta::VersionId> out;
  for (const auto& id : mirror_->ids()) {
    if (auto ref = reference(id); ref && ref->version) out.insert(*ref->version);
  }
  return out;
}

void LocalTrash::forget(const std::string& rel) { mirror_->forget(rel); }

namespace {

// The reference's map keys, short and fixed: they are a file format.
constexpr std::string_view ref_id = "id", ref_parent = "parent", ref_name = "name", ref_version = "version",
                           ref_mode = "mode", ref_moved = "moved_ms", ref_link = "link";

}  // namespace

std::vector<std::uint8_t> TrashReference::encode() const {
  codec::CborWriter w;
  // The count goes in front of the pairs and must equal the number written below: six fixed ones
  // (id, parent, name, mode, moved_ms, v) and one for each optional field present, so eight with
  // both. A new field has to be counted here too.
  w.map(std::size_t{6} + (version ? 1U : 0U) + (link_target ? 1U : 0U));
  w.text(ref_id);
  w.bytes(id.uuid.bytes);
  w.text(ref_parent);
  w.bytes(parent.uuid.bytes);
  w.text(ref_name);
  w.text(name);
  if (version) {
    w.text(ref_version);
    w.bytes(version->uuid.bytes);
  }
  w.text(ref_mode);
  w.uint(mode);
  w.text(ref_moved);
  w.uint(moved_ms);
  if (link_target) {
    w.text(ref_link);
    w.text(*link_target);
  }
  // Room for later fields: readers skip keys they do not know.
  w.text("v");
  // `decode` has no branch for this key, so it passes over the number and does not reject other
  // values.
  w.uint(1);
  return w.take();
}

// Gives nothing for input that is not CBOR, a root that is not a map, a key that is not text, or a
// known key whose value has the wrong type. Mode, time, version and link may be missing and then
// keep the defaults of `TrashReference`.
std::optional<TrashReference> TrashReference::decode(std::span<const std::uint8_t> bytes) {
  codec::Tape tape;
  if (!codec::parse_cbor(bytes, tape)) return std::nullopt;
  const codec::Val root(&tape, 0);
  if (root.kind() != codec::Kind::Map) return std::nullopt;
  auto uuid = [](codec::Val v) -> std::optional<codec::Uuid> {
    // The length must be checked before the copy, which writes as many bytes as the value holds
    // into the fixed array of a UUID.
    if (v.kind() != codec::Kind::Bytes || v.size() != 16) return std::nullopt;
    codec::Uuid u;
    std::copy(v.bytes().begin(), v.bytes().end(), u.bytes.begin());
    return u;
  };
  TrashReference r;
  bool has_id = false, has_parent = false, has_name = false;
  codec::Val k = root.first();
  // `k` stands on a key and `v` on the value after it; moving on from `v` reaches the next key.
  // Unknown keys match no branch and are stepped over the same way. If a key repeats, the later
  // value wins.
  for (std::uint32_t i = 0; i < root.size(); ++i) {
    const codec::Val v = k.after();
    if (k.kind() != codec::Kind::Text) return std::nullopt;
    const std::string_view key = k.text();
    if (key == ref_id || key == ref_parent || key == ref_version) {
      auto u = uuid(v);
      if (!u) return std::nullopt;
      if (key == ref_id) r.id = meta::NodeId{*u}, has_id = true;
      if (key == ref_parent) r.parent = meta::NodeId{*u}, has_parent = true;
      if (key == ref_version) r.version = meta::VersionId{*u};
    } else if (key == ref_name || key == ref_link) {
      if (v.kind() != codec::Kind::Text) return std::nullopt;
      if (key == ref_name) r.name = std::string(v.text()), has_name = true;
      if (key == ref_link) r.link_target = std::string(v.text());
    } else if (key == ref_mode || key == ref_moved) {
      if (v.kind() != codec::Kind::Uint) return std::nullopt;
      // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
      // becomes 0644.
      if (key == ref_mode) r.mode = static_cast<std::uint32_t>(v.uint() & 07777);
      if (key == ref_moved) r.moved_ms = v.uint();
    }
    k = v.after();
  }
  if (!has_id || !has_parent || !has_name) return std::nullopt;
  return r;
}

// The gate for calls that take a folder. An unknown id, a file and a link all give NotFound, and
// the dereference relies on `is_local_dir` having just resolved the same id.
EngineResult<std::string> LocalTrash::folder_rel(const meta::NodeId& folder) const {
  if (!is_local_dir(folder)) return std::unexpected(EngineError{EngineError::NotFound{folder}});
  return *rel_of(folder);
}

// The gate for calls that take an item. It must also leave the folder's id in the mirror, since
// the mirror resolves ids through its own index and would answer not found for one it was never
// told of.
EngineResult<std::string> LocalTrash::item_rel(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel || (rel->empty() && !exists())) return std::unexpected(EngineError{EngineError::NotFound{id}});
  // The folder may have been made since the Trash opened, behind its back.
  if (rel->empty()) mirror_->remember(id, "");
  return *rel;
}

// An invalid name means there is no such entry, not an error, unlike in `mkdir` and `create`. An
// entry met for the first time gets its id here.
EngineResult<std::optional<meta::NodeId>> LocalTrash::lookup(const meta::NodeId& folder, std::string_view name) const {
  VORN_TRY(auto rel, folder_rel(folder));
  if (!meta::valid_name(name)) return std::nullopt;
  return mirror_->lookup(rel, name);
}

EngineResult<Attr> LocalTrash::attr(const meta::NodeId& id) const {
  VORN_TRY(auto rel, item_rel(id));
  std::optional<meta::NodeId> parent;
  if (rel.empty()) {
    // `.Trashes` lies above the mirrored folder, so its id cannot come from the mirror.
    parent = trashes_id();
  } else {
    // For a top-level entry the parent path is empty, which `id_at` turns into the folder's fixed
    // id.
    parent = id_at(parent_of(rel));
  }
  return mirror_->attr_at(rel, id, parent);
}

// Entries come in the order of `names_in`. One that disappears between the listing and its lookup
// or attributes is left out instead of failing the whole listing.
EngineResult<std::vector<std::pair<std::string, Attr>>> LocalTrash::readdir(const meta::NodeId& folder) const {
  VORN_TRY(auto rel, folder_rel(folder));
  VORN_TRY(auto names, mirror_->names_in(rel));
  std::vector<std::pair<std::string, Attr>> out;
  out.reserve(names.size());
  for (auto& name : names) {
    // A name the disk holds in bytes that are not text cannot be reached by its listed form.
    auto id = mirror_->lookup(rel, name);
    if (!id) continue;
    auto a = mirror_->attr_at(join(rel, name), *id, folder);
    if (a) out.emplace_back(std::move(name), std::move(*a));
  }
  return out;
}

EngineResult<meta::NodeId> LocalTrash::make_uid_dir() {
  if (dir_.has_parent_path()) {
    if (auto up = disk_->make_dirs(dir_.parent_path().string(), 0777); !up) return std::unexpected(EngineError::io(up.error()));
  }
  // Making it with 0700 at once leaves no moment in which other users could enter. An existing
  // folder is reported as Exists, under the fixed id of `.Trashes`.
  if (auto m = disk_->mkdir(dir_.string(), 0700); !m) {
    if (m.error().value() == EEXIST) return std::unexpected(EngineError{EngineError::Exists{trashes_id(), trash::uid_name()}});
    return std::unexpected(EngineError::io(m.error()));
  }
  mirror::set_mode(dir_.string(), 0700);  // whatever the creation mask left
  // Tells the mirror the fixed id, so that calls by id work on the new folder without reopening
  // the Trash.
  mirror_->remember(trash::uid_dir_id(), "");
  return trash::uid_dir_id();
}

EngineResult<meta::NodeId> LocalTrash::mkdir(const meta::NodeId& folder, std::string_view name, std::uint32_t mode) {
  VORN_TRY(auto rel, folder_rel(folder));
  if (!meta::valid_name(name)) return std::unexpected(bad_name(name));
  // Passing no id lets the mirror make a fresh one, which it stores on the new folder.
  return mirror_->make_dir(join(rel, name), std::nullopt, mode);
}

EngineResult<meta::NodeId> LocalTrash::create(const meta::NodeId& folder, std::string_view name) {
  VORN_TRY(auto rel, folder_rel(folder));
  if (!meta::valid_name(name)) return std::unexpected(bad_name(name));
  return mirror_->make_file(join(rel, name), 0644);
}

// Serves files and folders alike; a folder with entries is refused by the mirror as NotEmpty. An
// invalid name cannot belong to an entry, so it gives NoEntry.
EngineResult<void> LocalTrash::unlink(const meta::NodeId& folder, std::string_view name) {
  VORN_TRY(auto rel, folder_rel(folder));
  if (!meta::valid_name(name)) return std::unexpected(EngineError{EngineError::NoEntry{folder, std::string(name)}});
  const std::string child = join(rel, name);
  VORN_TRY(mirror_->remove(child));
  // A folder removed had nothing below it, but the index may still name what was there.
  mirror_->forget(child);
  return {};
}

EngineResult<void> LocalTrash::rename_within(const meta::NodeId& old_folder, std::string_view old_name,
                                             const meta::NodeId& new_folder, std::string_view new_name) {
  VORN_TRY(auto from_dir, folder_rel(old_folder));
  VORN_TRY(auto to_dir, folder_rel(new_folder));
  const EngineError missing{EngineError::NoEntry{old_folder, std::string(old_name)}};
  if (!meta::valid_name(old_name)) return std::unexpected(missing);
  const std::string from = join(from_dir, old_name);
  const auto source = mirror_->kind_at(from);
  // The source must be checked here, because `Mirror::rename` reports success when its source is
  // missing.
  if (!source) return std::unexpected(missing);
  if (!meta::valid_name(new_name)) return std::unexpected(bad_name(new_name));
  const std::string to = join(to_dir, new_name);
  // Has to come before the next test, since `at_or_below` is also true for equal paths. It comes
  // after the source check, so renaming a missing entry to itself still fails.
  if (to == from) return {};
  const bool source_dir = *source == Kind::Directory;
  // Moving "a" to "a/b" is refused, while "a" to "ab" is allowed.
  if (source_dir && at_or_below(to, from)) {
    return std::unexpected(EngineError{EngineError::Invalid{"a directory cannot be moved into itself"}});
  }
  if (const auto target = mirror_->kind_at(to)) {
    const meta::NodeId replaced = id_at(to);
    const bool target_dir = *target == Kind::Directory;
    if (target_dir && !source_dir) return std::unexpected(EngineError{EngineError::IsADirectory{replaced}});
    if (!target_dir && source_dir) return std::unexpected(EngineError{EngineError::NotADirectory{replaced}});
    if (target_dir) {
      // If the target cannot be listed, the check is passed over and the rename itself decides;
      // the system refuses to replace a folder that has entries.
      auto below = mirror_->names_in(to);
      if (below && !below->empty()) return std::unexpected(EngineError{EngineError::NotEmpty{replaced}});
    }
  }
  return mirror_->rename(from, to);
}

EngineResult<base::Bytes> LocalTrash::read_local(const meta::NodeId& id, std::uint64_t offset,
                                                 std::uint64_t len) const {
  // Called for its checks and for registering the folder's id; the path it returns is not used,
  // because the mirror resolves the id again. The calls below do the same.
  VORN_TRY(item_rel(id));
  return mirror_->read(id, offset, len);
}

EngineResult<void> LocalTrash::write_local(const meta::NodeId& id, std::uint64_t offset,
                                           std::span<const std::uint8_t> data) {
  VORN_TRY(item_rel(id));
  return mirror_->write(id, offset, data);
}

EngineResult<void> LocalTrash::truncate_local(const meta::NodeId& id, std::uint64_t size) {
  VORN_TRY(item_rel(id));
  return mirror_->truncate(id, size);
}

EngineResult<void> LocalTrash::set_mode(const meta::NodeId& id, std::uint32_t mode) {
  VORN_TRY(item_rel(id));
  return mirror_->set_mode(id, mode);
}

// With no time given nothing changes, but an unknown id is still an error.
EngineResult<void> LocalTrash::set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms) {
  VORN_TRY(item_rel(id));
  return mirror_->set_times(id, modified_ms);
}

EngineResult<base::Bytes> LocalTrash::xattr(const meta::NodeId& id, std::string_view name) const {
  // A hidden attribute looks as if it did not exist. Reading gives NoAttr, while setting or
  // removing it gives Permission.
  if (mirror_->is_hidden(name)) return std::unexpected(EngineError{EngineError::NoAttr{id, std::string(name)}});
  VORN_TRY(item_rel(id));
  return mirror_->xattr(id, name);
}

EngineResult<std::vector<std::string>> LocalTrash::xattr_names(const meta::NodeId& id) const {
  VORN_TRY(item_rel(id));
  return mirror_->xattr_names(id);
}

EngineResult<void> LocalTrash::set_xattr(const meta::NodeId& id, std::string_view name,
                                         std::span<const std::uint8_t> value) {
  if (mirror_->is_hidden(name)) return std::unexpected(EngineError{EngineError::Permission{std::string(name) + " is Vorn's"}});
  VORN_TRY(item_rel(id));
  return mirror_->set_xattr(id, name, value);
}

EngineResult<void> LocalTrash::remove_xattr(const meta::NodeId& id, std::string_view name) {
  if (mirror_->is_hidden(name)) return std::unexpected(EngineError{EngineError::Permission{std::string(name) + " is Vorn's"}});
  VORN_TRY(item_rel(id));
  return mirror_->remove_xattr(id, name);
}

}  // namespace vorn::engine
