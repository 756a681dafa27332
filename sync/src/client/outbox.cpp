// The outbox rules: which pending record goes next, which wait, hold or park, and renumbering.
#include "client/outbox.h"

#include <algorithm>

#include "client/inner.h"
#include "vorn/base/overloaded.h"
#include "vorn/runtime/log.h"

namespace vorn::sync::outbox {

using R = meta::WalRecord;

// The multiplication spreads the name's hash before the two are combined, so names under one
// parent differ in more than their low bits.
std::size_t PlaceHash::operator()(const Place& p) const noexcept {
  return meta::hash_uuid(p.parent.uuid) ^ (std::hash<std::string>{}(p.name) * 0x9e3779b97f4a7c15ull);
}

// The four kinds listed by name keep their node in `file`; the generic lambda takes the rest
// through `id`. A new kind with neither field fails to compile here.
meta::NodeId node_of(const R& record) {
  return std::visit(Overloaded{[](const R::SetContent& r) { return r.file; },
                                     [](const R::Branch& r) { return r.file; },
                                     [](const R::DropBranch& r) { return r.file; },
                                     [](const R::SetContentState& r) { return r.file; },
                                     [](const auto& r) { return r.id; }},
                    record.v);
}

// The place a record will fill, not the one it leaves: for a rename this is the destination, and
// the old place has to be looked up in the mirror. Kinds that put no node anywhere give none.
std::optional<Place> place_of(const R& record) {
  return std::visit(Overloaded{[](const R::CreateFolder& r) -> std::optional<Place> { return Place{r.parent, r.name}; },
                                     [](const R::CreateFile& r) -> std::optional<Place> { return Place{r.parent, r.name}; },
                                     [](const R::Restore& r) -> std::optional<Place> { return Place{r.parent, r.name}; },
                                     [](const R::CreateSymlink& r) -> std::optional<Place> { return Place{r.parent, r.name}; },
                                     [](const R::Rename& r) -> std::optional<Place> { return Place{r.new_parent, r.new_name}; },
                                     [](const auto&) -> std::optional<Place> { return std::nullopt; }},
                    record.v);
}

namespace {

// A restore counts as a create because it too puts a node under a parent that must be there first.
bool is_create(const R& r) {
  return r.as<R::CreateFolder>() || r.as<R::CreateFile>() || r.as<R::Restore>() || r.as<R::CreateSymlink>();
}

// The pointer leads into the mirror, so use it only while the store's lock is held and the tree is
// unchanged.
const meta::Node* mirror_node(const meta::Tree& mirror, const meta::NodeId& id) {
  auto n = mirror.get(id);
  return n ? *n : nullptr;
}

// Where the mirror holds the node; none for a node it does not hold, and for the root.
std::optional<Place> mirror_place(const meta::Tree& mirror, const meta::NodeId& id) {
  const meta::Node* n = mirror_node(mirror, id);
  if (!n || !n->parent) return std::nullopt;
  return Place{*n->parent, n->name};
}

}  // namespace

// Notes what a waiting record affects, so that later records can be tested against it. Records
// must be added in outbox order, as each one held back can hold back others.
void Waiting::add(const R& record) {
  const meta::NodeId node = node_of(record);
  touched.insert(node);
  // A rename touches the node but leaves its content and attributes alone, so a later content or
  // mode change need not wait for it.
  if (!record.as<R::Rename>()) changed.insert(node);
  if (is_create(record)) created.insert(node);
  if (auto p = place_of(record)) places.insert(std::move(*p));
}

// Decides whether sending `record` ahead of the waiting ones would break the order they depend on.
// Independent records may overtake, which keeps one stuck change from stopping the whole outbox.
bool Waiting::holds_back(const R& record, const meta::Tree& mirror) const {
  const meta::NodeId node = node_of(record);
  // A file cannot go into a folder whose own record still waits. The dereference holds because
  // each kind accepted by `is_create` also has a place.
  if (is_create(record)) return touched.contains(place_of(record)->parent) || touched.contains(node);
  if (const auto* r = record.as<R::Rename>()) {
    if (touched.contains(r->new_parent)) return true;
    // A waiting record is to fill the place the mirror still shows for this node. Moving the node
    // away first would leave that place empty on the server for as long as the other waits.
    if (auto p = mirror_place(mirror, node); p && places.contains(*p)) return true;
    return touched.contains(node);
  }
  if (record.as<R::Unlink>()) {
    if (auto p = mirror_place(mirror, node); p && places.contains(*p)) return true;
    if (!touched.contains(node)) return false;
    const meta::Node* n = mirror_node(mirror, node);
    // An unlink may overtake waiting changes to a file the mirror already holds, since removing it
    // does not depend on them. It must wait if the node's creation waits, if the mirror does not
    // know the node, or if it is a folder.
    return created.contains(node) || !n || n->kind.is_folder();
  }
  return changed.contains(node);
}

// Looks ahead: true when this rename or unlink would empty a place that a later, waiting record is
// to fill. Say 10 unlinks the old "r.txt" and 12 creates a new "r.txt" but must wait: then 10 has
// to wait too, or the server would have no "r.txt" in between.
bool frees_for_one_that_waits(const R& record, const meta::Tree& mirror, Later later, const Waiting& waiting,
                              const WaitsByItself& waits_by_itself) {
  if (!record.as<R::Rename>() && !record.as<R::Unlink>()) return false;
  const auto freed = mirror_place(mirror, node_of(record));
  if (!freed || later.empty()) return false;
  std::optional<std::size_t> last;
  // Testing before decrementing lets the unsigned index run down to 0 without wrapping. Only the
  // records up to the last one that fills the place matter to the walk below.
  for (std::size_t i = later.size(); i-- > 0;) {
    if (place_of(later[i].second) == freed) {
      last = i;
      break;
    }
  }
  if (!last) return false;
  // The walk tries out records not yet decided on, so it works on a copy and leaves the caller's
  // set as it was.
  Waiting copy = waiting;
  for (std::size_t i = 0; i <= *last; ++i) {
    const auto& [seq, z] = later[i];
    if (waits_by_itself(seq, z) || copy.holds_back(z, mirror)) {
      if (place_of(z) == freed) return true;
      // A waiter bound for another place is still noted, because the record that fills the freed
      // place may wait only on its account.
      copy.add(z);
    }
  }
  return false;
}

// True for a rename that would put a file still being uploaded over another node whose content is
// already durable. Sending it early would replace complete content with content that is not there
// yet.
bool replaces_while_uploading(const R& record, const meta::Tree& mirror,
                              const std::function<bool(const meta::NodeId&)>& uploading) {
  const auto* r = record.as<R::Rename>();
  if (!r) return false;
  auto child = mirror.lookup(r->new_parent, r->new_name);
  // Leaves out a failed lookup, an empty destination and a rename onto the node's own place; none
  // of these replaces another node.
  if (!child || !*child || **child == r->id) return false;
  const meta::Node* held = mirror_node(mirror, **child);
  const meta::Content* content = held ? held->content() : nullptr;
  if (!content || content->state != model::WriteState::ContentDurable) return false;
  return uploading(r->id);
}

}  // namespace vorn::sync::outbox

