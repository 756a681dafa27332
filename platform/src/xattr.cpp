/*
 * Reads, writes, removes, lists and copies extended attributes, by path or by open descriptor.
 * Callers use bare names; the disk name with its prefix is built just before each system call, and
 * listings drop the prefix again. Values and listings both come through read_sized, which copes
 * with a length not known beforehand. The path forms use the "l" calls, so they act on a link
 * itself and not on its target.
 */
#include "vorn/platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

#include "vorn/base/try.h"
#include "vorn/base/utf8.h"

namespace vorn::platform {
namespace {

// Bounds the retries, so a value that keeps growing ends in ERANGE and not in an endless loop.
constexpr int max_reads = 4;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Most values are short: one read into a small buffer answers them (and a missing attribute) in
// one call. Otherwise asks for the size, then reads; after an ERANGE (the value grew in between)
// it asks again, at most `max_reads` reads of the sized kind in all.
template <class Size, class Read>
IoResult<std::vector<std::uint8_t>> read_sized(Size size_of, Read read) {
  std::uint8_t small[256];
  const ssize_t first = read(small, sizeof small);
  // A value of 200 bytes is answered here. One of 300 does not fit and gives ERANGE, which leads
  // to the sized reads below.
  if (first >= 0) return std::vector<std::uint8_t>(small, small + first);
  if (errno != ERANGE) return last_error();
  for (int attempt = 0; attempt < max_reads; ++attempt) {
    const ssize_t want = size_of();
    if (want < 0) return last_error();
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(want));
    const ssize_t got = read(buf.data(), buf.size());
    if (got >= 0) {
      // The value may have shrunk since its size was asked. A zero-length buffer makes the call
      // report a size without copying, so got can also exceed the buffer; the minimum keeps bytes
      // that were not read out of the result.
      buf.resize(std::min(buf.size(), static_cast<std::size_t>(got)));
      return buf;
    }
    if (errno != ERANGE) return last_error();
  }
  return sys_error(ERANGE);
}

// Splits a listing of NUL-terminated names and keeps those under the prefix, without it.
// Attributes of other namespaces, and a name that is nothing but the prefix, are left out.
std::vector<std::string> user_names(const std::vector<std::uint8_t>& listing) {
  std::vector<std::string> out;
  std::string_view all(reinterpret_cast<const char*>(listing.data()), listing.size());
  while (!all.empty()) {
    const std::size_t end = all.find('\0');
    const std::string_view piece = all.substr(0, end);
    if (auto name = xattr_name_from_disk(piece); name && !name->empty()) out.emplace_back(*name);
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string xattr_disk_name(std::string_view name) {
  std::string out(xattr_disk_prefix);
  out.append(name);
  return out;
}

// The result points into the caller's buffer and must not outlive it; user_names copies it at once
// for that reason.
std::optional<std::string_view> xattr_name_from_disk(std::string_view disk_name) {
  if (!disk_name.starts_with(xattr_disk_prefix)) return std::nullopt;
  return disk_name.substr(xattr_disk_prefix.size());
}

IoResult<std::vector<std::uint8_t>> get_xattr(const std::string& path, std::string_view name) {
  // The system call would stop at an embedded NUL and act on a shorter path or name, so such input
  // is refused first.
  if (has_nul(path) || has_nul(name)) return sys_error(EINVAL);
  const std::string n = xattr_disk_name(name);
  return read_sized([&] { return ::lgetxattr(path.c_str(), n.c_str(), nullptr, 0); },
                    [&](std::uint8_t* p, std::size_t len) { return ::lgetxattr(path.c_str(), n.c_str(), p, len); });
}

IoResult<void> set_xattr(const std::string& path, std::string_view name, std::span<const std::uint8_t> value) {
  if (has_nul(path) || has_nul(name)) return sys_error(EINVAL);
  const std::string n = xattr_disk_name(name);
  // Flags of 0 create the attribute or replace the one already there.
  if (::lsetxattr(path.c_str(), n.c_str(), value.data(), value.size(), 0) != 0) return last_error();
  return {};
}

IoResult<void> remove_xattr(const std::string& path, std::string_view name) {
  if (has_nul(path) || has_nul(name)) return sys_error(EINVAL);
  const std::string n = xattr_disk_name(name);
  // Removing an attribute that is not there is an error (ENODATA), not a success.
  if (::lremovexattr(path.c_str(), n.c_str()) != 0) return last_error();
  return {};
}

IoResult<std::vector<std::string>> list_xattrs(const std::string& path) {
  if (has_nul(path)) return sys_error(EINVAL);
  // An error from the listing returns from here at once; user_names sees complete listings only.
  VORN_TRY(auto listing, read_sized([&] { return ::llistxattr(path.c_str(), nullptr, 0); },
                            [&](std::uint8_t* p, std::size_t len) {
                              return ::llistxattr(path.c_str(), reinterpret_cast<char*>(p), len);
                            }));
  return user_names(listing);
}

// The descriptor forms keep to the same file even when its path is renamed or replaced meanwhile.
IoResult<std::vector<std::uint8_t>> get_xattr(int fd, std::string_view name) {
  if (has_nul(name)) return sys_error(EINVAL);
  const std::string n = xattr_disk_name(name);
  return read_sized([&] { return ::fgetxattr(fd, n.c_str(), nullptr, 0); },
                    [&](std::uint8_t* p, std::size_t len) { return ::fgetxattr(fd, n.c_str(), p, len); });
}

IoResult<void> set_xattr(int fd, std::string_view name, std::span<const std::uint8_t> value) {
  if (has_nul(name)) return sys_error(EINVAL);
  const std::string n = xattr_disk_name(name);
  if (::fsetxattr(fd, n.c_str(), value.data(), value.size(), 0) != 0) return last_error();
  return {};
}

IoResult<void> remove_xattr(int fd, std::string_view name) {
  if (has_nul(name)) return sys_error(EINVAL);
  const std::string n = xattr_disk_name(name);
  if (::fremovexattr(fd, n.c_str()) != 0) return last_error();
  return {};
}

IoResult<std::vector<std::string>> list_xattrs(int fd) {
  VORN_TRY(auto listing, read_sized([&] { return ::flistxattr(fd, nullptr, 0); },
                            [&](std::uint8_t* p, std::size_t len) {
                              return ::flistxattr(fd, reinterpret_cast<char*>(p), len);
                            }));
  return user_names(listing);
}

// Adds to what the target already has: attributes the source lacks stay on the target. A failed
// write ends the copy, and the attributes written before it remain.
IoResult<void> copy_xattrs(int from_fd, int to_fd) {
  VORN_TRY(auto names, list_xattrs(from_fd));
  for (const auto& name : names) {
    auto value = get_xattr(from_fd, name);
    if (!value) continue;  // removed in between: nothing to keep
    VORN_TRY(set_xattr(to_fd, name, *value));
  }
  return {};
}

// Folds every error into nullopt, so a missing attribute and an unreadable file look alike;
// get_xattr tells them apart.
std::optional<std::vector<std::uint8_t>> read_xattr(const std::string& path, std::string_view name) {
  auto r = get_xattr(path, name);
  if (!r) return std::nullopt;
  return std::move(*r);
}

IoResult<void> write_xattr(const std::string& path, std::string_view name, std::span<const std::uint8_t> value) {
  return set_xattr(path, name, value);
}

// Unlike user_names, this keeps names of every namespace with their prefixes and passes them
// through the lossy UTF-8 conversion. Empty pieces are skipped: "a", NUL, NUL, "b" gives "a" and
// "b".
std::vector<std::string> names_in(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view piece = listing.substr(0, end);
    if (!piece.empty()) out.push_back(base::utf8::lossy(piece));
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace vorn::platform
