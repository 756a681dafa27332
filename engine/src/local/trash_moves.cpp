// Moves between the drive and the local Trash, journaled so that a move or a put back cut short
// by a crash is completed or undone at the next start.
//
// The Trash journal ("trash.json" in the drive root) holds the operations in flight, one JSON
// line each, rewritten whole through "trash.json.tmp" (flushed, renamed, folder synced) at every
// change. A move is built in the Trash first (phase 0), then marked built (phase 1), then its
// items leave the tree; a put back makes its items in the tree first (phase 0), is marked made
// (phase 1), then leaves the Trash. Recovery undoes phase 0 and completes phase 1.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <variant>

#include "engine/state.h"
#include "local/json_line.h"
#include "vorn/base/try.h"
#include "vorn/codec/json.h"
#include "vorn/codec/value.h"
#include "vorn/engine/engine.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view journal_name = "trash.json";
constexpr std::string_view journal_tmp_name = "trash.json.tmp";
constexpr std::string_view needs_trash_text = "move_to_trash needs a Trash folder";

struct TrashOp {
  std::string op;  // "move" or "put_back"
  codec::Uuid id;
  std::uint64_t phase = 0;
  std::string trash_rel;  // the item's path below the Trash folder
  meta::NodeId node;      // move: the node leaving the tree
  meta::NodeId dest;      // put back: the folder it returns to, under `name`
  std::string name;
};

std::string encode_op(const TrashOp& o) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("op");
  w.text(o.op);
  w.key("id");
  w.text(o.id.text());
  w.key("phase");
  w.uint(o.phase);
  w.key("trash_rel");
  w.text(o.trash_rel);
  w.key("node");
  w.text(o.node.text());
  w.key("dest");
  w.text(o.dest.text());
  w.key("name");
  w.text(o.name);
  w.end_object();
  return out;
}

std::optional<TrashOp> decode_op(std::string_view text) {
  static constexpr std::string_view known[] = {"op", "id", "phase", "trash_rel", "node", "dest", "name"};
  const JsonLine line(text, known);
  if (!line.ok()) return std::nullopt;
  auto op = line.text("op");
  auto id = line.uuid("id");
  auto phase = line.uint("phase");
  auto trash_rel = line.text("trash_rel");
  auto node = line.uuid("node");
  auto dest = line.uuid("dest");
  auto name = line.text("name");
  if (!op || !id || !phase || !trash_rel || !node || !dest || !name) return std::nullopt;
  if (*op != "move" && *op != "put_back") return std::nullopt;
  return TrashOp{*op, *id, *phase, *trash_rel, meta::NodeId{*node}, meta::NodeId{*dest}, *name};
}

EngineError io_now() { return EngineError::io_errno(errno); }


std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return a;
  return a + "/" + std::string(b);
}

}  // namespace

// The Trash journal's in-flight operations, kept in memory and written whole at each change.
struct TrashJournal {
  fs::path dir;
  platform::SharedFs disk = platform::posix_fs();
  std::mutex mutex;  // "trash journal"
  std::vector<TrashOp> ops;
  // Set when the journal could not be read at start: it is then never written over, so the
  // operations it holds are recovered at a later start instead of lost.
  std::optional<EngineError> unreadable;

  EngineResult<void> write_locked() {
    if (unreadable) return std::unexpected(*unreadable);
    std::string text;
    for (const auto& o : ops) text += encode_op(o) + "\n";
    return journal_file::replace(*disk, dir, journal_name, journal_tmp_name, text, 0600);
  }
  EngineResult<void> put(const TrashOp& op) {
    std::lock_guard lock(mutex);
    auto old = ops;
    std::erase_if(ops, [&](const TrashOp& o) { return o.id == op.id; });
    ops.push_back(op);
    auto r = write_locked();
    if (!r) ops = std::move(old);
    return r;
  }
  EngineResult<void> done(const codec::Uuid& id) {
    std::lock_guard lock(mutex);
    std::erase_if(ops, [&](const TrashOp& o) { return o.id == id; });
    return write_locked();
  }
  // The operations a crash left in flight; a journal that cannot be read is an error, so it is
  // never taken for an empty one and written over.
  static EngineResult<std::vector<TrashOp>> read(const fs::path& dir) {
    VORN_TRY(auto text, journal_file::read(dir / journal_name));
    std::vector<TrashOp> out;
    if (text) {
      journal_file::each_line(*text, [&](std::string_view line) {
        if (auto op = decode_op(line)) out.push_back(std::move(*op));
      });
    }
    return out;
  }
};

