#include "vorn/model/plan.h"

#include "vorn/base/overloaded.h"

#include <algorithm>
#include <limits>

namespace vorn::model {

namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

}  // namespace

std::string PlanError::text() const {
  return std::visit(
      Overloaded{
          [](const Inverted& e) { return "read range " + num(e.start) + ".." + num(e.end) + " is inverted"; },
          [](const PastEnd& e) {
            return "read range ends at " + num(e.end) + ", past the file's " + num(e.len) + " bytes";
          },
          [](const NoChunkAt& e) { return "no chunk of the manifest holds byte " + num(e.at); },
      },
      v);
}

std::string PlanError::debug() const {
  return std::visit(
      Overloaded{
          [](const Inverted& e) { return "Inverted { start: " + num(e.start) + ", end: " + num(e.end) + " }"; },
          [](const PastEnd& e) { return "PastEnd { end: " + num(e.end) + ", len: " + num(e.len) + " }"; },
          [](const NoChunkAt& e) { return "NoChunkAt { at: " + num(e.at) + " }"; },
      },
      v);
}

std::expected<std::vector<ChunkSlice>, PlanError> plan_read(const Manifest& m, std::uint64_t start,
                                                            std::uint64_t end) {
  if (start > end) return std::unexpected(PlanError{PlanError::Inverted{start, end}});
  if (end > m.len) return std::unexpected(PlanError{PlanError::PastEnd{end, m.len}});
  std::vector<ChunkSlice> plan;
  if (start == end) return plan;

  // Manifests come back from disk and from peers, and not every caller can prove the tree
  // validated them; a broken one is refused here rather than trusted to hold the range. For a
  // valid manifest none of these refusals is reachable and the walk is the plain one: from the
  // chunk holding `start`, every chunk up to `end`.
  const auto first = m.chunk_index_at(start);
  if (!first) return std::unexpected(PlanError{PlanError::NoChunkAt{start}});
  const auto& list = *m.chunks;
  std::uint64_t at = start;  // the next byte the plan must hold
  for (std::size_t i = static_cast<std::size_t>(*first); at < end; ++i) {
    if (i >= list.size()) return std::unexpected(PlanError{PlanError::NoChunkAt{at}});
    const ChunkRef& c = list[i];
    // The first chunk starts at or before `start`; every later one exactly where the plan stands.
    const bool placed = i == *first ? c.offset <= at : c.offset == at;
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - c.offset;
    const std::uint64_t chunk_end = c.len > room ? std::numeric_limits<std::uint64_t>::max() : c.offset + c.len;
    if (!placed || chunk_end <= at) return std::unexpected(PlanError{PlanError::NoChunkAt{at}});
    const std::uint64_t stop = std::min(chunk_end, end);
    // Both lie within the chunk's 32-bit length: offset <= at < stop <= offset + len.
    plan.push_back(ChunkSlice{c, i, static_cast<std::uint32_t>(at - c.offset),
                              static_cast<std::uint32_t>(stop - c.offset)});
    at = stop;
  }
  return plan;
}

}  // namespace vorn::model
