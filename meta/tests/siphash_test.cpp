#include "vorn/meta/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace vorn::meta {
namespace {

struct KnownAnswer {
  std::string_view message;
  bool counting_key;  // the key 00 01 .. 0f instead of sixteen zero bytes
  std::uint64_t hash;
};

// Published answers of SipHash-1-3; the messages cover an empty input, a tail of 6 and 7 bytes,
// one whole word with a tail of 7 and one with a tail of 1.
constexpr KnownAnswer known_answers[] = {
    {"", false, 0xd1fba762150c532cULL},
    {"", true, 0xabac0158050fc4dcULL},
    {"siphash", false, 0x8264ceeccb16bcbeULL},
    {"siphash", true, 0xd5518fe19f28c745ULL},
    {"digest-sip_hash", false, 0xce31007e34130c0aULL},
    {"bulldozer", false, 0x8421ff50252ef54cULL},
    {"ishmael", false, 0x1ad2b299abf672fdULL},
    {"latour", false, 0x1403853b32c9a3d7ULL},
};

TEST(SipHash13, KnownAnswers) {
  SipKey zero{};
  SipKey counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : known_answers) {
    EXPECT_EQ(siphash13(c.message, c.counting_key ? counting : zero), c.hash) << '"' << c.message << '"';
  }
}

TEST(SipHash13, EveryByteOfTheMessageAndItsLengthCounts) {
  SipKey zero{};
  // Same bytes with a trailing zero, and messages that differ only past the first word.
  EXPECT_NE(siphash13(std::string_view("abc"), zero), siphash13(std::string_view("abc\0", 4), zero));
  EXPECT_NE(siphash13(std::string_view("12345678a"), zero), siphash13(std::string_view("12345678b"), zero));
  EXPECT_NE(siphash13(std::string_view("1234567812345678"), zero),
            siphash13(std::string_view("12345678123456789"), zero));
}

}  // namespace
}  // namespace vorn::meta
