// Small text helpers shared by the parsers of settings, notes and wire fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base {

// A decimal number of ASCII digits only (no sign, no space, not empty), that fits 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The text with ASCII A-Z lowered and every other byte as it was (UTF-8 passes through).
std::string ascii_lower(std::string_view s);

}  // namespace vorn::base
