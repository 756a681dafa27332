#include "hashed_read.h"

#include <sys/stat.h>

#include <algorithm>

#include <openssl/evp.h>

#include "vorn/base/check.h"
#include "vorn/platform/files.h"

namespace vorn::storage {

namespace {
// Small enough to stay in the processor's cache between the read and the hash, large enough that
// the system calls cost little beside them.
constexpr std::size_t block_bytes = 256 * 1024;
}  // namespace

void Sha256Stream::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  VORN_CHECK(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1, "SHA-256 digest context");
}

void Sha256Stream::update(std::span<const std::uint8_t> part) {
  VORN_CHECK(EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) == 1, "SHA-256 digest update");
  seen_ += part.size();
}

model::ContentHash Sha256Stream::finish() {
  model::ContentHash h;
  unsigned n = 0;
  VORN_CHECK(EVP_DigestFinal_ex(ctx_.get(), h.bytes.data(), &n) == 1 && n == h.bytes.size(), "SHA-256 digest");
  return h;
}

std::expected<HashedRead, ReadFailure> read_hashed(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, errno, 0});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::Kind::NotAFile, 0, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, 0, size});
  HashedRead out;
  out.bytes.resize(static_cast<std::size_t>(size));
  Sha256Stream sha;
  std::size_t at = 0;
  while (at < out.bytes.size()) {
    const std::size_t want = std::min(block_bytes, out.bytes.size() - at);
    auto got = platform::pread_full(fd, std::span(out.bytes).subspan(at, want), at);
    if (!got) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, got.error().value(), 0});
    sha.update(std::span(out.bytes).subspan(at, *got));
    at += *got;
    if (*got < want) break;  // the file ended early: it shrank after the look at its size
  }
  out.bytes.resize(at);
  out.sha256 = sha.finish();
  return out;
}

}  // namespace vorn::storage
