// Reading a stored chunk's file whole while hashing it, and the streaming SHA-256 behind that and
// behind the bucket client's bodies. A file is hashed in the same pass that reads it, a block at a
// time while the block is still in the processor's cache, so checking a file against its key costs
// about what the read costs; and a file larger than a chunk can be is refused before any of it is
// read, whatever its size.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vorn/model/hash.h"
#include "vorn/model/seal.h"

struct evp_md_ctx_st;

namespace vorn::storage {

// The SHA-256 of bytes fed to it in order.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::span<const std::uint8_t> part);
  // How many bytes it was fed.
  std::size_t seen() const { return seen_; }
  // The digest of everything fed so far; the stream is spent afterwards.
  model::ContentHash finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  std::size_t seen_ = 0;
};

// A file read whole, with the SHA-256 of exactly the bytes read.
struct HashedRead {
  model::Bytes bytes;
  model::ContentHash sha256;
};

struct ReadFailure {
  enum class Kind : std::uint8_t {
    Io,        // the system's error `err`
    NotAFile,  // not a regular file
    TooLarge,  // `size` bytes, more than `read_hashed` was allowed to read
  };
  Kind kind = Kind::Io;
  int err = 0;
  std::uint64_t size = 0;
};

// Reads the regular file open as `fd` from its start to its end in one pass, hashing as it goes.
// A file of more than `max_bytes` is refused before anything is read. A file that shrinks while
// it is read gives what it held (its digest covers exactly those bytes).
[[nodiscard]] std::expected<HashedRead, ReadFailure> read_hashed(int fd, std::uint64_t max_bytes);

}  // namespace vorn::storage