TrashJournal& Engine::State::trash_journal() {
  std::call_once(trash_journal_once_, [&] {
    trash_journal_ = std::make_shared<TrashJournal>();
    trash_journal_->dir = config_.root;
    trash_journal_->disk = disk_;
  });
  return *trash_journal_;
}

bool Engine::is_trash_dir(const meta::NodeId& node) const {
  return s_->trash_ && (node == trash::uid_dir_id() ? s_->trash_->exists() : s_->trash_->is_local_dir(node));
}

namespace {

// The subtree at `top` in the tree, parents first; none when the tree does not hold it.
std::vector<TrashItem> subtree_of(const meta::Tree& tree, const meta::NodeId& top) {
  std::vector<TrashItem> out;
  std::vector<std::pair<meta::NodeId, std::string>> stack{{top, ""}};
  while (!stack.empty()) {
    auto [id, rel] = std::move(stack.back());
    stack.pop_back();
    auto n = tree.get(id);
    if (!n) continue;
    const meta::Node& node = **n;
    TrashItem p;
    p.id = id;
    p.parent = node.parent.value_or(meta::NodeId::ROOT);
    p.name = node.name;
    p.rel = rel;
    p.folder = node.kind.is_folder();
    if (const auto* l = node.kind.as_symlink()) p.link = l->target;
    if (const meta::Content* c = node.content()) p.version = c->version.id;
    p.size = node.len();
    p.mode = node.effective_mode();
    p.modified_ms = node.modified_ms;
    out.push_back(p);
    if (p.folder) {
      if (auto children = tree.readdir(id)) {
        // Reversed onto the stack, so children come out in name order.
        for (auto it = children->rbegin(); it != children->rend(); ++it) {
          stack.emplace_back(it->node->id, join(rel, it->name));
        }
      }
    }
  }
  return out;
}

// Removes the Trash entry at `path` and everything below it (a missing one is fine), then syncs
// the folder that held it: an entry that came back after a power cut would show the item twice,
// in the Trash and where it was put back.
void remove_trash_entry(platform::Fs& disk, const fs::path& path) {
  auto gone = disk.remove_all(path.string());
  if (gone) gone = disk.sync_dir(path.parent_path().string());
  if (!gone) spdlog::warn("could not remove a Trash entry path={} error={}", path.string(), gone.error().message());
}

}  // namespace

