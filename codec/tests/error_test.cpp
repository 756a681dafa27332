// Refusals say what kind of fault they are, so a caller can tell a cut-short input from damage.
#include "vorn/codec/error.h"

#include <gtest/gtest.h>

#include "vorn/codec/cbor.h"
#include "vorn/codec/json.h"
#include "vorn/codec/record.h"
#include "vorn/testing/codec.h"

namespace vorn::codec {
namespace {

// The kind must tell input that more bytes could complete from input that no continuation can
// mend: `82 01` still lacks its second element, whereas a stray `ff` is wrong whatever follows.
TEST(ErrorKinds, ParsersNameTheKindOfFault) {
  struct Case {
    const char* cbor;
    ErrorKind kind;
  } cbor_cases[] = {
      {"82 01", ErrorKind::Truncated},       // an array cut short
      {"63 6162", ErrorKind::Truncated},     // a text cut short
      {"ff", ErrorKind::Malformed},          // a stray break
      {"62 c328", ErrorKind::Malformed},     // invalid UTF-8
  };
  for (const auto& c : cbor_cases) {
    const auto bytes = testing::unhex(c.cbor);
    Tape tape;
    auto r = parse_cbor(bytes, tape);
    ASSERT_FALSE(r) << c.cbor;
    EXPECT_EQ(r.error().kind(), c.kind) << c.cbor << ": " << r.error().text();
  }
  // These 300 array heads also end without a value, yet the depth limit is met before the end of
  // input, so the kind is TooDeep and not Truncated. The 200 open brackets in the JSON cases rest
  // on the same order.
  const std::vector<std::uint8_t> deep(300, 0x81);
  Tape tape;
  auto r = parse_cbor(deep, tape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooDeep);

  struct JsonCase {
    std::string text;
    ErrorKind kind;
  } json_cases[] = {
      {"[1, 2", ErrorKind::Truncated},
      {"{\"a\": tru", ErrorKind::Truncated},
      {"[1,]", ErrorKind::Malformed},
      {std::string(200, '['), ErrorKind::TooDeep},
  };
  for (const auto& c : json_cases) {
    Tape t;
    auto j = parse_json(c.text, t);
    ASSERT_FALSE(j) << c.text;
    EXPECT_EQ(j.error().kind(), c.kind) << c.text << ": " << j.error().text();
  }
}

TEST(ErrorKinds, NumbersPastTheirWidthAreTooLarge) {
  // A tagged big number of nine bytes, 01 and eight zeros, is 2^64: one more than a u64 can hold.
  // The text "a" below is the wrong type altogether and so counts as Malformed.
  auto r = from_cbor<std::uint64_t>(testing::unhex("c2 49 010000000000000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  auto m = from_cbor<std::uint64_t>(testing::unhex("6161"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::Malformed);
}

// Two errors with the same text still differ when their kinds do.
TEST(ErrorKinds, EqualityIsByValueNotByText) {
  EXPECT_EQ(Error("x"), Error("x"));
  EXPECT_NE(Error("x", ErrorKind::Truncated), Error("x"));
}

}  // namespace
}  // namespace vorn::codec
