// A quick look into the rows a pass over a whole table reads by the million: a cursor over CBOR
// bytes that takes only the plain form this system writes (definite lengths, no tags, UTF-8
// texts) and gives up on anything else, so the caller reads that row through the full parser,
// which accepts or refuses it exactly as it always did. Giving up is never wrong, only slower;
// an answer is what the full reader would find in the fields looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vorn/meta/ledger.h"
#include "vorn/meta/rows.h"

namespace vorn::meta::skim {

// The version's id and the retirement of a ledger row, or none when the row is not in the plain
// form (or not a sound row at all).
std::optional<EntryGlance> entry(std::span<const std::uint8_t> bytes);
// The counts of a reference row, the same way.
std::optional<RefGlance> ref_row(std::span<const std::uint8_t> bytes);

// The same fields through the full parser: what `glance_entry` and `glance_ref_row` fall back on.
[[nodiscard]] codec::Result<EntryGlance> entry_parsed(std::span<const std::uint8_t> bytes, codec::Tape& tape);
[[nodiscard]] codec::Result<RefGlance> ref_row_parsed(std::span<const std::uint8_t> bytes, codec::Tape& tape);

}  // namespace vorn::meta::skim
