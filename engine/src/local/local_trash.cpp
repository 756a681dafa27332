// This user's Trash as a folder on this Mac: its entries, their ids and their attributes, and the
// fixed ids of `.Trashes` and of this user's folder inside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "vorn/base/check.h"
#include "vorn/codec/cbor.h"
#include "vorn/engine/local_trash.h"
#include "vorn/meta/tree.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine {

meta::NodeId trashes_id() {
  static const meta::NodeId id{meta::uuid_v5(codec::Uuid::nil(), ".Trashes")};
  return id;
}

namespace trash {

std::string uid_name() { return std::to_string(::getuid()); }

meta::NodeId uid_dir_id() {
  static const meta::NodeId id{meta::uuid_v5(codec::Uuid::nil(), ".Trashes/" + uid_name())};
  return id;
}

}  // namespace trash

namespace {

// The attribute that carries an entry's id, as hyphenated lower-case UUID text.
constexpr std::string_view id_attribute = "com.vorn.local-id";
constexpr std::string_view reference_attribute = "com.vorn.trash-reference";
constexpr std::array<std::string_view, 3> hidden_attributes = {"com.apple.provenance", id_attribute,
                                                               reference_attribute};

bool hidden(std::string_view name) {
  return std::find(hidden_attributes.begin(), hidden_attributes.end(), name) != hidden_attributes.end();
}

std::string join(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out = rel;
  out += '/';
  out += name;
  return out;
}

std::string parent_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Whether `rel` is `base` or lies below it, by whole components.
bool at_or_below(const std::string& rel, const std::string& base) {
  return rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

EngineError bad_name(std::string_view name) {
  return EngineError::from(meta::TreeError{meta::TreeError::InvalidName{std::string(name)}});
}

std::optional<struct stat> lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::uint64_t ms_of(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

std::optional<meta::NodeId> id_from_attribute(const std::filesystem::path& p) {
  auto v = platform::read_xattr(p.string(), id_attribute);
  if (!v || v->empty()) return std::nullopt;
  auto id = meta::NodeId::parse(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
  if (!id) return std::nullopt;
  return *id;
}

platform::IoResult<void> write_id(platform::Fs& disk, const std::filesystem::path& p, const meta::NodeId& id) {
  const std::string text = id.text();
  return disk.set_xattr(
      p.string(), id_attribute,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> visible_xattrs(const std::filesystem::path& p) {
  auto names = platform::list_xattrs(p.string());
  if (!names) return {};
  std::vector<std::string> out;
  for (auto& n : *names)
    if (!hidden(n)) out.push_back(std::move(n));
  return out;
}

// The attributes of one entry, read without following a final link (the Trash folder itself is
// reached through its own path, links included).
EngineResult<Attr> attr_at(const std::filesystem::path& p, const meta::NodeId& id,
                           std::optional<meta::NodeId> parent, bool follow = false) {
  std::optional<struct stat> st;
  if (follow) {
    struct stat s {};
    if (::stat(p.c_str(), &s) == 0) st = s;
  } else {
    st = lstat_of(p);
  }
  if (!st) return std::unexpected(EngineError{EngineError::NotFound{id}});
  Attr a;
  a.id = id;
  a.parent = parent;
  a.kind = S_ISLNK(st->st_mode) ? Kind::Symlink : S_ISDIR(st->st_mode) ? Kind::Directory : Kind::File;
  a.size = a.kind == Kind::Directory ? 0 : static_cast<std::uint64_t>(st->st_size);
  a.created_ms = ms_of(st->st_ctim);
  a.modified_ms = ms_of(st->st_mtim);
  a.alloc_size = 512 * static_cast<std::uint64_t>(st->st_blocks);
  a.mode = static_cast<std::uint32_t>(st->st_mode) & 07777;
  a.xattr_names = visible_xattrs(p);
  a.readable = true;
  if (a.kind == Kind::Directory) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (it->is_directory(kind_ec)) ++a.subdirs;
    }
  }
  return a;
}

}  // namespace

// The ids of the entries below the Trash folder by path and back; "trash" guards both maps.
struct LocalTrash::Index {
  mutable std::mutex mutex;  // "trash"
  std::map<std::string, meta::NodeId> ids;
  std::map<meta::NodeId, std::string> paths;

  void remember(const meta::NodeId& id, const std::string& rel) {
    std::lock_guard lock(mutex);
    if (auto old = ids.find(rel); old != ids.end()) paths.erase(old->second);
    if (auto old = paths.find(id); old != paths.end()) ids.erase(old->second);
    ids[rel] = id;
    paths[id] = rel;
  }
  void forget(const std::string& rel) {
    std::lock_guard lock(mutex);
    for (auto it = ids.begin(); it != ids.end();) {
      if (at_or_below(it->first, rel)) {
        paths.erase(it->second);
        it = ids.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Every indexed path at or below `from` now lies at the same place below `to`.
  void move(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, meta::NodeId>> moved;
    for (const auto& [rel, id] : ids)
      if (at_or_below(rel, from)) moved.emplace_back(rel, id);
    for (const auto& [rel, id] : moved) ids.erase(rel);
    for (auto& [rel, id] : moved) {
      std::string now = to + rel.substr(from.size());
      paths[id] = now;
      ids[std::move(now)] = id;
    }
  }
};

LocalTrash::LocalTrash(std::filesystem::path dir) : dir_(std::move(dir)), index_(std::make_unique<Index>()) {}
LocalTrash::LocalTrash(LocalTrash&&) noexcept = default;
LocalTrash& LocalTrash::operator=(LocalTrash&&) noexcept = default;
LocalTrash::~LocalTrash() = default;

EngineResult<LocalTrash> LocalTrash::open(std::filesystem::path dir, platform::SharedFs disk) {
  LocalTrash t(std::move(dir));
  if (disk) t.disk_ = std::move(disk);
  if (!t.exists()) return t;
  // Depth first, each entry before its children; links are entered but never walked into, and a
  // folder this user cannot read (so cannot be shown either) is passed over.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(t.dir_, std::filesystem::directory_options::skip_permission_denied, ec),
      end;
  if (ec) return std::unexpected(EngineError::io(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(EngineError::io(ec));
    (void)t.id_at(it->path().lexically_relative(t.dir_).string());
  }
  if (ec) return std::unexpected(EngineError::io(ec));
  return t;
}

bool LocalTrash::exists() const {
  auto st = lstat_of(dir_);
  if (!st) {
    // The folder may be given through a link; only the entries below it are never followed.
    std::error_code ec;
    return std::filesystem::is_directory(dir_, ec);
  }
  if (S_ISDIR(st->st_mode)) return true;
  std::error_code ec;
  return S_ISLNK(st->st_mode) && std::filesystem::is_directory(dir_, ec);
}

meta::NodeId LocalTrash::id_at(const std::string& rel) const {
  {
    std::lock_guard lock(index_->mutex);
    if (auto it = index_->ids.find(rel); it != index_->ids.end()) return it->second;
  }
  const auto p = full(rel);
  meta::NodeId id;
  if (auto found = id_from_attribute(p)) {
    id = *found;
  } else {
    id = meta::NodeId::make();
    // Kept in memory all the same: the next start gives the entry another id.
    (void)write_id(*disk_, p, id);
  }
  index_->remember(id, rel);
  return id;
}

std::optional<std::string> LocalTrash::rel_of(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return std::string();
  std::lock_guard lock(index_->mutex);
  if (auto it = index_->paths.find(id); it != index_->paths.end()) return it->second;
  return std::nullopt;
}

bool LocalTrash::is_local(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return exists();
  return rel_of(id).has_value();
}

bool LocalTrash::is_local_dir(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return exists();
  auto rel = rel_of(id);
  if (!rel) return false;
  auto st = lstat_of(full(*rel));
  return st && S_ISDIR(st->st_mode);
}

std::optional<std::filesystem::path> LocalTrash::path_of(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel) return std::nullopt;
  return full(*rel);
}

std::optional<TrashReference> LocalTrash::reference(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel || rel->empty()) return std::nullopt;
  auto bytes = platform::read_xattr(full(*rel).string(), reference_attribute);
  if (!bytes || bytes->empty()) return std::nullopt;
  return TrashReference::decode(*bytes);
}

EngineResult<void> LocalTrash::set_reference(const std::string& rel, const TrashReference& ref) {
  const auto bytes = ref.encode();
  auto w = disk_->set_xattr(full(rel).string(), reference_attribute, bytes);
  if (!w) return std::unexpected(EngineError::io(w.error()));
  return {};
}

std::set<meta::VersionId> LocalTrash::held_versions() const {
  std::vector<meta::NodeId> ids;
  {
    std::lock_guard lock(index_->mutex);
    for (const auto& [id, rel] : index_->paths) ids.push_back(id);
  }
  std::set<meta::VersionId> out;
  for (const auto& id : ids) {
    if (auto ref = reference(id); ref && ref->version) out.insert(*ref->version);
  }
  return out;
}

void LocalTrash::forget(const std::string& rel) { index_->forget(rel); }

namespace {

// The reference's map keys, short and fixed: they are a file format.
constexpr std::string_view ref_id = "id", ref_parent = "parent", ref_name = "name", ref_version = "version",
                           ref_mode = "mode", ref_moved = "moved_ms", ref_link = "link";

}  // namespace

std::vector<std::uint8_t> TrashReference::encode() const {
  codec::CborWriter w;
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
  w.uint(1);
  return w.take();
}

std::optional<TrashReference> TrashReference::decode(std::span<const std::uint8_t> bytes) {
  codec::Tape tape;
  if (!codec::parse_cbor(bytes, tape)) return std::nullopt;
  const codec::Val root(&tape, 0);
  if (root.kind() != codec::Kind::Map) return std::nullopt;
  auto uuid = [](codec::Val v) -> std::optional<codec::Uuid> {
    if (v.kind() != codec::Kind::Bytes || v.size() != 16) return std::nullopt;
    codec::Uuid u;
    std::copy(v.bytes().begin(), v.bytes().end(), u.bytes.begin());
    return u;
  };
  TrashReference r;
  bool has_id = false, has_parent = false, has_name = false;
  codec::Val k = root.first();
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
      if (key == ref_mode) r.mode = static_cast<std::uint32_t>(v.uint() & 07777);
      if (key == ref_moved) r.moved_ms = v.uint();
    }
    k = v.after();
  }
  if (!has_id || !has_parent || !has_name) return std::nullopt;
  return r;
}

EngineResult<std::string> LocalTrash::folder_rel(const meta::NodeId& folder) const {
  if (!is_local_dir(folder)) return std::unexpected(EngineError{EngineError::NotFound{folder}});
  return *rel_of(folder);
}

EngineResult<std::string> LocalTrash::item_rel(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel || (rel->empty() && !exists())) return std::unexpected(EngineError{EngineError::NotFound{id}});
  return *rel;
}

EngineResult<std::optional<meta::NodeId>> LocalTrash::lookup(const meta::NodeId& folder, std::string_view name) const {
  auto rel = folder_rel(folder);
  if (!rel) return std::unexpected(std::move(rel.error()));
  if (!meta::valid_name(name)) return std::nullopt;
  const std::string child = join(*rel, name);
  if (!lstat_of(full(child))) return std::nullopt;
  return id_at(child);
}

EngineResult<Attr> LocalTrash::attr(const meta::NodeId& id) const {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  std::optional<meta::NodeId> parent;
  if (rel->empty()) {
    parent = trashes_id();
  } else {
    const std::string up = parent_of(*rel);
    parent = up.empty() ? trash::uid_dir_id() : id_at(up);
  }
  return attr_at(full(*rel), id, parent, rel->empty());
}

EngineResult<std::vector<std::pair<std::string, Attr>>> LocalTrash::readdir(const meta::NodeId& folder) const {
  auto rel = folder_rel(folder);
  if (!rel) return std::unexpected(std::move(rel.error()));
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(full(*rel), ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(EngineError::io(ec));
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, Attr>> out;
  out.reserve(names.size());
  for (auto& name : names) {
    const std::string child = join(*rel, name);
    auto a = attr_at(full(child), id_at(child), folder);
    if (a) out.emplace_back(std::move(name), std::move(*a));
  }
  return out;
}

EngineResult<meta::NodeId> LocalTrash::make_uid_dir() {
  if (dir_.has_parent_path()) {
    if (auto up = disk_->make_dirs(dir_.parent_path().string(), 0777); !up) return std::unexpected(EngineError::io(up.error()));
  }
  if (auto m = disk_->mkdir(dir_.string(), 0700); !m) {
    if (m.error().value() == EEXIST) return std::unexpected(EngineError{EngineError::Exists{trashes_id(), trash::uid_name()}});
    return std::unexpected(EngineError::io(m.error()));
  }
  platform::set_mode(dir_.string(), 0700);  // whatever the creation mask left
  return trash::uid_dir_id();
}

EngineResult<meta::NodeId> LocalTrash::mkdir(const meta::NodeId& folder, std::string_view name, std::uint32_t mode) {
  auto rel = folder_rel(folder);
  if (!rel) return std::unexpected(std::move(rel.error()));
  if (!meta::valid_name(name)) return std::unexpected(bad_name(name));
  const std::string child = join(*rel, name);
  const auto p = full(child);
  if (auto m = disk_->mkdir(p.string(), 0777); !m) {
    if (m.error().value() == EEXIST) return std::unexpected(EngineError{EngineError::Exists{folder, std::string(name)}});
    return std::unexpected(EngineError::io(m.error()));
  }
  const meta::NodeId id = meta::NodeId::make();
  if (auto w = write_id(*disk_, p, id); !w) return std::unexpected(EngineError::io(w.error()));
  platform::set_mode(p.string(), mode);
  index_->remember(id, child);
  return id;
}

EngineResult<meta::NodeId> LocalTrash::create(const meta::NodeId& folder, std::string_view name) {
  auto rel = folder_rel(folder);
  if (!rel) return std::unexpected(std::move(rel.error()));
  if (!meta::valid_name(name)) return std::unexpected(bad_name(name));
  const std::string child = join(*rel, name);
  const auto p = full(child);
  auto fd = disk_->open(p.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) {
    if (fd.error().value() == EEXIST) return std::unexpected(EngineError{EngineError::Exists{folder, std::string(name)}});
    return std::unexpected(EngineError::io(fd.error()));
  }
  if (const int e = fd->close_now(); e != 0) return std::unexpected(EngineError::io_errno(e));
  const meta::NodeId id = meta::NodeId::make();
  if (auto w = write_id(*disk_, p, id); !w) return std::unexpected(EngineError::io(w.error()));
  platform::set_mode(p.string(), 0644);
  index_->remember(id, child);
  return id;
}

EngineResult<void> LocalTrash::unlink(const meta::NodeId& folder, std::string_view name) {
  auto rel = folder_rel(folder);
  if (!rel) return std::unexpected(std::move(rel.error()));
  const EngineError missing{EngineError::NoEntry{folder, std::string(name)}};
  if (!meta::valid_name(name)) return std::unexpected(missing);
  const std::string child = join(*rel, name);
  const auto p = full(child);
  auto st = lstat_of(p);
  if (!st) return std::unexpected(missing);
  if (S_ISDIR(st->st_mode)) {
    if (auto r = disk_->rmdir(p.string()); !r) {
      const int e = r.error().value();
      if (e == ENOTEMPTY || e == EEXIST) return std::unexpected(EngineError{EngineError::NotEmpty{id_at(child)}});
      return std::unexpected(EngineError::io(r.error()));
    }
  } else if (auto r = disk_->unlink(p.string()); !r) {
    return std::unexpected(EngineError::io(r.error()));
  }
  index_->forget(child);
  return {};
}

EngineResult<void> LocalTrash::rename_within(const meta::NodeId& old_folder, std::string_view old_name,
                                             const meta::NodeId& new_folder, std::string_view new_name) {
  auto from_dir = folder_rel(old_folder);
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  auto to_dir = folder_rel(new_folder);
  if (!to_dir) return std::unexpected(std::move(to_dir.error()));
  const EngineError missing{EngineError::NoEntry{old_folder, std::string(old_name)}};
  if (!meta::valid_name(old_name)) return std::unexpected(missing);
  const std::string from = join(*from_dir, old_name);
  auto source = lstat_of(full(from));
  if (!source) return std::unexpected(missing);
  if (!meta::valid_name(new_name)) return std::unexpected(bad_name(new_name));
  const std::string to = join(*to_dir, new_name);
  if (to == from) return {};
  const bool source_dir = S_ISDIR(source->st_mode);
  if (source_dir && at_or_below(to, from)) {
    return std::unexpected(EngineError{EngineError::Invalid{"a directory cannot be moved into itself"}});
  }
  std::optional<meta::NodeId> replaced;
  if (auto target = lstat_of(full(to))) {
    replaced = id_at(to);
    const bool target_dir = S_ISDIR(target->st_mode);
    if (target_dir && !source_dir) return std::unexpected(EngineError{EngineError::IsADirectory{*replaced}});
    if (!target_dir && source_dir) return std::unexpected(EngineError{EngineError::NotADirectory{*replaced}});
  }
  if (auto r = disk_->rename(full(from).string(), full(to).string()); !r) {
    const int e = r.error().value();
    if (replaced && (e == ENOTEMPTY || e == EEXIST)) return std::unexpected(EngineError{EngineError::NotEmpty{*replaced}});
    return std::unexpected(EngineError::io_errno(e));
  }
  if (replaced) index_->forget(to);
  index_->move(from, to);
  return {};
}

EngineResult<base::Bytes> LocalTrash::read_local(const meta::NodeId& id, std::uint64_t offset,
                                                 std::uint64_t len) const {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  platform::UniqueFd fd(::open(full(*rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(EngineError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size) return base::Bytes{};
  base::Bytes out(static_cast<std::size_t>(std::min(len, size - offset)));
  auto got = platform::pread_full(fd.get(), out, offset);
  if (!got) return std::unexpected(EngineError::io(got.error()));
  out.resize(*got);
  return out;
}

EngineResult<platform::UniqueFd> LocalTrash::open_for_writing(const std::string& rel) const {
  auto fd = disk_->open(full(rel).string(), O_WRONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(EngineError::io(fd.error()));
  return std::move(*fd);
}

EngineResult<void> LocalTrash::write_local(const meta::NodeId& id, std::uint64_t offset,
                                           std::span<const std::uint8_t> data) {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  VORN_TRY(auto fd, open_for_writing(*rel));
  if (auto w = disk_->pwrite(fd.get(), data, offset); !w) return std::unexpected(EngineError::io(w.error()));
  if (const int e = fd.close_now(); e != 0) return std::unexpected(EngineError::io_errno(e));
  return {};
}

EngineResult<void> LocalTrash::truncate_local(const meta::NodeId& id, std::uint64_t size) {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  VORN_TRY(auto fd, open_for_writing(*rel));
  if (auto t = disk_->truncate(fd.get(), size); !t) return std::unexpected(EngineError::io(t.error()));
  return {};
}

EngineResult<void> LocalTrash::set_mode(const meta::NodeId& id, std::uint32_t mode) {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  const auto p = full(*rel);
  // A link keeps its own bits: this system cannot change them, and its target is not ours to.
  if (auto st = lstat_of(p); st && !S_ISLNK(st->st_mode)) platform::set_mode(p.string(), mode);
  return {};
}

EngineResult<void> LocalTrash::set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms) {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  if (modified_ms) platform::set_times(full(*rel).string(), *modified_ms);
  return {};
}

EngineResult<base::Bytes> LocalTrash::xattr(const meta::NodeId& id, std::string_view name) const {
  const EngineError absent{EngineError::NoAttr{id, std::string(name)}};
  if (hidden(name)) return std::unexpected(absent);
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto v = platform::read_xattr(full(*rel).string(), name);
  if (!v) return std::unexpected(absent);
  return base::to_bytes(*v);
}

EngineResult<std::vector<std::string>> LocalTrash::xattr_names(const meta::NodeId& id) const {
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return visible_xattrs(full(*rel));
}

EngineResult<void> LocalTrash::set_xattr(const meta::NodeId& id, std::string_view name,
                                         std::span<const std::uint8_t> value) {
  if (hidden(name)) return std::unexpected(EngineError{EngineError::Permission{std::string(name) + " is Vorn's"}});
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  if (auto w = disk_->set_xattr(full(*rel).string(), name, value); !w) {
    return std::unexpected(EngineError::io(w.error()));
  }
  return {};
}

EngineResult<void> LocalTrash::remove_xattr(const meta::NodeId& id, std::string_view name) {
  if (hidden(name)) return std::unexpected(EngineError{EngineError::Permission{std::string(name) + " is Vorn's"}});
  auto rel = item_rel(id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  if (auto r = disk_->remove_xattr(full(*rel).string(), name); !r) return std::unexpected(EngineError::io(r.error()));
  return {};
}

}  // namespace vorn::engine
