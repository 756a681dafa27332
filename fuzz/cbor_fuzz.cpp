// Feeds arbitrary bytes to the CBOR parser and the readers in every mode; nothing may crash,
// hang or allocate without bound, and what parses must survive a walk of every item.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn/codec/cbor.h"
#include "walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::codec::Tape tape;
  if (!vorn::codec::parse_cbor(std::span(data, size), tape)) return 0;
  vorn::fuzz::walk(tape.root(), {vorn::codec::Format::Cbor, false});
  if (vorn::codec::check_collectable(tape.root())) vorn::fuzz::walk(tape.root(), {vorn::codec::Format::Cbor, true});
  return 0;
}
