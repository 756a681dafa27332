/*
 * Turns one journal line into typed fields, and reads, splits and replaces the journal files those
 * lines sit in. The constructor does the parsing once; the typed readers then go through `field`
 * and check the kind before they convert. Reading a journal means passing its text through
 * `each_line` and building one object for each line.
 */
#include "local/json_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "vorn/codec/json.h"
#include "vorn/platform/fd.h"

namespace vorn::engine {

// Walks the map as alternating keys and values: the value follows its key, and the next key
// follows that value. An early return leaves `ok_` false but may leave fields read so far in
// `fields_`, so check `ok()` before using a reader.
JsonLine::JsonLine(std::string_view line, std::span<const std::string_view> known) {
  if (!codec::parse_json(line, tape_)) return;
  const codec::Val root(&tape_, 0);
  if (root.kind() != codec::Kind::Map) return;
  codec::Val k = root.first();
  for (std::uint32_t i = 0; i < root.size(); ++i) {
    const codec::Val v = k.after();
    if (k.kind() != codec::Kind::Text) return;
    const std::string_view key = k.text();
    bool is_known = false;
    for (const auto kn : known) is_known = is_known || kn == key;
    // `emplace` refuses a key that is already there, which is how a repeat is noticed. Unknown
    // keys never get this far.
    if (is_known && !fields_.emplace(key, v).second) return;
    k = v.after();
  }
  ok_ = true;
}

std::optional<codec::Val> JsonLine::field(std::string_view key) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> JsonLine::text(std::string_view key) const {
  auto v = field(key);
  if (!v || v->kind() != codec::Kind::Text) return std::nullopt;
  return std::string(v->text());
}

std::optional<std::uint64_t> JsonLine::uint(std::string_view key) const {
  auto v = field(key);
  if (!v || v->kind() != codec::Kind::Uint) return std::nullopt;
  return v->uint();
}

std::optional<std::int64_t> JsonLine::int64(std::string_view key) const {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto v = field(key);
  if (!v) return std::nullopt;
  if (v->kind() == codec::Kind::Uint) {
    // 9223372036854775807 passes; one more would not fit and gives none.
    if (v->uint() > most) return std::nullopt;
    return static_cast<std::int64_t>(v->uint());
  }
  if (v->kind() == codec::Kind::Nint) {
    // The value is -1 - n; the smallest one, -1 - most, still fits.
    if (v->uint() > most) return std::nullopt;
    // With n = 0 this gives -1, and with n = `most` the smallest 64-bit value. Subtracting after
    // the cast keeps every step in range.
    return -1 - static_cast<std::int64_t>(v->uint());
  }
  return std::nullopt;
}

std::optional<codec::Uuid> JsonLine::uuid(std::string_view key) const {
  auto v = field(key);
  if (!v || v->kind() != codec::Kind::Text || v->text().size() != 36) return std::nullopt;
  auto u = codec::Uuid::parse(v->text());
  if (!u) return std::nullopt;
  return *u;
}

namespace journal_file {

// An empty file gives an empty string, which is distinct from the none of a missing file.
EngineResult<std::optional<std::string>> read(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(EngineError::io_errno(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(EngineError::io_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// "a\nb" gives "a" and "b", "a\n" gives only "a", and an empty text makes no call. An empty line
// in the middle is passed on as an empty view.
void each_line(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Until the rename, a failure leaves the old journal as it was. If only the folder flush fails, an
// error is returned although the new text is already in place.
EngineResult<void> replace(platform::Fs& disk, const std::filesystem::path& dir, std::string_view name,
                           std::string_view tmp_name, std::string_view text, std::uint32_t mode) {
  const std::filesystem::path tmp = dir / tmp_name;
  auto io = [](const std::error_code& e) { return std::unexpected(EngineError::io(e)); };
  {
    // O_TRUNC clears whatever an earlier, interrupted attempt left in the sibling.
    auto fd = disk.open(tmp.string(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) return io(fd.error());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto w = disk.pwrite(fd->get(), bytes, 0); !w) return io(w.error());
    if (auto s = disk.fsync(fd->get()); !s) return io(s.error());
    if (const int err = fd->close_now(); err != 0) return std::unexpected(EngineError::io_errno(err));
  }
  if (auto r = disk.rename(tmp.string(), (dir / name).string()); !r) return io(r.error());
  if (auto s = disk.sync_dir(dir.string()); !s) return io(s.error());
  return {};
}

}  // namespace journal_file

}  // namespace vorn::engine
