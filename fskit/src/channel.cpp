/*
 * Keeps the secret key that a daemon and its clients share, and lets each side prove to the other
 * that it holds that key. The key is stored as hex text; loading refuses a file open to group or
 * others, and creation ends in a hard link, so of several starters the first one wins. A proof is
 * the hex of an HMAC-SHA256 over a label and a nonce. ChannelKey works out the daemon's side from
 * the stored key, while the free functions do the client's side from raw key bytes.
 */
#include "vorn/fskit/channel.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vorn/base/hex.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"

namespace vorn::fskit {

namespace {

KeyError sys_error(int code, const std::string& text) {
  const std::error_code ec(code, std::system_category());
  return KeyError{ec, text + ": " + ec.message()};
}

// Label and nonce are joined into one message, label first, so both sides must pass the same pair
// to get the same bytes. A SHA-256 digest is 32 bytes long and fills the array exactly.
std::array<std::uint8_t, 32> hmac(std::span<const std::uint8_t> key, std::string_view label, std::string_view nonce) {
  std::string data;
  data.reserve(label.size() + nonce.size());
  data.append(label);
  data.append(nonce);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// More than this cannot be a key file, whatever white space surrounds the digits.
constexpr std::size_t max_key_file_bytes = 4096;

std::expected<void, KeyError> write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, path));
    }
    // A write may take only part of the text: if 40 of 65 bytes went out, the loop goes on with
    // the last 25.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<ChannelKey, KeyError> ChannelKey::load(const std::filesystem::path& path) {
  const std::string p = path.string();
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(sys_error(errno, p));
  // The mode of the file actually read, not of whatever the name pointed at a moment before.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error(errno, p));
  // One bit for group or others is enough to refuse: 0640 & 077 leaves 040 and fails, while 0600
  // and 0400 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
    return std::unexpected(KeyError{std::error_code(EACCES, std::system_category()),
                                    p + " can be read by others (mode " + mode + "); it must be 0600"});
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno, p));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk of at most 1024 bytes, so the text cannot grow past 4096 + 1024 =
    // 5120 bytes, however large the file is.
    if (text.size() > max_key_file_bytes) break;
  }
  // Trimming drops the newline that load_or_make puts after the digits, which would otherwise make
  // the text's length odd.
  auto bytes = channel::hex_decode(trim(text));
  OPENSSL_cleanse(text.data(), text.size());
  if (!bytes || bytes->size() != channel::key_bytes) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(
        KeyError{std::error_code(EINVAL, std::system_category()), p + " does not hold a channel key"});
  }
  Bytes key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  ChannelKey out(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::expected<ChannelKey, KeyError> ChannelKey::load_or_make(const std::filesystem::path& path) {
  const std::string p = path.string();
  struct stat st {};
  // An existing file goes through load, so its mode and content are checked on this path too. Only
  // ENOENT leads on to a new key.
  if (::stat(p.c_str(), &st) == 0) return load(path);
  if (errno != ENOENT) return std::unexpected(sys_error(errno, p));

  auto random = channel::random();
  if (!random) return std::unexpected(random.error());
  std::string text = channel::hex(*random) + "\n";

  // The key is written whole under a name of its own first, and only a synced file is linked to
  // the key's name: a crash leaves no key file or a whole one, never a torn one.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.ok(); ++attempt) {
    auto salt = channel::random();
    if (!salt) return std::unexpected(salt.error());
    // Six random bytes become twelve hex digits in the name. The file sits in the key's own folder
    // because a hard link cannot cross file systems.
    tmp = (dir / ("." + path.filename().string() + "." + channel::hex(std::span(salt->data(), 6)) + ".tmp")).string();
    // O_EXCL makes the open fail if the name is taken, and mode 0600 is what load will later
    // demand of the same inode.
    fd = platform::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() && errno != EEXIST) return std::unexpected(sys_error(errno, tmp));
  }
  if (!fd.ok()) return std::unexpected(sys_error(EEXIST, tmp));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto w = write_all(fd.get(), text, tmp); !w) {
    cleanup();
    return std::unexpected(w.error());
  }
  OPENSSL_cleanse(text.data(), text.size());
  // The content must reach the disk before the link below gives it the key's name.
  if (auto s = platform::full_sync(fd.get()); !s) {
    cleanup();
    return std::unexpected(sys_error(s.error().value(), tmp));
  }
  // Closing can still report a failed write, so its result is checked while the file has only its
  // temporary name.
  if (const int c = fd.close_now(); c != 0) {
    cleanup();
    return std::unexpected(sys_error(c, tmp));
  }
  // link refuses a name that exists, where rename would replace it and leave two starters holding
  // different keys.
  if (::link(tmp.c_str(), p.c_str()) != 0) {
    // Saved first, because the unlink in cleanup may overwrite errno.
    const int e = errno;
    cleanup();
    // Another start made the key first: its key is the one.
    if (e == EEXIST) return load(path);
    return std::unexpected(sys_error(e, p));
  }
  cleanup();
  // Makes the new directory entry durable. If this fails the key file is already in place, and a
  // later call will load it.
  if (auto s = platform::sync_dir(dir.string()); !s) return std::unexpected(sys_error(s.error().value(), dir.string()));
  Bytes key{};
  std::copy(random->begin(), random->end(), key.begin());
  OPENSSL_cleanse(random->data(), random->size());
  ChannelKey out(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::array<std::uint8_t, 32> ChannelKey::mac(std::string_view label, std::string_view nonce) const {
  return hmac(bytes_.expose(), label, nonce);
}

std::string ChannelKey::daemon_proof(std::string_view client_nonce) const {
  return channel::hex(mac(channel::daemon_label, client_nonce));
}

// The proof must cover the nonce this daemon handed out. It is compared as decoded bytes, and a
// proof that is not hex or not 32 bytes long is refused before any HMAC is computed.
bool ChannelKey::verify_client(std::string_view daemon_nonce, std::string_view proof) const {
  auto got = channel::hex_decode(proof);
  if (!got || got->size() != 32) return false;
  const auto want = mac(channel::client_label, daemon_nonce);
  return CRYPTO_memcmp(got->data(), want.data(), want.size()) == 0;
}

namespace channel {

std::expected<std::array<std::uint8_t, 32>, KeyError> random() {
  platform::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(sys_error(errno, "/dev/urandom"));
  std::array<std::uint8_t, 32> out{};
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file gives 0 without setting errno, so EIO stands in for it. Short reads are added up
    // until all 32 bytes are there.
    if (n <= 0) return std::unexpected(sys_error(n < 0 ? errno : EIO, "/dev/urandom"));
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<std::string, KeyError> nonce() {
  auto r = random();
  if (!r) return std::unexpected(r.error());
  return hex(*r);
}

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex::encode(bytes); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // Each byte takes two digits, so a text of 3 characters cannot be decoded. Callers that need a
  // fixed length check the result's size themselves.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!base::hex::decode(text, out)) return std::nullopt;
  return out;
}

// The client's counterpart of ChannelKey::verify_client: same label, same daemon nonce.
std::string client_proof(std::span<const std::uint8_t> key, std::string_view daemon_nonce) {
  return hex(hmac(key, client_label, daemon_nonce));
}

// What ChannelKey::daemon_proof answers for this nonce under the same key, for the client to
// compare with same_proof.
std::string expected_daemon_proof(std::span<const std::uint8_t> key, std::string_view client_nonce) {
  return hex(hmac(key, daemon_label, client_nonce));
}

bool same_proof(std::string_view a, std::string_view b) {
  // The lengths must match first, since CRYPTO_memcmp reads a.size() bytes from both; its running
  // time does not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace channel

}  // namespace vorn::fskit
