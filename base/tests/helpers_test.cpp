// The early-return macros, the byte-order readers and writers, saturating arithmetic and the
// small text helpers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>

#include "vorn/base/arith.h"
#include "vorn/base/endian.h"
#include "vorn/base/text.h"
#include "vorn/base/try.h"

namespace vorn::base {
namespace {

std::expected<int, std::string> half(int n) {
  if (n % 2 != 0) return std::unexpected("odd " + std::to_string(n));
  return n / 2;
}

std::expected<void, std::string> must_be_small(int n) {
  if (n > 10) return std::unexpected(std::string("too big"));
  return {};
}

// The first line uses the form that drops the value; the other two bind one, each holding its
// result in a separately numbered local, so they can share a scope.
std::expected<int, std::string> quarter_small(int n) {
  VORN_TRY(must_be_small(n));
  VORN_TRY(auto h, half(n));
  VORN_TRY(const int q, half(h));
  return q;
}

std::expected<std::unique_ptr<int>, std::string> boxed(int n) { return std::make_unique<int>(n); }

std::expected<int, std::string> unbox(int n) {
  VORN_TRY(auto p, boxed(n));  // a move-only value is moved out, not copied
  VORN_TRY(auto q, boxed(*p + 1));
  return *q;
}

TEST(Try, ForwardsTheFirstErrorAndBindsValues) {
  EXPECT_EQ(quarter_small(8), 2);
  // 6 halves to 3 and the second halving fails, so the error comes from the last step.
  EXPECT_EQ(quarter_small(6), std::unexpected(std::string("odd 3")));
  EXPECT_EQ(quarter_small(7), std::unexpected(std::string("odd 7")));
  // 12 would otherwise end in "odd 3" (12, 6, 3), so this text shows that the size check returned
  // first.
  EXPECT_EQ(quarter_small(12), std::unexpected(std::string("too big")));
  EXPECT_EQ(unbox(4), 5);
}

TEST(Endian, RoundTripsBothOrders) {
  std::array<std::uint8_t, 8> b{};
  store_le<std::uint32_t>(b.data(), 0x11223344u);
  EXPECT_EQ((std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]}), (std::array<std::uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(load_le<std::uint32_t>(b.data()), 0x11223344u);
  EXPECT_EQ(load_be<std::uint32_t>(b.data()), 0x44332211u);
  store_be<std::uint64_t>(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[7], 0x08);
  EXPECT_EQ(load_be<std::uint64_t>(b.data()), 0x0102030405060708ull);
  // Offset 6 holds 07 08 from the big-endian store above, which a little-endian read turns into
  // 0x0807.
  EXPECT_EQ(load_le<std::uint16_t>(std::span<const std::uint8_t>(b), 6), 0x0807);
  store_le<std::uint16_t>(b.data(), 0xFFFE);
  EXPECT_EQ(load_le<std::uint16_t>(b.data()), 0xFFFE);
}

TEST(Arith, StopsAtTheEnds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add<std::uint64_t>(max - 1, 5), max);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(2, 3), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(5, 3), 2u);
  // max / (max / 2) is 2, and 3 exceeds it, so the result is capped before the product is formed.
  EXPECT_EQ(saturating_mul<std::uint64_t>(max / 2, 3), max);
  // A zero first factor must skip the division in the overflow test.
  EXPECT_EQ(saturating_mul<std::uint64_t>(0, max), 0u);
  EXPECT_EQ(ceil_div<std::uint64_t>(9, 4), 3u);
  EXPECT_EQ(ceil_div<std::uint64_t>(8, 4), 2u);
}

TEST(Arith, InstantsStopAtTheClocksEnd) {
  using Instant = std::chrono::steady_clock::time_point;
  using std::chrono::nanoseconds;
  // Duration is deduced from both arguments, so nanoseconds must be the clock's own duration type
  // for these calls to compile.
  const Instant t{nanoseconds{1000}};
  EXPECT_EQ(saturating_add(t, nanoseconds{5}), Instant{nanoseconds{1005}});
  // The room left is max - max = 0, and 1000 is beyond it.
  EXPECT_EQ(saturating_add(t, nanoseconds::max()), Instant::max());
  EXPECT_EQ(saturating_add(Instant::max(), nanoseconds{1}), Instant::max());
  EXPECT_EQ(saturating_add(t, nanoseconds::zero()), t);
}

TEST(Text, ParsesDigitsOnlyAndLowersAscii) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  };
  // The two long numbers are the largest 64-bit value and one more, on either side of the overflow
  // test.
  for (const Case& c : {Case{"0", 0}, Case{"42", 42}, Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                        Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt}, Case{"+1", std::nullopt},
                        Case{"-1", std::nullopt}, Case{" 1", std::nullopt}, Case{"1x", std::nullopt}}) {
    EXPECT_EQ(parse_u64(c.in), c.out) << c.in;
  }
  // C3 89 is one non-ASCII capital letter in UTF-8; its bytes lie outside A-Z and stay as they
  // are.
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89z"), "abc-\xC3\x89z");
}

}  // namespace
}  // namespace vorn::base