EngineResult<void> Engine::State::build_in_trash(const std::string& trash_rel, const std::vector<TrashItem>& items,
                                                 std::uint64_t at_ms) {
  for (const TrashItem& p : items) {
    const std::string rel = join(trash_rel, p.rel);
    const fs::path path = trash_->dir() / rel;
    std::optional<platform::UniqueFd> placeholder;
    if (p.folder) {
      if (auto m = disk_->mkdir(path.string(), 0700); !m && m.error().value() != EEXIST)
        return std::unexpected(EngineError::io(m.error()));
    } else if (p.unsent) {
      // The staged bytes themselves: the staging stays until the items have left the tree, so a
      // move undone after a crash loses nothing.
      const std::string staged = staging_->path_of(p.id);
      if (!disk_->clone_file(staged, path.string())) {
        if (auto c = disk_->copy_file(staged, path.string()); !c) return std::unexpected(EngineError::io(c.error()));
      }
      auto fd = disk_->open(path.string(), O_WRONLY | O_NOFOLLOW, 0600);
      if (!fd) return std::unexpected(EngineError::io(fd.error()));
      if (auto t = disk_->truncate(fd->get(), p.size); !t) return std::unexpected(EngineError::io(t.error()));
      placeholder = std::move(*fd);
    } else {
      // A placeholder of the file's size: its bytes stay in the store and read through its version.
      auto fd = disk_->open(path.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
      if (!fd) return std::unexpected(EngineError::io(fd.error()));
      if (!p.link) {
        if (auto t = disk_->truncate(fd->get(), p.size); !t) return std::unexpected(EngineError::io(t.error()));
      }
      placeholder = std::move(*fd);
    }
    TrashReference ref;
    ref.id = p.id;
    ref.parent = p.parent;
    ref.name = p.name;
    ref.version = p.version;
    ref.mode = p.mode;
    ref.moved_ms = at_ms;
    ref.link_target = p.link;
    // Bytes kept here are the item's own, read and put back as a file made in the Trash.
    if (!p.unsent) {
      VORN_TRY(trash_->set_reference(rel, ref));
    }
    platform::set_mode(path.string(), p.link ? 0644 : (p.mode & 07777));
    if (placeholder) {
      platform::set_times(path.string(), p.modified_ms);
      // Flushed once its reference and attributes are set: a placeholder without its reference
      // would come back after a power cut as a file made in the Trash, with no bytes.
      if (auto s = disk_->fsync(placeholder->get()); !s) return std::unexpected(EngineError::io(s.error()));
    }
  }
  for (const TrashItem& p : items) {
    if (p.folder) (void)disk_->sync_dir((trash_->dir() / join(trash_rel, p.rel)).string());
  }
  (void)disk_->sync_dir((trash_->dir() / trash_rel).parent_path().string());
  return {};
}

EngineResult<void> Engine::State::unlink_planned(const std::vector<TrashItem>& items) {
  // Children first: a folder leaves once it is empty.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const TrashItem& p = *it;
    auto gone = with_meta_mut([&](meta::MetaStore& s) -> EngineResult<bool> {
      if (!s.tree().get(p.id)) return false;
      if (auto u = s.unlink(p.id); !u) return std::unexpected(EngineError::from_store(std::move(u.error())));
      self_.note_left_here(p.id);
      return true;
    });
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) {
      changes_->name(p.parent, p.id, p.name);
      // Its unsent bytes are in the Trash already, in the item itself: not kept a second time.
      if (p.unsent) {
        if (auto r = staging_->remove(p.id); !r) {
          spdlog::warn("could not remove staging for a file leaving the tree id={} error={}", p.id.text(),
                       r.error().text());
        }
      }
      after_unlink(p.id, p.name, p.mode);
    }
  }
  return {};
}

