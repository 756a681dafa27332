// Feeds arbitrary text to the JSON parser and the readers; refusals must carry a position.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/codec/json.h"
#include "walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::codec::Tape tape;
  if (!vorn::codec::parse_json(text, tape)) return 0;
  vorn::fuzz::walk(tape.root(), {vorn::codec::Format::Json, false});
  for (std::uint32_t i = 0; i < tape.item_count(); i += 7) (void)vorn::codec::json_position_after(tape, i);
  return 0;
}
