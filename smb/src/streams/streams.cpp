/*
 * Serves an item's named streams from its extended attributes. Opening a stream loads the whole
 * attribute into memory, reads, writes and truncations then work on that buffer under one mutex,
 * and closing hands a changed buffer to the engine. Finder information is wrapped into an AfpInfo
 * record on the way in and unwrapped on the way out. The handle shares its name mapping and
 * removal with the free functions.
 */
#include "streams.h"

#include <algorithm>

#include "../handles/buffer.h"
#include "../log.h"
#include "vorn/base/try.h"
#include "vorn/smb/appledouble.h"
#include "vorn/smb/error.h"

namespace vorn::smb {

namespace streams {

namespace {

// The AfpInfo record's fixed header: "AFP\0", version 0x00010000 and backup time 0x80000000
// (both little-endian), and 4 reserved bytes between them.
constexpr std::uint8_t afp_header[16] = {0x41, 0x46, 0x50, 0x00, 0x00, 0x00, 0x01, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};

}  // namespace

// Must stay the inverse of the naming in `list`: a client opens a stream by its listed name, and a
// mismatch would reach another attribute or none.
std::string xattr_of(std::string_view stream) {
  if (stream == afp_info) return std::string(appledouble::finder_info_name);
  if (stream == afp_resource) return std::string(appledouble::resource_fork_name);
  return sfm::from_wire(stream).owned();
}

base::Bytes afp_info_record(std::span<const std::uint8_t> finder_info) {
  base::Bytes out(afp_info_bytes, 0);
  std::copy(std::begin(afp_header), std::end(afp_header), out.begin());
  // An 8-byte value fills bytes 16 to 23 of the record and leaves 24 to 59 zero; a longer one must
  // not run into the tail.
  const std::size_t n = std::min(finder_info.size(), appledouble::finder_info_bytes);
  std::copy_n(finder_info.begin(), n, out.begin() + afp_finder_info_at);
  return out;
}

SmbResult<std::vector<std::pair<std::string, std::uint64_t>>> list(const Drive& drive, const meta::NodeId& node) {
  auto names = drive.engine->xattr_names(node);
  if (!names) return wire::refuse(names.error());
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& name : *names) {
    auto value = drive.engine->xattr(node, name);
    if (!value) continue;
    if (name == appledouble::finder_info_name) {
      // The size is that of the record a client reads, whatever the length of the stored value.
      out.emplace_back(afp_info, afp_info_bytes);
    } else if (name == appledouble::resource_fork_name) {
      out.emplace_back(afp_resource, value->size());
    } else {
      out.emplace_back(sfm::to_wire(name).owned(), value->size());
    }
  }
  return out;
}

SmbResult<void> remove(const Drive& drive, const meta::NodeId& node, std::string_view stream) {
  auto removed = drive.engine->remove_xattr(node, xattr_of(stream));
  if (!removed && !std::holds_alternative<engine::EngineError::NoAttr>(removed.error().v)) {
    return wire::refuse(removed.error());
  }
  return {};
}

}  // namespace streams

StreamHandle::StreamHandle(Drive drive, meta::NodeId node, std::string name, std::string xattr, base::Bytes initial,
                           bool existed, bool modified)
    : drive_(std::move(drive)), node_(node), name_(std::move(name)), xattr_(std::move(xattr)),
      initial_(std::move(initial)), existed_(existed), modified_(modified) {
  // A truncating or creating open starts with an empty buffer, while `initial_` keeps the old
  // bytes for `store` to compare against.
  if (!modified_) buffer_ = initial_;
}

SmbResult<std::unique_ptr<smb_server::Handle>> StreamHandle::open(const Drive& drive, const meta::NodeId& node,
                                                                  std::string stream,
                                                                  smb_server::OpenOptions options) {
  using smb_server::OpenIntent;
  if (options.directory) return wire::refuse(SmbError{SmbError::NotADirectory{}});
  std::string xattr = streams::xattr_of(stream);
  std::optional<base::Bytes> value;
  // NoAttr alone means the stream is absent. Another error ends the open, so a failed read is not
  // mistaken for a missing stream.
  if (auto got = drive.engine->xattr(node, xattr)) {
    value = std::move(*got);
  } else if (!std::holds_alternative<engine::EngineError::NoAttr>(got.error().v)) {
    return wire::refuse(got.error());
  }
  const bool present = value.has_value();
  bool modified = false;
  switch (options.intent) {
    case OpenIntent::Create:
      if (present) return wire::refuse(SmbError{SmbError::Exists{}});
      modified = true;
      break;
    case OpenIntent::Open:
      if (!present) return wire::refuse(SmbError{SmbError::NotFound{}});
      break;
    case OpenIntent::Truncate:
      if (!present) return wire::refuse(SmbError{SmbError::NotFound{}});
      modified = true;
      break;
    case OpenIntent::OpenOrCreate:
      // `modified` stays false, so a missing stream opened here and never written leaves no
      // attribute behind.
      break;
    case OpenIntent::OverwriteOrCreate:
      modified = true;
      break;
  }
  base::Bytes initial;
  if (present) {
    initial = xattr == appledouble::finder_info_name ? streams::afp_info_record(*value) : std::move(*value);
  }
  return std::unique_ptr<smb_server::Handle>(
      new StreamHandle(drive, node, std::move(stream), std::move(xattr), std::move(initial), present, modified));
}

