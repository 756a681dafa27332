// Frames at a reader's own limit, and what a peer that trickles bytes makes the reader hold. The
// full-size limits, the ends of the stream and the writes are the volume protocol's frame tests.
#include "vorn/runtime/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "vorn/base/endian.h"
#include "vorn/testing/run.h"

namespace vorn::runtime {
namespace {

using vorn::testing::run;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string prefix(std::uint32_t header_len, std::uint32_t payload_len) {
  std::string p(frame_prefix_bytes, '\0');
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()), header_len);
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()) + 4, payload_len);
  return p;
}

TEST(FrameReader, ASmallerLimitRefusesPastItInEitherPart) {
  constexpr std::uint32_t limit = 64 * 1024;
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"header at the limit", prefix(limit, 0) + std::string(limit, ' '), ""},
      {"header one past", prefix(limit + 1, 0) + std::string(limit + 1, ' '), "frame too large: 65537 bytes"},
      {"payload one past", prefix(2, limit + 1) + "{}", "frame too large: 65537 bytes"},
  };
  for (const auto& c : cases) {
    auto got = run([&]() -> asio::awaitable<std::expected<BasicFrame<>, FrameError>> {
      MemorySource src(bytes_of(c.input));
      FrameReader reader(src, limit);
      auto f = co_await reader.read_frame();
      co_return f;
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->header.size(), limit) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

// A peer that announces a 64 MiB header and sends it a byte per read: what the reader holds grows
// with the bytes that came, not with the length announced or the size of a read step.
TEST(FrameReader, MemoryFollowsTheBytesATricklingPeerSent) {
  const std::string sent(20'000, 'x');
  for (std::size_t step : {std::size_t{1}, std::size_t{3000}, std::size_t{1} << 20}) {
    std::string out;
    const auto ec = run([&]() -> asio::awaitable<boost::system::error_code> {
      MemorySource src(bytes_of(sent), step);
      FrameReader reader(src);
      auto e = co_await reader.read_exactly(max_frame_part_bytes, out);
      co_return e;
    }());
    EXPECT_EQ(ec, asio::error::eof) << step;
    EXPECT_EQ(out, sent) << step;
    EXPECT_LE(out.capacity(), 2 * sent.size() + 2 * frame_buffer_bytes) << step;
  }
}

}  // namespace
}  // namespace vorn::runtime
