// The keychain layer: items found by service, and items refused for their mode or owner.
#include "vorn/platform/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vorn/testing/temp_dir.h"

namespace vorn::platform::keychain {
namespace {

TEST(Keychain, FindsWhatWasAddedAndNothingElse) {
  vorn::testing::TempDir dir;
  const auto folder = std::filesystem::path(dir.path()) / "kc";
  // The folder does not exist yet. That is a successful search with an empty result, distinct from
  // the error that a refused item gives.
  auto none = find_generic_password("com.vorn.client.channel", folder);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Zero and bytes above 0x7f show that a password is raw bytes, not text that ends at a zero.
  const std::vector<std::uint8_t> pw = {0, 1, 0xfe, 0xff};
  ASSERT_TRUE(add_generic_password("com.vorn.client.channel", pw, folder).has_value());
  auto got = find_generic_password("com.vorn.client.channel", folder);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == pw);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "com.vorn.client.channel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // These names are errors, not empty results: a service name becomes a file name in the folder,
  // so it may not be empty, hold a slash or start with a dot.
  for (std::string_view bad : {"", "../x", ".hidden", "a/b"}) EXPECT_FALSE(find_generic_password(bad, folder).has_value());
}

TEST(Keychain, RefusesAnItemOthersCouldChange) {
  vorn::testing::TempDir dir;
  const auto folder = std::filesystem::path(dir.path());
  const auto item = folder / "svc";
  std::ofstream(item) << "0011\n";
  struct Case {
    mode_t mode;
    bool ok;
  };
  // Modes that give access to the owner alone pass; a bit for the group (0640, 0660) or for others
  // (0606) makes the same content refused.
  for (const auto& c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0606, false}, Case{0660, false}}) {
    ::chmod(item.c_str(), c.mode);
    EXPECT_EQ(find_generic_password("svc", folder).has_value(), c.ok) << std::oct << c.mode;
  }
  ::chmod(item.c_str(), 0600);
  // The mode is back to 0600, so the refusal comes from the content: g is no hex digit.
  std::ofstream(item) << "0g\n";
  EXPECT_FALSE(find_generic_password("svc", folder).has_value());
  // A link in the item's place is not followed.
  std::filesystem::remove(item);
  std::ofstream(folder / "elsewhere") << "0011\n";
  std::filesystem::create_symlink(folder / "elsewhere", item);
  EXPECT_FALSE(find_generic_password("svc", folder).has_value());
  // Owned by another user: only root can make such a file here.
  if (::geteuid() == 0) {
    // The link has to go first, or the stream would write through it into "elsewhere".
    std::filesystem::remove(item);
    std::ofstream(item) << "0011\n";
    ::chmod(item.c_str(), 0600);
    // Content and mode are acceptable by now, which leaves the owner as the reason for the
    // refusal; the message is checked to prove it.
    ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
    auto r = find_generic_password("svc", folder);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::platform::keychain
