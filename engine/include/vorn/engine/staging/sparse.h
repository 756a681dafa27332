// `Sparse`: which chunks of a sparse staged file hold real bytes, and which still come from the
// version the staging began from (the source). A large file changed in a few places is not copied
// whole into staging: its staged file starts as holes of the source's length, reads take the
// missing parts from the source, and a write or truncate first copies in every source chunk it
// would change only in part.
//
// Lives inside its staged file's record and runs under that record's mutex; it does no I/O and
// none of its operations fails. All index arithmetic saturates: the placeholder record of an
// unreadable note has a chunk size of 2^64 − 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/model/manifest.h"

namespace vorn::engine {

struct SparseRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool from_source = false;
  friend bool operator==(const SparseRun&, const SparseRun&) = default;
};

class Sparse {
 public:
  std::vector<std::uint64_t> present;  // chunk i is bit i % 64 of word i / 64; past the end: clear
  std::shared_ptr<const model::Manifest> source_manifest;  // none when read back from a note
  std::uint64_t chunk = 0;       // never 0
  std::uint64_t source_len = 0;  // bytes at or past it never come from the source
  std::optional<std::pair<meta::NodeId, meta::VersionId>> source;
  bool changed = false;  // the note on disk no longer matches

  // A fresh record for staging `node` sparse over `version`.
  static Sparse over(const meta::NodeId& node, const meta::VersionId& version,
                     std::shared_ptr<const model::Manifest> manifest, std::uint64_t chunk);
  // The record that stands in for a note that does not read: nothing present, a chunk as large as
  // can be, the file's length as the source length, no source, changed.
  static Sparse placeholder(std::uint64_t file_len);

  // ceil(source_len / chunk): the number of source chunks.
  std::uint64_t chunk_count() const;
  bool is_present(std::uint64_t i) const;
  bool is_missing(std::uint64_t i) const;
  // (i × chunk, min(source_len, i × chunk + chunk)), saturating.
  std::pair<std::uint64_t, std::uint64_t> source_range(std::uint64_t i) const;

  std::vector<std::uint64_t> all_missing() const;
  // The chunks to copy in before [start, end) is written to a staged file of `size` bytes; the
  // tail chunk, when needed, comes last.
  std::vector<std::uint64_t> needs_for_write(std::uint64_t start, std::uint64_t end, std::uint64_t size) const;
  // At most one chunk, to copy in before the file is cut or grown to `length`.
  std::vector<std::uint64_t> needs_for_truncate(std::uint64_t length, std::uint64_t size) const;
  void wrote(std::uint64_t start, std::uint64_t end);
  // Marks one chunk present (a copy-in); true when it was not present before.
  bool mark_present(std::uint64_t i);
  // Local and source runs covering [start, end) in order; adjacent runs of one kind merged.
  std::vector<SparseRun> plan(std::uint64_t start, std::uint64_t end) const;

  // "v1 <node> <version> <chunk> <source_len> <runs>", ids "-" without a source, runs "-" when
  // none is present.
  std::string note() const;
  // Reads a note back. Runs are checked against the note's own source length; then the source
  // length is cut to `file_len` (the staged file's length; marking the record changed when it
  // cuts) and only bits below the cut are set, so a damaged note allocates no more than the file
  // needs. None for anything that is not a note of exactly this form.
  static std::optional<Sparse> from_note(std::string_view text, std::uint64_t file_len);

 private:
  void push_tail(std::vector<std::uint64_t>& list, std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const;
  bool set_bit(std::uint64_t i);
};

}  // namespace vorn::engine
