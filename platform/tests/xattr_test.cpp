/*
 * Exercises the extended attribute functions on real files, by path and by open descriptor, and
 * the name helpers on plain strings. Each test that touches files makes its own TempDir, sets
 * attributes through the library and reads them back the same way; one also compares with the
 * names the system itself reports. The directory must be on a file system that accepts user
 * attributes, or the asserted sets fail.
 */
#include "vorn/platform/xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vorn/testing/temp_dir.h"

namespace vorn::platform {
namespace {

using vorn::testing::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The temporary stream is destroyed at the end of the statement, so the file is written and closed
// before the caller uses it.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// The raw names the system holds for a path.
std::vector<std::string> raw_names(const std::string& path) {
  std::vector<char> buf(4096);
  // On failure n is -1, which includes a list longer than the buffer; the loop then never runs and
  // the result is empty.
  const ssize_t n = ::llistxattr(path.c_str(), buf.data(), buf.size());
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n;) {
    std::string name(buf.data() + i);
    // Names come back to back, each ended by a NUL, and the extra 1 steps over it: for
    // "user.a\0user.b\0", n is 14 and i goes 0, 7, 14.
    i += static_cast<ssize_t>(name.size()) + 1;
    out.push_back(name);
  }
  return out;
}

TEST(Xattr, NamesMapIntoTheUserNamespaceAndBack) {
  EXPECT_EQ(xattr_disk_name("com.vorn.local-id"), "user.com.vorn.local-id");
  // The prefix is added even to a name that already starts with "user.", and only one is stripped
  // on the way back, so both kinds of name survive the round trip.
  EXPECT_EQ(xattr_disk_name("user.vorn.base"), "user.user.vorn.base");
  EXPECT_EQ(xattr_name_from_disk("user.user.vorn.base"), "user.vorn.base");
  EXPECT_EQ(xattr_name_from_disk("security.selinux"), std::nullopt);
  EXPECT_EQ(xattr_name_from_disk("trusted.x"), std::nullopt);
}

TEST(Xattr, ByPathSetGetListRemove) {
  TempDir dir;
  const std::string f = dir / "f";
  touch(f);
  ASSERT_TRUE(set_xattr(f, "com.vorn.local-id", bytes("id-1")));
  // An empty value still counts as a present attribute: reading it gives an empty vector, not
  // ENODATA.
  ASSERT_TRUE(set_xattr(f, "user.vorn.base", bytes("")));
  EXPECT_EQ(get_xattr(f, "com.vorn.local-id").value(), bytes("id-1"));
  EXPECT_EQ(get_xattr(f, "user.vorn.base").value(), bytes(""));
  EXPECT_EQ(raw_names(f), (std::vector<std::string>{"user.com.vorn.local-id", "user.user.vorn.base"}));
  EXPECT_EQ(list_xattrs(f).value(), (std::vector<std::string>{"com.vorn.local-id", "user.vorn.base"}));

  ASSERT_TRUE(remove_xattr(f, "user.vorn.base"));
  EXPECT_EQ(list_xattrs(f).value(), std::vector<std::string>{"com.vorn.local-id"});
  auto gone = get_xattr(f, "user.vorn.base");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().value(), ENODATA);
  EXPECT_EQ(remove_xattr(f, "user.vorn.base").error().value(), ENODATA);
  EXPECT_EQ(read_xattr(f, "user.vorn.base"), std::nullopt);
  EXPECT_EQ(read_xattr(f, "com.vorn.local-id"), bytes("id-1"));
}

TEST(Xattr, NulBytesAreRefusedBeforeTheSystemIsAsked) {
  TempDir dir;
  const std::string f = dir / "f";
  touch(f);
  // The explicit length keeps the NUL inside the name; a C call would see just "a".
  const std::string bad_name("a\0b", 3);
  EXPECT_EQ(set_xattr(f, bad_name, bytes("v")).error().value(), EINVAL);
  EXPECT_EQ(write_xattr(f, bad_name, bytes("v")).error().value(), EINVAL);
  EXPECT_EQ(get_xattr(f, bad_name).error().value(), EINVAL);
  EXPECT_EQ(read_xattr(f + std::string("\0x", 2), "n"), std::nullopt);
  // An empty list shows that no attribute was stored under the shortened name "a".
  EXPECT_TRUE(list_xattrs(f).value().empty());
}

TEST(Xattr, AFinalLinkIsNeverFollowed) {
  TempDir dir;
  const std::string f = dir / "f", link = dir / "link";
  touch(f);
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  ASSERT_TRUE(set_xattr(f, "tag", bytes("on the file")));
  EXPECT_EQ(read_xattr(link, "tag"), std::nullopt);
  EXPECT_FALSE(set_xattr(link, "tag", bytes("on the link")));  // user attributes stay off links
  EXPECT_EQ(read_xattr(f, "tag"), bytes("on the file"));
}

TEST(Xattr, AValueLargerThanTheFileSystemHoldsFails) {
  TempDir dir;
  const std::string f = dir / "f";
  touch(f);
  const std::vector<std::uint8_t> big(1 << 20, 7);
  auto r = set_xattr(f, "big", big);
  // This comes first because r holds an error only when the set failed.
  if (r) GTEST_SKIP() << "this file system holds a 1 MiB attribute";
  EXPECT_TRUE(r.error().value() == E2BIG || r.error().value() == ENOSPC) << r.error().message();
}

TEST(Xattr, OnOpenFilesAndCopiedBetweenThem) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  touch(a);
  touch(b);
  const int fa = ::open(a.c_str(), O_RDWR), fb = ::open(b.c_str(), O_RDWR);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  ASSERT_TRUE(set_xattr(fa, "one", bytes("1")));
  ASSERT_TRUE(set_xattr(fa, "two", bytes("22")));
  EXPECT_EQ(get_xattr(fa, "two").value(), bytes("22"));
  ASSERT_TRUE(copy_xattrs(fa, fb));
  EXPECT_EQ(list_xattrs(fb).value(), (std::vector<std::string>{"one", "two"}));
  // Reading by path shows that the copy made through the descriptors reached the file itself.
  EXPECT_EQ(get_xattr(b, "one").value(), bytes("1"));
  ASSERT_TRUE(remove_xattr(fb, "one"));
  EXPECT_EQ(list_xattrs(fb).value(), std::vector<std::string>{"two"});
  ::close(fa);
  ::close(fb);
}

TEST(Xattr, NamesInAListing) {
  // Listings with embedded NULs are built with explicit lengths, since a plain literal would stop
  // at the first one.
  struct Case {
    std::string listing;
    std::vector<std::string> names;
  } cases[] = {
      {std::string(""), {}},
      {std::string("a\0b\0", 4), {"a", "b"}},
      {std::string("\0\0a\0\0", 5), {"a"}},            // empty pieces dropped
      {std::string("last-without-nul"), {"last-without-nul"}},
      {std::string("bad\xff\0", 5), {"bad\xEF\xBF\xBD"}},  // not UTF-8: replaced
  };
  for (const auto& c : cases) EXPECT_EQ(names_in(c.listing), c.names);
}

}  // namespace
}  // namespace vorn::platform
