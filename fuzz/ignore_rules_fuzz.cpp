// A root .gitignore comes from other devices: any text must build or be refused, and matching
// any path against what built must answer without crashing. The text is split in two at the
// first NUL: rules, then paths to ask about (one per line).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/engine/ignore_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  const std::string_view text = all.substr(0, nul);
  const std::string_view paths = nul == std::string_view::npos ? std::string_view("a/b/c\nx") : all.substr(nul + 1);
  vorn::engine::IgnoreRulesBuilder b;
  for (const auto& line : vorn::engine::ignore::rule_lines(text)) b.add_line(line);
  auto rules = b.build();
  if (!rules) return 0;
  std::size_t start = 0;
  while (start <= paths.size()) {
    auto end = paths.find('\n', start);
    if (end == std::string_view::npos) end = paths.size();
    const auto path = paths.substr(start, end - start);
    (void)rules->matches(path, false);
    (void)rules->matches(path, true);
    start = end + 1;
  }
  return 0;
}
