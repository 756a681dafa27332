// The seq of a header in its accepted forms, and the reply envelope's bytes.
#include "vorn/fskit/envelope.h"

#include <gtest/gtest.h>

#include "vorn/fskit/request.h"

namespace vorn::fskit {
namespace {

// The whole header must parse and hold one seq, an unsigned integer of at most 64 bits:
// 18446744073709551615, the largest, is read, while -1, 1.0 and the string "7" are not. An array
// counts only with a single element, so [7] gives 7 and [7,8] gives nothing.
TEST(Envelope, SeqForms) {
  struct Case {
    std::string header;
    std::optional<std::uint64_t> seq;
  };
  const std::vector<Case> cases = {
      {R"({"seq":7})", 7},
      {R"({"seq":7,"op":"nonsense","x":[1,2]})", 7},
      {R"({"x":1,"seq":18446744073709551615})", 18446744073709551615ull},
      {R"([7])", 7},
      {R"( {"seq":7}  )", 7},
      {R"([7,8])", std::nullopt},
      {R"({"seq":7,"seq":8})", std::nullopt},
      {R"({"seq":-1})", std::nullopt},
      {R"({"seq":"7"})", std::nullopt},
      {R"({"seq":1.0})", std::nullopt},
      {R"({"seq":7} x)", std::nullopt},
      {R"({"op":"hello"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_seq(c.header), c.seq) << c.header;
    // The one-parse reading gives the same seq.
    EXPECT_EQ(read_header(c.header).seq, c.seq) << c.header;
  }
}

TEST(Envelope, ReplyHeaders) {
  EXPECT_EQ(encode_ok(3, "{}"), R"({"seq":3,"ok":{}})");
  EXPECT_EQ(encode_error(4, WireError::stale(99)), R"({"seq":4,"error":{"errno":"ESTALE","message":"unknown item 99"}})");
  EXPECT_EQ(server::connection::failed(5, "request handler failed"),
            R"({"seq":5,"error":{"errno":"EIO","message":"request handler failed"}})");
  // Quotes in the message have to leave escaped, or the reply would stop being valid JSON; a seq
  // of 0 is written like any other.
  EXPECT_EQ(encode_error(0, WireError::bad_request("x \"y\"")),
            R"({"seq":0,"error":{"errno":"EINVAL","message":"bad request: x \"y\""}})");
  for (std::size_t i = 0; i < errno_names.size(); ++i) {
    EXPECT_EQ(errno_from_name(errno_names[i]), static_cast<Errno>(i));
  }
  // The loop goes by position alone; these two tie an enumerator to its text, so a table shifted
  // against the enum shows here.
  EXPECT_EQ(errno_name(Errno::NotEmpty), "ENOTEMPTY");
  EXPECT_EQ(errno_name(Errno::NoSpace), "ENOSPC");
}

}  // namespace
}  // namespace vorn::fskit