namespace vorn::sync::client {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("sync::client::outbox");
  return l;
}

// The kind in words, for the parked event.
std::string_view kind_words(const meta::WalRecord& r) {
  static constexpr std::string_view words[] = {"create folder", "create file", "restore",      "create symlink",
                                               "set content",   "branch",      "drop branch",  "set content state",
                                               "rename",        "unlink",      "set xattr",    "set times",
                                               "set mode"};
  // This catches a missing or extra entry but not a wrong order: the words must stand in the order
  // of the values `kind()` returns.
  static_assert(std::size(words) == meta::WalRecord::kind_count);
  return words[r.kind()];
}

}  // namespace

// Walks the outbox from the oldest record and returns the first that need not wait. With 4 held, 5
// changing the same file and 6 another file, 5 is held as well and 6 is returned. The copy stays
// valid after the locks are released.
std::optional<std::pair<std::uint64_t, meta::WalRecord>> Inner::next_pending() {
  using outbox::Waiting;
  std::lock_guard parked_lock(parked_mutex_);
  std::lock_guard held_lock(held_mutex_);
  // Either the shared pointer or the function inside it may be empty, so both are tested before
  // use; without a function no record waits for an upload.
  const auto* uploading = uploading_ ? uploading_.get() : nullptr;
  std::shared_lock store_lock(store_->mutex);
  const meta::Pending& pending = store_->store.pending();
  const meta::Tree& mirror = store_->store.mirror();

  auto replaces = [&](const meta::WalRecord& r) {
    return uploading && *uploading && outbox::replaces_while_uploading(r, mirror, *uploading);
  };
  // When no pending record replaces durable content, nothing can wait for an upload, and the loop
  // can return the first record that passes the held checks.
  const bool replacement =
      uploading && *uploading &&
      std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return replaces(p.second); });

  // Kept apart because they last differently: held waits are written to `held_` and stay until
  // offered, while upload waits are worked out afresh on each call and vanish once the upload is
  // over.
  Waiting held_waiting;
  Waiting upload_waiting;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& [seq, record] = pending[i];
    const outbox::Later later(pending.data() + i + 1, pending.size() - i - 1);
    // A parked record is a barrier: nothing behind it is sent, though independent records before
    // it still are.
    if (parked_.contains(seq)) return std::nullopt;
    if (!held_.empty()) {
      auto at = held_.find(seq);
      // A held record that has been offered is not skipped; it goes through the same checks as the
      // others and can be returned for another try.
      if (at != held_.end() && !at->second) {
        held_waiting.add(record);
        continue;
      }
      auto held_not_offered = [&](std::uint64_t s, const meta::WalRecord&) {
        auto h = held_.find(s);
        return h != held_.end() && !h->second;
      };
      if (held_waiting.holds_back(record, mirror) ||
          outbox::frees_for_one_that_waits(record, mirror, later, held_waiting, held_not_offered)) {
        // Written down so that this record also waits for an offer. It also withdraws the offer of
        // a record stuck behind one that is not offered.
        held_[seq] = false;
        held_waiting.add(record);
        continue;
      }
    }
    if (!replacement) return std::pair{seq, record};
    auto waits = [&](std::uint64_t, const meta::WalRecord& r) { return replaces(r); };
    if (replaces(record) || upload_waiting.holds_back(record, mirror) ||
        outbox::frees_for_one_that_waits(record, mirror, later, upload_waiting, waits)) {
      upload_waiting.add(record);
      continue;
    }
    return std::pair{seq, record};
  }
  return std::nullopt;
}