asio::awaitable<EngineResult<void>> Engine::move_to_trash(meta::NodeId folder, std::string name,
                                                          meta::NodeId trash_folder, std::string trash_name) {
  VORN_CO_TRY(ensure_writable_for(WriteKind::Move));
  if (!is_trash_dir(trash_folder)) co_return std::unexpected(EngineError{EngineError::Invalid{std::string(needs_trash_text)}});
  auto taken = s_->trash_->lookup(trash_folder, trash_name);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (*taken) co_return std::unexpected(EngineError{EngineError::Exists{trash_folder, trash_name}});
  auto top = s_->with_meta([&](const meta::MetaStore& m) -> EngineResult<meta::NodeId> {
    auto hit = m.tree().lookup(folder, name);
    if (!hit) return std::unexpected(EngineError::from(hit.error()));
    if (!*hit) return std::unexpected(EngineError{EngineError::NoEntry{folder, name}});
    return **hit;
  });
  if (!top) co_return std::unexpected(std::move(top.error()));

  // Every staged file of the subtree is made durable first, so its placeholder can stand for a
  // version the store holds. One that cannot be, while the store never took its bytes, takes
  // those bytes with it into the Trash; any other failure stops the move.
  auto before = s_->with_meta([&](const meta::MetaStore& m) { return subtree_of(m.tree(), *top); });
  std::unordered_set<meta::NodeId> unsent;
  for (const TrashItem& p : before) {
    if (p.folder || p.link || !s_->staging_->get(p.id)) continue;
    auto flushed = co_await flush(p.id);
    if (flushed) continue;
    auto kept = co_await s_->keep_untaken_bytes(p.id);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    if (!*kept) co_return std::unexpected(std::move(flushed.error()));
    spdlog::warn("a file's change could not be made durable; its bytes go into the Trash with it id={} error={}",
                 p.id.text(), flushed.error().text());
    unsent.insert(p.id);
  }
  auto items = s_->with_meta([&](const meta::MetaStore& m) { return subtree_of(m.tree(), *top); });
  if (items.empty()) co_return std::unexpected(EngineError{EngineError::NoEntry{folder, name}});
  for (TrashItem& p : items) {
    if (!unsent.contains(p.id)) continue;
    p.unsent = true;
    if (SharedStaged cell = s_->staging_->get(p.id)) {
      std::lock_guard lock(cell->mutex);
      p.size = cell->staged.size;
      p.modified_ms = cell->staged.modified_ms;
    }
  }

  auto folder_rel = s_->trash_->rel_of(trash_folder);
  if (!folder_rel) co_return std::unexpected(EngineError{EngineError::Invalid{std::string(needs_trash_text)}});
  TrashOp op{"move", codec::Uuid::random_v4(), 0, join(*folder_rel, trash_name), *top, {}, name};
  TrashJournal& journal = s_->trash_journal();
  VORN_CO_TRY(journal.put(op));
  if (auto built = s_->build_in_trash(op.trash_rel, items, s_->now_ms()); !built) {
    remove_trash_entry(*s_->disk_, s_->trash_->dir() / op.trash_rel);
    (void)journal.done(op.id);
    co_return std::unexpected(std::move(built.error()));
  }
  op.phase = 1;
  VORN_CO_TRY(journal.put(op));
  // From here the move is completed whatever happens: at the next start if not now.
  VORN_CO_TRY(s_->unlink_planned(items));
  const meta::NodeId placed = s_->trash_->adopt(op.trash_rel);
  s_->changes_->name(trash_folder, placed, trash_name);
  VORN_CO_TRY(journal.done(op.id));
  spdlog::info("moved to the Trash id={} name={}", top->text(), name);
  co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<bool>> Engine::State::keep_untaken_bytes(meta::NodeId id) {
  SharedStaged cell = staging_->get(id);
  if (!cell) co_return false;
  std::optional<model::Manifest> hashed;
  std::vector<std::uint64_t> missing;
  {
    std::lock_guard lock(cell->mutex);
    const Staged& s = cell->staged;
    if (!s.dirty()) co_return false;
    hashed = s.manifest_for(s.generation);
    if (s.sparse) missing = s.sparse->all_missing();
  }
  // A finalize that stored the bytes and failed after (at the checkpoint, say) left them a
  // content-durable version: the store took them, and the move must not go on without it.
  const bool taken = hashed && with_meta([&](const meta::MetaStore& m) {
    auto n = m.tree().get(id);
    if (!n) return false;
    const meta::Content* c = (*n)->content();
    return c != nullptr && c->state == model::WriteState::ContentDurable && c->version.manifest == *hashed;
  });
  if (taken) co_return false;
  // A sparse copy lacks the chunks it would take from its base version: fetched now, or no move.
  if (!missing.empty()) VORN_CO_TRY(co_await self_.copy_in(cell, std::move(missing)));
  co_return true;
}

asio::awaitable<EngineResult<void>> Engine::put_back(meta::NodeId trash_folder, std::string name, meta::NodeId dest,
                                                     std::string dest_name) {
  VORN_CO_TRY(ensure_writable_for(WriteKind::Data));
  if (!is_trash_dir(trash_folder)) co_return std::unexpected(EngineError{EngineError::Invalid{"put_back needs a Trash folder"}});
  auto item = s_->trash_->lookup(trash_folder, name);
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (!*item) co_return std::unexpected(EngineError{EngineError::NoEntry{trash_folder, name}});
  auto free = s_->with_meta([&](const meta::MetaStore& m) -> EngineResult<void> {
    auto hit = m.tree().lookup(dest, dest_name);
    if (!hit) return std::unexpected(EngineError::from(hit.error()));
    if (*hit) return std::unexpected(EngineError{EngineError::Exists{dest, dest_name}});
    return {};
  });
  if (!free) co_return std::unexpected(std::move(free.error()));

  auto rel = s_->trash_->rel_of(**item);
  if (!rel) co_return std::unexpected(EngineError{EngineError::NotFound{**item}});
  TrashOp op{"put_back", codec::Uuid::random_v4(), 0, *rel, {}, dest, dest_name};
  TrashJournal& journal = s_->trash_journal();
  VORN_CO_TRY(journal.put(op));
  auto made = co_await s_->make_from_trash(**item, dest, dest_name);
  if (!made) {
    // Nothing half made stays in the tree; the item stays in the Trash.
    s_->undo_put_back(dest, dest_name);
    (void)journal.done(op.id);
    co_return std::unexpected(std::move(made.error()));
  }
  op.phase = 1;
  VORN_CO_TRY(journal.put(op));
  remove_trash_entry(*s_->disk_, s_->trash_->dir() / op.trash_rel);
  s_->trash_->forget(op.trash_rel);
  s_->changes_->name(trash_folder, **item, name);
  VORN_CO_TRY(journal.done(op.id));
  spdlog::info("put back from the Trash id={} name={}", made->text(), dest_name);
  co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<meta::NodeId>> Engine::State::make_from_trash(meta::NodeId top, meta::NodeId dest,
                                                                           std::string dest_name) {
  // Parents before children, each made under the node its parent became.
  std::vector<std::tuple<meta::NodeId, meta::NodeId, std::string>> todo{{top, dest, dest_name}};
  std::optional<meta::NodeId> made_top;
  while (!todo.empty()) {
    auto [id, parent, nm] = std::move(todo.back());
    todo.pop_back();
    VORN_CO_TRY(auto attr, trash_->attr(id));
    const auto ref = trash_->reference(id);
    const std::uint32_t mode = ref ? ref->mode : attr.mode;
    auto made = with_meta_mut([&](meta::MetaStore& s) -> EngineResult<meta::NodeId> {
      auto made_one = [&]() -> meta::StoreResult<meta::NodeId> {
        if (attr.kind == Kind::Directory) return s.mkdir(parent, nm);
        if (ref && ref->link_target) return s.create_symlink(parent, nm, *ref->link_target);
        if (ref && ref->version) {
          VORN_TRY(auto entry, s.version(ref->id, *ref->version));
          VORN_TRY(auto restored, s.restore_as(parent, nm, entry.version.manifest, model::WriteState::ContentDurable, true));
          return restored.first;
        }
        return s.create_file(parent, nm);
      };
      auto r = made_one();
      if (!r) return std::unexpected(EngineError::from_store(std::move(r.error())));
      if (!(ref && ref->link_target)) (void)s.set_mode(*r, mode);
      if (attr.kind != Kind::Directory) (void)s.set_times(*r, attr.modified_ms, std::nullopt);
      return *r;
    });
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (!made_top) made_top = *made;
    changes_->name(parent, *made, nm);
    if (attr.kind == Kind::Directory) {
      VORN_CO_TRY(auto entries, trash_->readdir(id));
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) todo.emplace_back(it->second.id, *made, it->first);
    } else if (!ref) {
      // Bytes made in the Trash on this Mac come in through the import journal.
      VORN_CO_TRY(co_await import_file(id, *made, parent, nm));
    }
  }
  co_return *made_top;
}

asio::awaitable<EngineResult<void>> Engine::State::import_file(meta::NodeId trash_id, meta::NodeId file,
                                                               meta::NodeId parent, std::string name) {
  auto path = trash_->path_of(trash_id);
  if (!path) co_return std::unexpected(EngineError{EngineError::NotFound{trash_id}});
  auto fp = imports::fingerprint(*path);
  if (!fp) co_return std::unexpected(EngineError::io(fp.error()));
  PendingImport entry;
  entry.id = codec::Uuid::random_v4();
  entry.source_path = path->string();
  entry.dest = parent;
  entry.name = name;
  entry.ino = fp->ino;
  entry.mtime_ns = fp->mtime_ns;
  entry.size = fp->size;
  entry.replaces = file;
  VORN_CO_TRY(imports_->put(entry));
  auto copied = co_await copy_into(*path, file);
  auto done = imports_->done(entry.id);
  if (!copied) co_return copied;
  co_return done;
}

asio::awaitable<EngineResult<void>> Engine::State::copy_into(fs::path source, meta::NodeId file) {
  platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) co_return std::unexpected(io_now());
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t at = 0;
  for (;;) {
    auto n = platform::pread_full(fd.get(), buf, at);
    if (!n) co_return std::unexpected(EngineError::io(n.error()));
    if (*n == 0) break;
    auto wrote = co_await self_.write(file, at, std::span<const std::uint8_t>(buf.data(), *n));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    at += *n;
    if (*n < buf.size()) break;
  }
  co_return EngineResult<void>{};
}

