// The name rule on its own; prepare and remove run in the helper's process (helper_test.cpp).
#include "vorn/mount_helper/service.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::mount_helper {
namespace {

// std::string's own repeat constructor takes a single char, while most of the characters repeated
// here are several bytes long.
std::string times(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

struct NameCase {
  const char* what;
  std::string name;
  bool ok;
};

// The limit of 64 counts characters as a reader sees them. A joined family emoji is five code
// points in 18 bytes, so 64 of them are 1152 bytes and still pass, while 65 plain letters do not.
TEST(IsMountpointName, FollowsTheNameRule) {
  // The name with a NUL is given its length, as a plain literal would be cut to "a" and be
  // accepted.
  const NameCase cases[] = {
      {"a plain name", "Drive", true},
      {"spaces and punctuation", "My Drive (2) - work", true},
      {"a dot that does not lead", "a.b..c.", true},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"a leading dot", ".hidden", false},
      {"a slash inside", "Drive/x", false},
      {"a trailing slash", "Drive/", false},
      {"a slash alone", "/", false},
      {"a NUL inside", std::string("a\0b", 3), false},
      {"control characters other than NUL", "tab\there\nand\x1b", true},
      {"64 characters", std::string(64, 'a'), true},
      {"65 characters", std::string(65, 'a'), false},
      // Characters are what a person sees, not bytes or code points.
      {"64 two-byte characters", times("\xc3\xa9", 64), true},
      {"65 two-byte characters", times("\xc3\xa9", 65), false},
      {"64 letters each with a combining accent", times("e\xcc\x81", 64), true},
      {"65 letters each with a combining accent", times("e\xcc\x81", 65), false},
      {"64 flags of two code points each", times("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 64), true},
      {"65 flags", times("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 65), false},
      {"64 joined family emoji", times("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 64),
       true},
      {"bytes that are not UTF-8", "Drive\xff", false},
  };
  // EXPECT goes on after a failure, so one run reports every row that is wrong.
  for (const auto& c : cases) EXPECT_EQ(isMountpointName(c.name), c.ok) << c.what;
}

// The parent is /Volumes/ unless another is given, and a missing final slash is added: "/tmp/v"
// becomes "/tmp/v/".
TEST(Service, IsMadeWithTheCallersIdsAndAParentEndingInASlash) {
  // Checked at compile time: a Service cannot be made without saying whose ids it works for.
  static_assert(!std::is_default_constructible_v<Service>);
  const Service plain(501, 20);
  EXPECT_EQ(plain.uid(), 501u);
  EXPECT_EQ(plain.gid(), 20u);
  EXPECT_EQ(plain.parent(), "/Volumes/");
  EXPECT_EQ(Service(1, 2, "/tmp/v").parent(), "/tmp/v/");
}

}  // namespace
}  // namespace vorn::mount_helper
