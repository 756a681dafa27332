/*
 * Keeps passwords as files, one per service name, each holding the bytes as hex text.
 * add_generic_password writes a temporary file and renames it over the item, so a reader finds the
 * old item or the new one, not half of one. find_generic_password accepts an item only if it is a
 * regular file of the current user with no access for others, then decodes it.
 */
#include "vorn/platform/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorn/base/hex.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"

namespace vorn::platform::keychain {

namespace {

std::string why(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// A service name is one plain file name.
bool usable_service(std::string_view s) {
  // Refusing a leading dot also rules out "." and "..", and without a slash the item stays
  // directly inside the folder.
  return !s.empty() && s.front() != '.' && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::filesystem::path default_folder() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and HOME is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg) / "vorn" / "keychain";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "vorn" / "keychain";
}

std::expected<std::optional<Password>, std::string> find_generic_password(std::string_view service,
                                                                          const std::filesystem::path& folder) {
  if (!usable_service(service)) return std::unexpected("not a keychain service name: " + std::string(service));
  const std::string path = (folder / std::string(service)).string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing item is an empty result, not an error, so callers can tell "never stored" from
    // "cannot be read".
    if (errno == ENOENT) return std::optional<Password>{};
    return std::unexpected(why(path, errno));
  }
  struct stat st {};
  // The checks look at the open descriptor rather than the path, so they concern the very file
  // that is read below.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(why(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is not a keychain item");
  if (st.st_uid != ::geteuid()) return std::unexpected(path + " belongs to another user");
  // 0640 & 077 is 040 and is refused; 0600 and 0400 both give 0 and pass.
  if ((st.st_mode & 077) != 0) return std::unexpected(path + " can be read or changed by others; it must be 0600");
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(why(path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) return std::unexpected(path + " is not a keychain item");
  }
  base::Secret<std::string> held(std::move(text));
  // digits is a view into held, which must therefore live until the decoding is done. The trimming
  // below takes off the newline that add_generic_password writes.
  std::string_view digits = held.expose();
  while (!digits.empty() && is_space(digits.back())) digits.remove_suffix(1);
  while (!digits.empty() && is_space(digits.front())) digits.remove_prefix(1);
  // Two digits make one byte, so "6869" becomes the two bytes 0x68 and 0x69.
  if (digits.size() % 2 != 0) return std::unexpected(path + " is not a keychain item");
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  if (!base::hex::decode(digits, bytes)) return std::unexpected(path + " is not a keychain item");
  return std::optional<Password>(Password(std::move(bytes)));
}

std::expected<void, std::string> add_generic_password(std::string_view service, std::span<const std::uint8_t> password,
                                                      const std::filesystem::path& folder) {
  if (!usable_service(service)) return std::unexpected("not a keychain service name: " + std::string(service));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  const std::string path = (folder / std::string(service)).string();
  // The temporary file lies in the same folder because rename cannot cross file systems. One left
  // by an interrupted run is deleted first, or O_EXCL would refuse to create it.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return std::unexpected(why(tmp, errno));
  base::Secret<std::string> text(base::hex::encode(password) + "\n");
  const auto& t = text.expose();
  auto w = pwrite_full(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), 0);
  // The content must reach the disk before the rename, or a crash could leave the item's name on
  // an empty file.
  if (!w || !full_sync(fd.get())) {
    ::unlink(tmp.c_str());
    // A failed sync is reported as EIO, since only the write's result is kept.
    return std::unexpected(why(tmp, w ? EIO : w.error().value()));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because the unlink may change errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(why(path, e));
  }
  (void)sync_dir(folder.string());
  return {};
}

}  // namespace vorn::platform::keychain
