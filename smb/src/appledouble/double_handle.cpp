/*
 * Serves an item's extended attributes as an in-memory file and writes client changes back when
 * the handle closes. Opening renders the attributes and either joins the buffer the sidecar table
 * already holds for the item or enters a new one. Reads, writes and truncation touch only that
 * buffer, under its mutex. Closing compares the buffer with the rendering taken at open, and only
 * a changed, non-empty buffer with a valid header reaches the engine.
 */
#include "double_handle.h"

#include <algorithm>

#include "../handles/buffer.h"
#include "../log.h"
#include "vorn/base/try.h"
#include "vorn/smb/appledouble.h"
#include "vorn/smb/error.h"

namespace vorn::smb {

namespace {

using smb_server::OpenIntent;

SmbError not_supported() { return SmbError{SmbError::NotSupported{}}; }

}  // namespace

SmbResult<std::unique_ptr<smb_server::Handle>> DoubleHandle::open(const Drive& drive,
                                                                  std::shared_ptr<SidecarTable> sidecars,
                                                                  const meta::NodeId& target, std::string name,
                                                                  smb_server::OpenOptions options) {
  auto names = drive.engine->xattr_names(target);
  if (!names) return wire::refuse(names.error());
  // Rendered before the table is locked, so no engine call runs under its mutex. The result is
  // none when the item has nothing to show.
  std::optional<base::Bytes> rendered = appledouble::encode(sidecar::xattrs_of(drive, target, *names));

  const auto now = drive.clock->now();
  std::shared_ptr<SidecarBody> body;
  bool held = false;
  bool modified = false;
  {
    // The lock spans both lookup and insertion, so two opens at once cannot each enter a buffer
    // for the same item.
    std::lock_guard table(sidecars->mutex);
    sidecar::sweep_sidecars(sidecars->entries, now);
    auto it = sidecars->entries.find(target);
    held = it != sidecars->entries.end();
    if (held) body = it->second.body;
    const bool shown = rendered.has_value();
    const OpenIntent intent = options.intent;
    // The file exists for a client if the attributes render to something or a buffer is held. An
    // emptied buffer still counts, so it can be opened again before it is swept.
    if (intent == OpenIntent::Create && (shown || held)) return wire::refuse(SmbError{SmbError::Exists{}});
    if ((intent == OpenIntent::Open || intent == OpenIntent::Truncate) && !shown && !held) {
      return wire::refuse(SmbError{SmbError::NotFound{}});
    }
    // A buffer already held wins over the fresh rendering, as it may carry writes that are not
    // stored yet.
    if (!held) {
      body = std::make_shared<SidecarBody>();
      if (rendered) body->bytes = *rendered;
      sidecars->entries.insert_or_assign(target, Sidecar{body, now});
    }
    const bool emptying = intent == OpenIntent::Create || intent == OpenIntent::OverwriteOrCreate ||
                          intent == OpenIntent::Truncate;
    // The shared buffer is cleared in place, so other handles on it see the file become empty too.
    if (emptying) {
      // Create finds nothing held, so its new entry is empty already.
      std::lock_guard bytes(body->mutex);
      body->bytes.clear();
      modified = true;
    }
  }
  return std::unique_ptr<smb_server::Handle>(new DoubleHandle(drive, std::move(sidecars), std::move(body), target,
                                                              std::move(name), rendered.value_or(base::Bytes{}),
                                                              modified));
}

SmbTask<smb_server::SharedBytes> DoubleHandle::read(std::uint64_t offset, std::uint32_t length) {
  std::lock_guard lock(body_->mutex);
  co_return read_range(body_->bytes, offset, length);
}

SmbTask<std::uint32_t> DoubleHandle::write(std::uint64_t offset, smb_server::ByteView data) {
  handle_log().debug("sidecar write name={} offset={} len={}", name_, offset, data.size());
  {
    std::lock_guard lock(body_->mutex);
    // Testing the offset first keeps the subtraction from wrapping. At offset 16777200 the limit
    // of 16777216 leaves room for 16 bytes.
    if (offset > sidecar_max_bytes || data.size() > sidecar_max_bytes - offset) co_return wire::refuse(not_supported());
    auto& b = body_->bytes;
    const std::size_t end = static_cast<std::size_t>(offset) + data.size();
    // The buffer only grows here: a gap before the offset reads as zeros, and a write inside the
    // file keeps the tail.
    if (b.size() < end) b.resize(end, 0);
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  modified_ = true;
  co_return static_cast<std::uint32_t>(data.size());
}

SmbTask<void> DoubleHandle::truncate(std::uint64_t end_of_file) {
  if (end_of_file > sidecar_max_bytes) co_return wire::refuse(not_supported());
  {
    std::lock_guard lock(body_->mutex);
    body_->bytes.resize(static_cast<std::size_t>(end_of_file), 0);
  }
  modified_ = true;
  co_return SmbResult<void>{};
}

SmbTask<FileInfo> DoubleHandle::stat() {
  // The item's attributes supply what is not replaced below, so this fails when the engine cannot
  // give them.
  VORN_CO_TRY(auto attr, drive_.getattr(target_));
  std::uint64_t len = 0;
  {
    std::lock_guard lock(body_->mutex);
    // The length is that of the live buffer, including writes not stored yet.
    len = body_->bytes.size();
  }
  FileInfo info = wire::file_info(name_, attr);
  info.name = name_;
  info.end_of_file = len;
  info.allocation_size = 0;
  info.is_directory = false;
  // XOR with a non-zero constant gives an id that always differs from the item's own.
  info.file_id = wire::file_id(target_) ^ sidecar_id_mask;
  co_return info;
}

SmbTask<std::vector<DirEntry>> DoubleHandle::list_dir(std::optional<std::string>) {
  co_return wire::refuse(SmbError{SmbError::NotADirectory{}});
}

SmbTask<void> DoubleHandle::close_self() { co_return store(); }

// Works on a copy of the buffer, so its mutex is not held during the engine calls.
SmbResult<void> DoubleHandle::store() {
  base::Bytes bytes;
  {
    std::lock_guard lock(body_->mutex);
    bytes = body_->bytes;
  }
  // Equality with the rendering means there is nothing to store, even if the handle wrote the same
  // bytes again.
  const bool same = bytes == rendered_;
  if (!modified_ || same) {
    // A handle that did not write leaves a buffer another handle changed for that one to store.
    if (same && !bytes.empty()) sidecars_->erase_if_holds(target_, body_);
    return {};
  }
  // Emptied: nothing to store; the empty entry goes with the next sweep. The item's attributes
  // stay, as a Mac truncates a "._" file before it writes the new one.
  if (bytes.empty()) return {};
  if (!appledouble::has_header(bytes)) {
    handle_log().debug("not an AppleDouble file; leaving the target alone name={}", name_);
    return wire::refuse(not_supported());
  }
  const appledouble::Attributes wanted = appledouble::decode(bytes);
  auto names = drive_.engine->xattr_names(target_);
  if (!names) return wire::refuse(names.error());
  // Attributes missing from the file are removed first, then the file's are set. If the item has a
  // and b and the file holds b and c, a is removed while b and c are set. A failed removal is only
  // logged.
  for (const auto& name : *names) {
    if (wanted.contains(name)) continue;
    if (auto removed = drive_.engine->remove_xattr(target_, name); !removed) {
      handle_log().warn("an extended attribute the sidecar dropped is still set target={} error={}",
                        target_.text(), removed.error().text());
    }
  }
  for (const auto& [name, value] : wanted) {
    auto set = drive_.engine->set_xattr(target_, name, value, engine::XattrPolicy::Any);
    // Returning here keeps the table entry, so the client's bytes are still held after a failed
    // store.
    if (!set) return wire::refuse(set.error());
  }
  handle_log().debug("sidecar stored as xattrs target={} xattrs={}", target_.text(), wanted.size());
  // The attributes now carry the content, so the next open renders them afresh. Handles still open
  // keep their buffer through their own pointer.
  sidecars_->erase(target_);
  return {};
}

}  // namespace vorn::smb