void Engine::State::undo_put_back(const meta::NodeId& dest, const std::string& name) {
  auto items = with_meta([&](const meta::MetaStore& m) -> std::vector<TrashItem> {
    auto hit = m.tree().lookup(dest, name);
    if (!hit || !*hit) return {};
    return subtree_of(m.tree(), **hit);
  });
  for (const TrashItem& p : items) {
    if (!p.folder) (void)staging_->remove(p.id);
  }
  if (auto r = unlink_planned(items); !r) {
    spdlog::warn("could not undo a put back from the Trash error={}", r.error().text());
  }
}

void Engine::recover_trash() {
  if (!s_->trash_) return;
  TrashJournal& journal = s_->trash_journal();
  auto read = TrashJournal::read(s_->config_.root);
  if (!read) {
    spdlog::warn("could not read the Trash journal; no move to or from the Trash until it can be error={}",
                 read.error().text());
    std::lock_guard lock(journal.mutex);
    journal.unreadable = read.error();
    return;
  }
  const std::vector<TrashOp> ops = std::move(*read);
  {
    std::lock_guard lock(journal.mutex);
    journal.ops = ops;
  }
  for (const TrashOp& op : ops) {
    const fs::path path = s_->trash_->dir() / op.trash_rel;
    if (op.op == "move") {
      if (op.phase == 0) {
        // Not all of it reached the Trash: the items stay where they were.
        remove_trash_entry(*s_->disk_, path);
        s_->trash_->forget(op.trash_rel);
        spdlog::info("a move to the Trash cut short was undone id={}", op.node.text());
      } else {
        auto items = s_->with_meta([&](const meta::MetaStore& m) { return subtree_of(m.tree(), op.node); });
        // A file built in the Trash without a reference holds its own unsent bytes: its staging
        // goes with it, and is not kept in the Trash a second time.
        for (TrashItem& p : items) {
          if (p.folder || p.link) continue;
          const std::string rel = join(op.trash_rel, p.rel);
          std::error_code ec;
          if (!fs::is_regular_file(fs::symlink_status(path / p.rel, ec))) continue;
          if (!s_->trash_->reference(s_->trash_->adopt(rel))) p.unsent = true;
        }
        if (auto r = s_->unlink_planned(items); !r) {
          spdlog::warn("could not complete a move to the Trash id={} error={}", op.node.text(), r.error().text());
          continue;
        }
        (void)s_->trash_->adopt(op.trash_rel);
        spdlog::info("a move to the Trash cut short was completed id={}", op.node.text());
      }
    } else if (op.phase == 0) {
      s_->undo_put_back(op.dest, op.name);
      spdlog::info("a put back from the Trash cut short was undone name={}", op.name);
    } else {
      remove_trash_entry(*s_->disk_, path);
      s_->trash_->forget(op.trash_rel);
      spdlog::info("a put back from the Trash cut short was completed name={}", op.name);
    }
    if (auto r = journal.done(op.id); !r) spdlog::warn("could not clear the Trash journal error={}", r.error().text());
  }
}

