// Ledger and reference rows are read back from the store's tables: any bytes must decode without
// a crash, and whatever decodes must write back to bytes that decode to the same row. The quick
// look a sweep takes at a row must agree with the full parser wherever it answers. The first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/meta/ledger.h"
#include "vorn/meta/rows.h"
#include "row_skim.h"

using namespace vorn;

template <class Row, class Decode, class Encode>
static void round_trip(std::span<const std::uint8_t> in, Decode decode, Encode encode) {
  auto row = decode(in);
  if (!row) {
    (void)row.error().text();
    return;
  }
  auto again = decode(encode(*row));
  if (!again || !(*again == *row)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip<meta::VersionEntry>(in, meta::decode_entry, [](const meta::VersionEntry& e) { return meta::encode_entry(e); });
      break;
    case 1:
      round_trip<meta::RefRow>(in, meta::decode_ref_row, [](const meta::RefRow& r) { return meta::encode_row(r); });
      break;
    case 3: {
      // The quick reader may give up, never differ; the public glance answers whatever a full
      // decode of the row answers.
      codec::Tape tape;
      if (auto quick = meta::skim::entry(in)) {
        auto full = meta::skim::entry_parsed(in, tape);
        if (!full || !(full->version == quick->version) || !(full->retired == quick->retired)) std::abort();
      }
      if (auto whole = meta::decode_entry(in)) {
        auto glance = meta::glance_entry(in, tape);
        if (!glance || !(glance->version == whole->version.id) || !(glance->retired == whole->retired)) std::abort();
      }
      break;
    }
    case 4: {
      codec::Tape tape;
      if (auto quick = meta::skim::ref_row(in)) {
        auto full = meta::skim::ref_row_parsed(in, tape);
        if (!full || full->count != quick->count || full->zero_since_ms != quick->zero_since_ms) std::abort();
      }
      break;
    }
    default:
      round_trip<meta::NameRow>(in, meta::decode_name_row, [](const meta::NameRow& r) { return meta::encode_row(r); });
  }
  return 0;
}
