#include "vorn/base/utf8.h"
#include "vorn/model/checks.h"

#include <gtest/gtest.h>

#include <random>

#include "vorn/codec/cbor.h"

namespace vorn::model {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"[::1]", true},
      {"[[::1]]", true},
      {"[[::1]", true},  // brackets need not pair up
      {"0:0:0:0:0:0:0:1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"::0.0.0.1", true},  // ::1 spelled with an IPv4 tail
      {"[127.0.0.1]", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"[localhost]", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"::ffff:127.0.0.1", false},
      {"::127.0.0.1", false},
      {"::2", false},
      {"::", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"0127.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0.1.", false},
      {"127..0.1", false},
      {"1270.0.0.1", false},
      {"fe80::1%lo0", false},
      {"::1%lo0", false},
      {"127.0.0.1:80", false},
      {"[::1]:80", false},
      {" 127.0.0.1", false},
      {"::1 ", false},
      {"]::1[", false},
      {"example", false},
      {"", false},
      {"[]", false},
      {std::string_view("::1\0x", 5), false},
      {std::string_view("127.0.0.1\0", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(IsSafeDriveId, Table) {
  struct Case {
    std::string host;
    bool safe;
  } cases[] = {
      {"a", true},
      {std::string(32, 'x') + std::string(32, '7'), true},
      {"my-drive_01", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"my drive", false},
      {"drive/1", false},
      {"drive.1", false},
      {"..", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::is_safe_drive_id(c.host), c.safe) << '"' << c.host << '"';
}

TEST(PercentEncode, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a b/c~", "a%20b%2Fc~"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"%+?#@:", "%25%2B%3F%23%40%3A"},
      {std::string_view("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::percent_encode(c.in), c.out) << c.in;
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%2f", "/"},
      {"%2F", "/"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"a+b", "a+b"},
      {"%+A", "%+A"},
      {"%C3%A9", "\xc3\xa9"},
      {"%c3%a9", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"%FF", "\xef\xbf\xbd"},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::percent_decode(c.in), c.out) << c.in;
}

// Each maximal invalid subpart becomes one U+FFFD, as the Unicode standard recommends; the
// expected bytes agree with other decoders that follow that practice.
TEST(PercentDecode, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;   // percent-escaped bytes
    std::string_view out;  // hex of the decoded text
  } cases[] = {
      // the standard's own example: a, F1 80 80, E1 80, C2, b, 80, c, 80, BF, d
      {"a%F1%80%80%E1%80%C2b%80c%80%BFd", "61 efbfbd efbfbd efbfbd 62 efbfbd 63 efbfbd efbfbd 64"},
      {"%ED%A0%80", "efbfbd efbfbd efbfbd"},  // a surrogate: ED takes only 80 to 9F after it
      {"%C0%AF", "efbfbd efbfbd"},           // C0 and C1 never start a sequence
      {"%E0%80%80", "efbfbd efbfbd efbfbd"},  // overlong: E0 takes only A0 to BF after it
      {"%E0%A0", "efbfbd"},
      {"%F0%9F%98", "efbfbd"},  // cut short at the end
      {"%F0%9F%98%80", "f09f9880"},
      {"%F4%90%80%80", "efbfbd efbfbd efbfbd efbfbd"},  // past U+10FFFF
      {"%F4%8F%BF%BF", "f48fbfbf"},
      {"%F5%80", "efbfbd efbfbd"},
      {"%FF%FE", "efbfbd efbfbd"},
      {"%E2%82A", "efbfbd 41"},  // cut short before an ASCII byte
      {"%ED%9F%BF", "ed9fbf"},
      {"%F0%90%80%80%80", "f0908080 efbfbd"},
      {"%EF%BF%BD", "efbfbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::percent_decode(c.in), unhex(c.out)) << c.in;
}

// Any valid text survives encoding and decoding; any bytes decode to valid UTF-8, unchanged
// where they already were.
TEST(PercentCoding, RoundTripsOverRandomBytes) {
  std::mt19937_64 rng(20240501);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<std::uint32_t> code_point(0x80, 0x10ffff);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int n = length(rng);
    const bool text = round % 2 == 0;
    for (int i = 0; i < n; ++i) {
      if (!text) {
        bytes.push_back(static_cast<char>(byte(rng)));
      } else if (pick(rng) != 0) {
        bytes.push_back("%+/ aZ09-._~\x7f"[byte(rng) % 13]);
      } else {
        std::uint32_t cp = code_point(rng);
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
        if (cp < 0x800) {
          bytes.push_back(static_cast<char>(0xc0 | cp >> 6));
        } else if (cp < 0x10000) {
          bytes.push_back(static_cast<char>(0xe0 | cp >> 12));
          bytes.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        } else {
          bytes.push_back(static_cast<char>(0xf0 | cp >> 18));
          bytes.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
          bytes.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        }
        bytes.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    }
    const std::string encoded = shared::percent_encode(bytes);
    const std::string decoded = shared::percent_decode(encoded);
    ASSERT_TRUE(base::utf8::valid(decoded));
    if (base::utf8::valid(bytes)) {
      ASSERT_EQ(decoded, bytes) << encoded;
    } else {
      ASSERT_TRUE(text == false) << encoded;
      ASSERT_NE(decoded, bytes);
    }
    // without a "%" nothing is unescaped, so the bytes as they are decode to the same text
    if (bytes.find('%') == std::string::npos) {
      ASSERT_EQ(shared::percent_decode(bytes), decoded) << encoded;
    }
  }
}

TEST(NowMs, CountsWholeMillisecondsAndNothingBeforeTheEpoch) {
  using namespace std::chrono;
  using Tp = system_clock::time_point;
  EXPECT_EQ(shared::ms_since_epoch(Tp{}), 0u);
  EXPECT_EQ(shared::ms_since_epoch(Tp{} - seconds(1)), 0u);
  EXPECT_EQ(shared::ms_since_epoch(Tp{} - duration_cast<system_clock::duration>(microseconds(1))), 0u);
  EXPECT_EQ(shared::ms_since_epoch(Tp{} + duration_cast<system_clock::duration>(microseconds(1999))), 1u);
  EXPECT_EQ(shared::ms_since_epoch(Tp{} + seconds(1700000000) + milliseconds(123)), 1700000000123u);
  const std::uint64_t before = shared::ms_since_epoch(system_clock::now());
  const std::uint64_t now = shared::now_ms();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1600000000000u);  // the clock of any machine that runs this reads after 2020
}

}  // namespace
}  // namespace vorn::model
