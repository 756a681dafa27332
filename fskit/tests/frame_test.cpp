// Frames: the length limits and the order they are checked in, where a stream may end, and that a
// frame leaves in as few writes as its size allows.
#include "vorn/fskit/frame.h"

#include <gtest/gtest.h>

#include "support.h"
#include "vorn/testing/run.h"

namespace vorn::fskit {
namespace {

using vorn::testing::run;

// The span borrows the string's bytes, so the string must outlive the read or write that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::expected<Frame, FrameError> read_one(const std::string& input, std::size_t step = 1 << 20) {
  // The coroutine reaches input and step through the lambda object, a temporary that lives until
  // this full expression ends. run returns the finished result before that; an awaitable kept for
  // later would be left with dangling captures.
  return run([&]() -> asio::awaitable<std::expected<Frame, FrameError>> {
    MemorySource src(bytes_of(input), step);
    FrameReader reader(src);
    auto f = co_await reader.read_frame();
    co_return f;
  }());
}

TEST(Frame, LengthLimitsAndWhereTheStreamEnds) {
  const std::uint32_t max = max_frame_part_bytes;
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: reads
    // True where the stream stops before the prefix is complete. The error text is the same as for
    // a stop inside the header or payload, so is_end_of_stream is checked separately.
    bool orderly = false;
  };
  // The limit is 67108864 bytes. In the third case the lengths are 67108865 and 67108866, and the
  // text names the former, which shows that the header's length is checked first.
  const std::vector<Case> cases = {
      {"header over the limit", testing::prefix(max + 1, 0), "frame too large: 67108865 bytes"},
      {"payload over the limit", testing::prefix(2, max + 1) + "{}", "frame too large: 67108865 bytes"},
      {"header checked before payload", testing::prefix(max + 1, max + 2), "frame too large: 67108865 bytes"},
      {"ends inside the prefix", testing::prefix(2, 0).substr(0, 5), "io: End of file", true},
      {"ends before any byte", "", "io: End of file", true},
      {"ends inside the header", testing::prefix(10, 0) + "{\"se", "io: End of file"},
      {"ends inside the payload", testing::prefix(2, 10) + "{}abc", "io: End of file"},
      {"empty header and payload", testing::prefix(0, 0), ""},
      {"small frame", testing::frame("{\"seq\":1}", "xyz"), ""},
  };
  for (const auto& c : cases) {
    // The outcome must be the same for a step of 1 MiB and a step of 1.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{1}}) {
      auto got = read_one(c.input, step);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      } else {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().text(), c.error) << c.name;
        // Only the prefix reading tells the peer's orderly close; the connection decides on that.
        if (c.orderly) {
          EXPECT_TRUE(got.error().is_end_of_stream()) << c.name;
        }
      }
    }
  }
}

TEST(Frame, AHeaderOfExactlyTheLimitIsRead) {
  const std::uint32_t max = max_frame_part_bytes;
  std::string input = testing::prefix(max, 3);
  // Spaces will do, as the frame reader doesn't parse the header; the three payload bytes after it
  // show that reading goes on at the right place.
  input.append(max, ' ');
  input += "abc";
  auto got = read_one(input);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->header.size(), max);
  EXPECT_EQ(std::string(got->payload.span().begin(), got->payload.span().end()), "abc");
}

TEST(Frame, WritesLeaveWholeAndRefuseOversizedParts) {
  struct Case {
    std::size_t header;
    std::size_t payload;
    std::size_t writes;  // 0: refused
  };
  const std::vector<Case> cases = {
      {20, 0, 1},                                       // prefix and header in one write
      {20, 100, 1},                                     // a small payload shares it
      {20, 64 * 1024, 2},                               // a large payload follows on its own
      {0, std::size_t{max_frame_part_bytes} + 1, 0},    // refused, nothing written
      {std::size_t{max_frame_part_bytes} + 1, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string header(c.header, 'h');
    const std::string payload(c.payload, 'p');
    MemorySink sink;
    auto r = run([&]() -> asio::awaitable<std::expected<void, FrameError>> {
      FrameWriter writer(sink);
      auto w = co_await writer.write_frame(header, bytes_of(payload));
      co_return w;
    }());
    // A refused frame must leave the sink empty: a prefix already sent would have the peer wait
    // for bytes that never come. Both refused cases have one part of 67108864 + 1 bytes, hence the
    // single text.
    if (c.writes == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "frame too large: 67108865 bytes");
      EXPECT_TRUE(sink.bytes.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sink.writes, c.writes) << c.header << "+" << c.payload;
    const std::string written(sink.bytes.begin(), sink.bytes.end());
    // However many writes it took, the bytes joined in order must be one whole frame.
    EXPECT_EQ(written, testing::frame(header, payload));
  }
}

}  // namespace
}  // namespace vorn::fskit