SmbTask<smb_server::SharedBytes> StreamHandle::read(std::uint64_t offset, std::uint32_t length) {
  std::lock_guard lock(mutex_);
  co_return read_range(buffer_, offset, length);
}

SmbTask<std::uint32_t> StreamHandle::write(std::uint64_t offset, smb_server::ByteView data) {
  std::lock_guard lock(mutex_);
  // The offset is checked first so that the subtraction cannot wrap. At offset 1048570 there is
  // room for 6 bytes, and a write of 7 is refused whole.
  if (offset > streams::max_bytes || data.size() > streams::max_bytes - offset) {
    co_return wire::refuse(SmbError{SmbError::NotSupported{}});
  }
  const std::size_t end = static_cast<std::size_t>(offset) + data.size();
  // A gap is filled with zeros: 4 bytes written at offset 10 of a 3-byte stream make it 14 long,
  // with bytes 3 to 9 zero.
  if (buffer_.size() < end) buffer_.resize(end, 0);
  std::copy(data.begin(), data.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  modified_ = true;
  co_return static_cast<std::uint32_t>(data.size());
}

SmbTask<void> StreamHandle::truncate(std::uint64_t end_of_file) {
  if (end_of_file > streams::max_bytes) co_return wire::refuse(SmbError{SmbError::NotSupported{}});
  std::lock_guard lock(mutex_);
  buffer_.resize(static_cast<std::size_t>(end_of_file), 0);
  modified_ = true;
  co_return SmbResult<void>{};
}

SmbTask<FileInfo> StreamHandle::stat() {
  VORN_CO_TRY(auto attr, drive_.getattr(node_));
  FileInfo info = wire::file_info(name_, attr);
  info.name = name_;
  {
    std::lock_guard lock(mutex_);
    // The sizes come from the open buffer, so they include writes that are not stored yet.
    info.end_of_file = info.allocation_size = buffer_.size();
  }
  info.is_directory = false;
  co_return info;
}

SmbTask<std::vector<DirEntry>> StreamHandle::list_dir(std::optional<std::string>) {
  co_return wire::refuse(SmbError{SmbError::NotADirectory{}});
}

SmbTask<void> StreamHandle::close_self() { co_return store(); }

SmbResult<void> StreamHandle::store() {
  base::Bytes bytes;
  bool modified = false;
  {
    // Copied out under the lock so that the engine is called without holding it.
    std::lock_guard lock(mutex_);
    bytes = buffer_;
    modified = modified_;
  }
  // Putting back identical bytes causes no engine call. `existed_` matters for a new, empty
  // ordinary stream: its bytes equal the empty `initial_`, yet the attribute still has to be made.
  if (!modified || (bytes == initial_ && existed_)) return {};
  if (xattr_ != appledouble::finder_info_name) {
    handle_log().debug("stream stored as an xattr node={} xattr={} len={}", node_.text(), xattr_, bytes.size());
    auto set = drive_.engine->set_xattr(node_, xattr_, bytes, engine::XattrPolicy::Any);
    if (!set) return wire::refuse(set.error());
    return {};
  }
  constexpr std::size_t info_end = streams::afp_finder_info_at + appledouble::finder_info_bytes;
  // Bytes 16 to 47 are stored, and the record's header and tail are dropped. A record shorter than
  // 48 bytes, or with zeros throughout that range, counts as no Finder information and removes the
  // attribute instead.
  if (bytes.size() >= info_end &&
      std::any_of(bytes.begin() + streams::afp_finder_info_at, bytes.begin() + info_end,
                  [](std::uint8_t c) { return c != 0; })) {
    auto set = drive_.engine->set_xattr(
        node_, xattr_, std::span<const std::uint8_t>(bytes.data() + streams::afp_finder_info_at, appledouble::finder_info_bytes),
        engine::XattrPolicy::Any);
    if (!set) return wire::refuse(set.error());
    return {};
  }
  return streams::remove(drive_, node_, streams::afp_info);
}

}  // namespace vorn::smb