// Called when the server has no room for a record. A first refusal just holds it; a refused offer
// ends that record's offer. A code other than storage-full withdraws the other offers too, so the
// remaining held records are not tried in turn.
void Inner::hold_for_space(std::uint64_t local_seq, const RefusalCode& code) {
  std::lock_guard lock(held_mutex_);
  auto withdraw = [&] {
    for (auto& [s, offered] : held_) offered = false;
  };
  auto at = held_.find(local_seq);
  const bool storage_full = code.is_storage_full();
  if (at == held_.end()) {
    log().info("no room on the server for this change; it waits, and the ones after it still go local_seq={} code={}",
               local_seq, code.debug());
    held_[local_seq] = false;
    if (!storage_full) withdraw();
    return;
  }
  const bool was_offered = at->second;
  at->second = false;
  if (!was_offered) {
    if (!storage_full) withdraw();
    return;
  }
  // `fetch_add` returns the count before this refusal, so with storage-full codes the first seven
  // refused offers cost only their own record, and the eighth (`before` is 7) withdraws the rest.
  // `offer_held` starts the count again.
  const std::uint64_t before = offer_refusals_.fetch_add(1);
  if (!storage_full || before >= 7) withdraw();
}

// The record stays in the outbox and, being parked, stops `next_pending` there until `unpark_all`.
// Its number leaves `held_`, so that it is not offered as a held one.
void Inner::park(std::uint64_t local_seq, const meta::WalRecord& record, std::string_view reason) {
  log().error("the server will not take a record the mirror holds; parking it event=record_parked local_seq={} kind={} "
              "reason={}",
              local_seq, kind_words(record), reason);
  counters_.parked.fetch_add(1);
  {
    std::lock_guard lock(parked_mutex_);
    parked_.insert(local_seq);
  }
  std::lock_guard lock(held_mutex_);
  held_.erase(local_seq);
}

// Offering only sets the flag; the number stays in `held_`, which is how `hold_for_space` tells a
// refused offer from a first refusal. The result also counts records that were offered already.
std::uint64_t Inner::offer_held() {
  std::lock_guard lock(held_mutex_);
  for (auto& [s, offered] : held_) offered = true;
  offer_refusals_.store(0);
  return held_.size();
}

