#include "vorn/smb/appledouble.h"

#include <gtest/gtest.h>

#include "vorn/base/hex.h"

namespace vorn::smb::appledouble {
namespace {

base::Bytes hex(std::string_view text) {
  auto b = base::hex::spaced(text);
  EXPECT_TRUE(b) << text;
  return b ? base::Bytes(b->begin(), b->end()) : base::Bytes{};
}
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

const base::Bytes finder_info = bytes(std::string("TEXTttxt") + std::string(24, '\0'));

// Header, entry count 1, the Finder information descriptor (at 38, 32 bytes), the Finder
// information.
constexpr std::string_view finder_only =
    "00051607 00020000 00000000000000000000000000000000 0001"
    "00000009 00000026 00000020"
    "5445585474747874 000000000000000000000000000000000000000000000000";

// The same with a 10-byte resource fork: two descriptors, the fork after the Finder information.
constexpr std::string_view with_fork =
    "00051607 00020000 00000000000000000000000000000000 0002"
    "00000009 00000032 00000020"
    "00000002 00000052 0000000a"
    "5445585474747874 000000000000000000000000000000000000000000000000"
    "00010203040506070809";

// Finder information and the one ordinary attribute "a" = "xy": the attribute header after the
// Finder information, one entry padded to 16 bytes, then the value.
constexpr std::string_view with_attribute =
    "00051607 00020000 00000000000000000000000000000000 0001"
    "00000009 00000026 00000058"
    "5445585474747874 000000000000000000000000000000000000000000000000"
    "0000 41545452 00000000 0000007e 0000007c 00000002 000000000000000000000000 0000 0001"
    "0000007c 00000002 0000 02 6100 000000"
    "7879";

TEST(AppleDouble, EncodesTheLayoutByteForByte) {
  EXPECT_EQ(encode({{std::string(finder_info_name), finder_info}}), hex(finder_only));
  EXPECT_EQ(encode({{std::string(finder_info_name), finder_info}})->size(), 70u);
  const base::Bytes fork = hex("00010203040506070809");
  EXPECT_EQ(encode({{std::string(finder_info_name), finder_info}, {std::string(resource_fork_name), fork}}),
            hex(with_fork));
  EXPECT_EQ(hex(with_fork).size(), 92u);
  EXPECT_EQ(encode({{std::string(finder_info_name), finder_info}, {"a", bytes("xy")}}), hex(with_attribute));
  // Finder information longer than 32 bytes is cut; shorter is zero-filled.
  auto longer = finder_info;
  longer.push_back(0xFF);
  EXPECT_EQ(encode({{std::string(finder_info_name), longer}}), hex(finder_only));
  EXPECT_EQ(encode({{std::string(finder_info_name), bytes("TEXTttxt")}}), hex(finder_only));
  // Nothing to say: no file.
  EXPECT_EQ(encode({}), std::nullopt);
  // An ordinary attribute alone still writes (zero) Finder information.
  auto only = encode({{"a", bytes("xy")}});
  ASSERT_TRUE(only);
  EXPECT_EQ(decode(*only), (Attributes{{"a", bytes("xy")}}));
}

TEST(AppleDouble, DecodesWhatItEncodesAndSkipsWhatLiesOutside) {
  const Attributes all = {{std::string(finder_info_name), finder_info},
                          {std::string(resource_fork_name), bytes("fork bytes")},
                          {"com.example.empty", {}},
                          {"user.tag", bytes("blue")},
                          {"z", bytes(std::string(300, 'z'))}};
  EXPECT_EQ(decode(*encode(all)), all);
  EXPECT_EQ(decode(hex(with_attribute)), (Attributes{{std::string(finder_info_name), finder_info}, {"a", bytes("xy")}}));

  // The attribute's value offset pointed past the end: that attribute goes, the rest stay.
  auto broken = hex(with_attribute);
  broken[108 + 3] = 0xF0;  // the entry's value offset: 0x000000F0, past the 126 bytes
  EXPECT_EQ(decode(broken), (Attributes{{std::string(finder_info_name), finder_info}}));

  // An ordinary entry may not pose as the Finder information: it would replace the real one.
  auto posing = *encode({{std::string(finder_info_name), finder_info}, {"com.apple.FinderInfX", bytes("xy")}});
  posing[108 + 11 + 19] = 'o';  // the entry's name becomes "com.apple.FinderInfo"
  EXPECT_EQ(decode(posing), (Attributes{{std::string(finder_info_name), finder_info}}));

  // All-zero Finder information is no Finder information.
  auto zero = hex(finder_only);
  std::fill(zero.begin() + 38, zero.end(), 0);
  EXPECT_TRUE(decode(zero).empty());

  // Not an AppleDouble file, or one cut short.
  EXPECT_TRUE(decode(bytes("arbitrary bytes, not a header at all")).empty());
  EXPECT_TRUE(decode(hex("00051607 00020000")).empty());
  auto cut = hex(with_fork);
  cut.resize(60);
  EXPECT_TRUE(decode(cut).empty()) << "both entries lie past the end";
}

}  // namespace
}  // namespace vorn::smb::appledouble
