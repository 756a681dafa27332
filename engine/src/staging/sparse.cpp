/*
 * Tracks which chunks of a partly fetched file are held in staging and which must still come from
 * the source version. One bit per chunk says it is present; a chunk is missing when it starts
 * before source_len and its bit is clear. Before a write or truncate, the needs functions list the
 * chunks to fetch first; mark_present and wrote then set bits, and plan splits a range by where
 * its bytes lie. note and from_note carry the state through a restart as text.
 */
#include "vorn/engine/staging/sparse.h"

#include <algorithm>
#include <limits>

namespace vorn::engine {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Rounds up without adding b - 1 first, which would overflow for the placeholder's huge chunk
// size. 10 over 4 gives 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
// A clamped product lies at or past any source_len, so an enormous index is never taken for a
// missing chunk.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (a != 0 && b > u64_max / a) ? u64_max : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (u64_max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Neighbouring separators give empty fields, so a doubled space changes the field count and
// from_note rejects the text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// Without a manifest the source length is 0 and nothing is missing. A chunk size of 0 becomes 1,
// because it is used as a divisor.
Sparse Sparse::over(const meta::NodeId& node, const meta::VersionId& version,
                    std::shared_ptr<const model::Manifest> manifest, std::uint64_t chunk) {
  Sparse s;
  s.source_len = manifest ? manifest->len : 0;
  s.source_manifest = std::move(manifest);
  s.chunk = chunk == 0 ? 1 : chunk;
  s.source = std::pair{node, version};
  return s;
}

// One chunk spans the whole file and its bit is clear, so all of a non-empty file counts as
// missing. No source is named.
Sparse Sparse::placeholder(std::uint64_t file_len) {
  Sparse s;
  s.chunk = u64_max;
  s.source_len = file_len;
  s.changed = true;
  return s;
}

std::uint64_t Sparse::chunk_count() const { return ceil_div(source_len, chunk); }

// The bitmap grows only when a bit is set, so an index beyond the words held reads as not present.
bool Sparse::is_present(std::uint64_t i) const {
  const std::uint64_t word = i / 64;
  return word < present.size() && ((present[word] >> (i % 64)) & 1) != 0;
}

bool Sparse::is_missing(std::uint64_t i) const { return sat_mul(i, chunk) < source_len && !is_present(i); }

// The tail chunk is cut at the source's end: with length 10 and chunk 4, chunk 2 is 8 to 10.
std::pair<std::uint64_t, std::uint64_t> Sparse::source_range(std::uint64_t i) const {
  const std::uint64_t start = sat_mul(i, chunk);
  return {start, std::min(source_len, sat_add(start, chunk))};
}

std::vector<std::uint64_t> Sparse::all_missing() const {
  std::vector<std::uint64_t> out;
  const std::uint64_t n = chunk_count();
  for (std::uint64_t i = 0; i < n; ++i)
    if (!is_present(i)) out.push_back(i);
  return out;
}

// Adds the source's short last chunk, needed when the file grows past it. With length 10 and chunk
// 4 that is chunk 2, starting at 8. It is left out when present, already listed or wholly
// overwritten by `range`.
void Sparse::push_tail(std::vector<std::uint64_t>& list,
                       std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const {
  // A source ending on a chunk boundary has no short tail. This also catches length 0, for which
  // the subtraction below would wrap.
  if (source_len % chunk == 0) return;
  const std::uint64_t t = (source_len - 1) / chunk;
  const std::uint64_t s = sat_mul(t, chunk);
  if (is_present(t)) return;
  if (range && range->first <= s && range->second >= source_len) return;
  if (std::find(list.begin(), list.end(), t) != list.end()) return;
  list.push_back(t);
}

// Only missing chunks that the write covers in part must be fetched; those it covers whole need
// nothing from the source. With length 12 and chunk 4, writing 2 to 9 needs chunks 0 and 2, not 1.
std::vector<std::uint64_t> Sparse::needs_for_write(std::uint64_t start, std::uint64_t end, std::uint64_t size) const {
  std::vector<std::uint64_t> out;
  if (start < end) {
    const std::uint64_t last = ceil_div(end, chunk) - 1;
    for (std::uint64_t i = start / chunk; i <= last; ++i) {
      if (is_missing(i)) {
        const auto [a, b] = source_range(i);
        if (start > a || end < b) out.push_back(i);
      }
      // Incrementing the largest index would wrap to 0 and the loop would never end.
      if (i == u64_max) break;
    }
  }
  if (end > std::max(source_len, size)) push_tail(out, std::pair{start, end});
  return out;
}

// A cut inside a missing chunk needs that chunk, because its first part stays in the file: length
// 6 with chunk 4 needs chunk 1. A cut on a boundary needs none, and growth may need the tail.
std::vector<std::uint64_t> Sparse::needs_for_truncate(std::uint64_t length, std::uint64_t size) const {
  std::vector<std::uint64_t> out;
  if (length < source_len && length % chunk != 0 && !is_present(length / chunk)) out.push_back(length / chunk);
  if (length > std::max(source_len, size)) push_tail(out, std::nullopt);
  return out;
}

// Returns true only if the bit was clear before.
bool Sparse::set_bit(std::uint64_t i) {
  const std::uint64_t word = i / 64;
  if (word >= present.size()) present.resize(static_cast<std::size_t>(word) + 1, 0);
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  const bool was = (present[word] & bit) != 0;
  present[word] |= bit;
  return !was;
}

// Marks every touched source chunk present as a whole, so chunks written only in part must have
// been fetched first, as needs_for_write lists them.
void Sparse::wrote(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  const std::uint64_t last = ceil_div(end, chunk) - 1;
  for (std::uint64_t i = start / chunk; i <= last; ++i) {
    // Only chunks whose source bytes the write touches: bytes written past the source (even
    // inside the tail chunk) do not make the tail's source bytes present.
    if (std::max(start, sat_mul(i, chunk)) >= source_len) break;  // later chunks start later still
    if (set_bit(i)) changed = true;
    if (i == u64_max) break;
  }
}

// For a chunk fetched from the source: sets the bit but, unlike wrote, leaves `changed` alone.
bool Sparse::mark_present(std::uint64_t i) { return set_bit(i); }

// Covers the range with ordered runs that leave no gap. With length 10, chunk 4 and only chunk 0
// present, 0 to 14 gives 0 to 4 staged, 4 to 10 from the source and 10 to 14 staged.
std::vector<SparseRun> Sparse::plan(std::uint64_t start, std::uint64_t end) const {
  std::vector<SparseRun> runs;
  if (start >= end) return runs;
  auto add = [&](std::uint64_t a, std::uint64_t b, bool from_source) {
    // A piece that continues the last run with the same origin extends it, so neighbouring chunks
    // come out as one run.
    if (!runs.empty() && runs.back().from_source == from_source && runs.back().end == a) {
      runs.back().end = b;
    } else {
      runs.push_back({a, b, from_source});
    }
  };
  const std::uint64_t last = ceil_div(end, chunk) - 1;
  for (std::uint64_t i = start / chunk; i <= last; ++i) {
    const std::uint64_t a = std::max(start, sat_mul(i, chunk));
    const std::uint64_t b = std::min(end, sat_add(sat_mul(i, chunk), chunk));
    if (is_missing(i)) {
      // The point where the source ends, held within a and b. Bytes of a missing chunk beyond it
      // belong to staging, as the source has none there.
      const std::uint64_t m = std::min(std::max(source_len, a), b);
      if (a < m) add(a, m, true);
      if (m < b) add(m, b, false);
    } else {
      add(a, b, false);
    }
    if (i == u64_max) break;
  }
  return runs;
}

// Six fields separated by spaces; the last lists present chunks as runs whose end is excluded.
// Chunks 0, 1 and 4 become "0-2,4-5", and none at all becomes "-".
std::string Sparse::note() const {
  std::string out = "v1 ";
  if (source) {
    out += source->first.text() + " " + source->second.text();
  } else {
    out += "- -";
  }
  out += " " + std::to_string(chunk) + " " + std::to_string(source_len) + " ";
  const std::uint64_t n = chunk_count();
  // Only set bits matter, and they all lie in the words held: walk those, not all n indices.
  const std::uint64_t limit = std::min<std::uint64_t>(n, present.size() * 64);
  std::string runs;
  for (std::uint64_t i = 0; i < limit;) {
    if (!is_present(i)) {
      ++i;
      continue;
    }
    std::uint64_t j = i;
    while (j < limit && is_present(j)) ++j;
    if (!runs.empty()) runs += ",";
    runs += std::to_string(i) + "-" + std::to_string(j);
    i = j;
  }
  out += runs.empty() ? "-" : runs;
  return out;
}

// Any malformed field rejects the whole note; a partly read one could pass missing chunks off as
// present.
std::optional<Sparse> Sparse::from_note(std::string_view text, std::uint64_t file_len) {
  const auto fields = split(text, ' ');
  if (fields.size() != 6 || fields[0] != "v1") return std::nullopt;
  auto node = meta::NodeId::parse(fields[1]);
  auto version = meta::VersionId::parse(fields[2]);
  auto chunk = parse_u64(fields[3]);
  auto len = parse_u64(fields[4]);
  if (!node || !version || !chunk || *chunk == 0 || !len) return std::nullopt;
  const std::uint64_t n = ceil_div(*len, *chunk);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  if (fields[5] != "-") {
    for (std::string_view item : split(fields[5], ',')) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      auto a = parse_u64(item.substr(0, dash));
      auto b = parse_u64(item.substr(dash + 1));
      // Runs must be non-empty and end within the chunk count, so a bad number cannot make the
      // bitmap grow without bound.
      if (!a || !b || *a >= *b || *b > n) return std::nullopt;
      runs.emplace_back(*a, *b);
    }
  }
  Sparse s;
  s.chunk = *chunk;
  s.source_len = *len;
  s.source = std::pair{*node, *version};
  // A file shorter than its source was cut, and the bytes past the cut must not come back. With
  // length 12, chunk 4 and a 6-byte file, source_len becomes 6, two chunks remain, and a run of
  // 0-3 sets bits 0 and 1 only.
  if (s.source_len > file_len) {
    s.source_len = file_len;
    s.changed = true;
  }
  const std::uint64_t kept = s.chunk_count();
  for (auto [a, b] : runs)
    for (std::uint64_t i = a; i < std::min(b, kept); ++i) s.set_bit(i);
  return s;
}

}  // namespace vorn::engine