// ---- Import resumption ----------------------------------------------------------------------------

asio::awaitable<void> Engine::State::resume_imports(std::weak_ptr<Engine> weak) {
  std::vector<PendingImport> pending;
  {
    auto e = weak.lock();
    if (!e) co_return;
    pending = e->s_->imports_->pending();
  }
  for (const PendingImport& entry : pending) {
    auto e = weak.lock();
    if (!e) co_return;
    State& s = *e->s_;
    ImportJournal& journal = *s.imports_;
    auto fp = imports::fingerprint(entry.source_path);
    const bool same = fp && fp->ino == entry.ino && fp->mtime_ns == entry.mtime_ns && fp->size == entry.size;
    const bool dest_ok = s.with_meta([&](const meta::MetaStore& m) {
      auto n = m.tree().get(entry.dest);
      return n && (*n)->kind.is_folder();
    });
    if (!same || !dest_ok) {
      (void)journal.done(entry.id);
      spdlog::info("import not resumed: source changed or destination gone name={}", entry.name);
      continue;
    }
    auto count = journal.tried(entry.id);
    if (!count || *count > imports::max_attempts) {
      (void)journal.done(entry.id);
      spdlog::warn("import given up after repeated failures name={}", entry.name);
      continue;
    }
    struct Holder {
      bool lookup_failed = false;
      std::optional<meta::NodeId> file;
      bool readable = false;
    };
    const Holder holder = s.with_meta([&](const meta::MetaStore& m) {
      Holder h;
      auto hit = m.tree().lookup(entry.dest, entry.name);
      if (!hit) {
        h.lookup_failed = true;
        return h;
      }
      if (!*hit) return h;
      auto n = m.tree().get(**hit);
      if (!n || (*n)->kind.is_folder()) {
        h.lookup_failed = true;
        return h;
      }
      h.file = **hit;
      h.readable = (*n)->content() != nullptr;
      return h;
    });
    if (holder.lookup_failed) {
      spdlog::info("import not resumed name={}", entry.name);
      continue;
    }
    // The copy is redone only into what the import meant: the file it recorded as holding the
    // name, or a free name when it recorded none. Anything made or removed there since (a put
    // back that was undone included) drops the import, so nothing is written over or shown twice.
    if (holder.file != entry.replaces) {
      (void)journal.done(entry.id);
      continue;
    }
    meta::NodeId target;
    if (holder.file) {
      target = *holder.file;
    } else {
      auto made = e->create(entry.dest, entry.name);
      if (!made) {
        spdlog::warn("import resume failed; will try again next open name={} error={}", entry.name, made.error().text());
        continue;
      }
      target = *made;
    }
    // The copy starts over: whatever a cut-short attempt wrote is cut away first.
    auto cut = co_await e->truncate(target, 0);
    EngineResult<void> copied = cut ? EngineResult<void>{} : EngineResult<void>{std::unexpected(std::move(cut.error()))};
    if (copied) copied = co_await s.copy_into(entry.source_path, target);
    if (!copied) {
      spdlog::warn("import resume failed; will try again next open name={} error={}", entry.name, copied.error().text());
      continue;
    }
    (void)journal.done(entry.id);
    spdlog::info("import resumed name={}", entry.name);
  }
}

}  // namespace vorn::engine