// Drops held numbers whose records have left the outbox, whichever way they went.
void Inner::forget_landed() {
  std::lock_guard lock(held_mutex_);
  if (held_.empty()) return;
  std::set<std::uint64_t> pending;
  {
    std::shared_lock store_lock(store_->mutex);
    for (const auto& [seq, r] : store_->store.pending()) pending.insert(seq);
  }
  std::erase_if(held_, [&](const auto& h) { return !pending.contains(h.first); });
  if (held_.empty()) log().info("no change is waiting for space any more");
}

// Offered records count as held here too. With 3, 5 and 8 pending and 5 held, the answer is true
// for 8 and false for 3 and for 5 itself.
bool Inner::held_ahead_of(std::uint64_t local_seq) {
  std::lock_guard lock(held_mutex_);
  if (held_.empty()) return false;
  std::shared_lock store_lock(store_->mutex);
  for (const auto& [seq, r] : store_->store.pending()) {
    if (seq == local_seq) return false;
    if (held_.contains(seq)) return true;
  }
  return false;
}

// Moves the outbox to higher numbers and carries the parked and held marks along. All three locks
// are held throughout, so nobody sees new numbers with old marks. False means the record is no
// longer pending and nothing was changed.
std::expected<bool, SyncError> Inner::renumber_passed(std::uint64_t local_seq) {
  std::lock_guard parked_lock(parked_mutex_);
  std::lock_guard held_lock(held_mutex_);
  std::unique_lock store_lock(store_->mutex);
  meta::MetaStore& s = store_->store;
  const auto& pending = s.pending();
  if (std::none_of(pending.begin(), pending.end(), [&](const auto& p) { return p.first == local_seq; }))
    return false;
  // Copied first, because `pending` is a reference into the store and the reservation below
  // changes the numbers in it.
  std::vector<std::uint64_t> old;
  for (const auto& [seq, r] : pending) old.push_back(seq);
  const std::uint64_t n = std::max(s.last_seq(), last_local_.load());
  if (auto r = s.reserve_local_seq_through(n); !r) return std::unexpected(SyncError::store(std::move(r.error())));
  if (auto r = s.sync(); !r) return std::unexpected(SyncError::store(std::move(r.error())));
  const auto& renumbered = s.pending();
  std::set<std::uint64_t> parked;
  std::map<std::uint64_t, bool> held;
  // Old and new numbers are paired by position, which relies on the store keeping the order. If 4,
  // 5, 6 come back as 10, 11, 12, a mark on 5 moves to 11 with its offered flag unchanged.
  for (std::size_t i = 0; i < old.size() && i < renumbered.size(); ++i) {
    if (parked_.contains(old[i])) parked.insert(renumbered[i].first);
    if (auto h = held_.find(old[i]); h != held_.end()) held[renumbered[i].first] = h->second;
  }
  parked_ = std::move(parked);
  held_ = std::move(held);
  log().debug("the server has passed this record's number; renumbered the outbox local_seq={}", local_seq);
  return true;
}

Stuck Inner::stuck() const {
  Stuck out;
  {
    std::lock_guard lock(parked_mutex_);
    out.parked = parked_;
  }
  std::lock_guard lock(held_mutex_);
  for (const auto& [seq, offered] : held_) out.held.insert(seq);
  return out;
}

std::uint64_t Inner::unpark_all() {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(parked_mutex_);
    n = parked_.size();
    parked_.clear();
  }
  // `offer_held` locks `held_mutex_` itself, so this function must not hold it here.
  return n + offer_held();
}

// Both locks are held together so that the three numbers belong to one moment. Held numbers are
// counted against the outbox because `held_` can still list landed records until `forget_landed`
// runs.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> Inner::outbox_counts() const {
  std::lock_guard lock(held_mutex_);
  std::shared_lock store_lock(store_->mutex);
  const auto& pending = store_->store.pending();
  std::uint64_t held = 0;
  if (!held_.empty())
    for (const auto& [seq, r] : pending) held += held_.contains(seq) ? 1u : 0u;
  return {pending.size(), held, store_->store.remote_cursor()};
}

// Unlike `hold_for_space`, this neither counts a refused offer nor withdraws others; it does
// overwrite an offer this record had.
void Inner::hold_behind(std::uint64_t local_seq) {
  std::lock_guard lock(held_mutex_);
  held_[local_seq] = false;
}

}  // namespace vorn::sync::client
