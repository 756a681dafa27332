// Device identity: the label, adopting the server's id, branch keeping and the followed
// incarnation of the server's log.
#include <fmt/format.h>

#include "store_shared.h"

#include "vorn/base/try.h"

namespace vorn::meta {

namespace {

// Uses a durable transaction, so the value is on disk when this returns success. If `put_text`
// fails, the early return drops the transaction, which rolls it back.
StoreResult<void> write_text(detail::StoreDb& db, std::string_view key, std::string_view value) {
  VORN_TRY(auto txn, db.begin_write(true));
  VORN_TRY(txn.put_text(key, value));
  return txn.commit();
}

}  // namespace

StoreResult<void> MetaStore::name_device(std::string_view label) {
  if (device_label_ && *device_label_ == label) return {};
  // The file is written before the member: when the write fails, memory still holds the label the
  // file has.
  VORN_TRY(write_text(*shared_->db, store::key_device_label, label));
  device_label_ = std::string(label);
  return {};
}

StoreResult<void> MetaStore::adopt_device(const DeviceId& id) {
  if (!device_) return std::unexpected(StoreError{StoreError::NotSynced{}});
  if (*device_ == id) return {};
  // The id can change only while the remote cursor is 0. Asking for the id the store already has
  // succeeds at any cursor, because that test comes first.
  if (remote_cursor_ != 0)
    return std::unexpected(StoreError{StoreError::IdentityFixed{
        fmt::format("this store has already synced as {}; it cannot become {}", device_->text(), id.text())}});
  VORN_TRY(write_text(*shared_->db, store::key_device, id.text()));
  device_ = id;
  return {};
}

// Returns whether settling changed the pending list, not whether the setting changed.
StoreResult<bool> MetaStore::set_branches(bool on) {
  const std::optional<bool> old = branches_;
  branches_ = on;
  // An unset `old` does not equal false, so the first call with false still goes on to settle;
  // only a repeated false stops here.
  if (on || old == false) return false;
  bool any_branch = false;
  for (const auto& [seq, record] : pending_)
    if (record.as<WalRecord::Branch>()) any_branch = true;
  // Without a pending `Branch` record there is nothing for turned-off branch keeping to settle
  // again.
  if (!any_branch) return false;
  const Pending before = pending_;
  // The mirror is its own base here: settling only reads it.
  auto r = rebase_pending(mirror_);
  if (!r) {
    branches_ = old;  // a failure changes nothing
    return std::unexpected(std::move(r.error()));
  }
  return pending_ != before;
}

StoreResult<void> MetaStore::follow_incarnation(std::string_view incarnation) {
  return write_text(*shared_->db, store::key_followed_incarnation, incarnation);
}

StoreResult<std::optional<std::string>> MetaStore::followed_incarnation() const {
  VORN_TRY(auto txn, shared_->db->begin_read());
  return txn.get_text(store::key_followed_incarnation);
}

}  // namespace vorn::meta
