// The pieces of the volume that need no daemon: errno names as the kernel's numbers, failed calls
// as errnos, and where the daemon's port comes from.
#include "vorn/fskit_module/volume.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn::fskit_module {
namespace {

// Runs the volume's conversion functions on fixed inputs and compares the results, with no state
// shared between the tests. Errors go one way, from a name or a failed call to an errno, with EIO
// as the fallback. Daemon replies and endpoint texts go the other, into typed values or a refusal,
// so malformed input must show up as an empty result and not as a guessed value.
TEST(Volume, ErrnoNamesAreTheKernelsNumbers) {
  // Two names differ from the constants they map to: ENOTSUP gives EOPNOTSUPP and ENOATTR gives
  // ENODATA. An unknown name such as EWHATEVER still gives an error, EIO, and never 0.
  const std::pair<const char*, int> table[] = {
      {"ENOENT", ENOENT}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EEXIST", EEXIST},
      {"ENOTEMPTY", ENOTEMPTY}, {"EINVAL", EINVAL}, {"EIO", EIO}, {"ENOTSUP", EOPNOTSUPP},
      {"ESTALE", ESTALE}, {"ENOATTR", ENODATA}, {"EPERM", EPERM}, {"EXDEV", EXDEV},
      {"EROFS", EROFS}, {"ENOSPC", ENOSPC}, {"EWHATEVER", EIO}, {"", EIO},
  };
  for (const auto& [name, number] : table) EXPECT_EQ(errno_number(name), number) << name;
}

TEST(Volume, FailedCallsAsErrnos) {
  // A remote error is translated by its code alone; the quoted message plays no part in the
  // result.
  EXPECT_EQ(to_errno(CallError{RemoteError{"ENOENT", "no \"x\""}}), ENOENT);
  EXPECT_EQ(to_errno(CallError{ClientError::closed()}), ENOTCONN);
  EXPECT_EQ(to_errno(CallError{ClientError::connect("refused")}), ENOTCONN);
  // A timeout or a protocol error gives EIO, while a closed or refused connection gives ENOTCONN,
  // so callers can tell the two groups apart.
  EXPECT_EQ(to_errno(CallError{ClientError::timed_out("read")}), EIO);
  EXPECT_EQ(to_errno(CallError{ClientError::protocol("frame too large")}), EIO);
}

TEST(Volume, PortsOfResourcesAndEndpointFiles) {
  // The port is the digits between "vorn-" and the end or the next hyphen, from 1 to 65535.
  // Zero-padding to nine digits is refused even though the value would fit.
  const std::pair<const char*, std::optional<std::uint16_t>> resources[] = {
      {"vorn-11150", 11150}, {"vorn-11150-Vorn", 11150}, {"vorn-1-", 1}, {"vorn-65535", 65535},
      {"vorn-65536", std::nullopt}, {"vorn-0", std::nullopt}, {"vorn-", std::nullopt},
      {"vorn--1", std::nullopt}, {"vorn-12a", std::nullopt}, {"vorn11150", std::nullopt},
      {"smb-11150", std::nullopt}, {"vorn-000011150", std::nullopt},
  };
  for (const auto& [text, port] : resources) EXPECT_EQ(port_of_resource(text), port) << text;

  EXPECT_EQ(port_of_endpoint(R"({"port": 11150, "volume": "Vorn"})"), 11150);
  // With no "port" member, the port comes from the resource name.
  EXPECT_EQ(port_of_endpoint(R"({"resource": "vorn-4242-x"})"), 4242);
  EXPECT_FALSE(port_of_endpoint(R"({"port": 70000})").has_value());
  // A port must be a JSON number; the same digits as a string are refused.
  EXPECT_FALSE(port_of_endpoint(R"({"port": "11150"})").has_value());
  EXPECT_FALSE(port_of_endpoint(R"({"resource": "smb-1"})").has_value());
  EXPECT_FALSE(port_of_endpoint("[11150]").has_value());
  EXPECT_FALSE(port_of_endpoint("not json").has_value());
}

TEST(Volume, ChangesRepliesAsBatches) {
  // Id 7 appears twice with different kinds, and both entries must survive in order. A null member
  // and an absent one both read as nullopt.
  auto b = change_batch_from_json(
      R"({"changes":[{"id":7,"parent":2,"name":"a.txt","kind":"name"},)"
      R"({"id":7,"parent":null,"name":null,"kind":"attributes"},{"id":3,"kind":"everything"}],"cursor":9,"lost":true})");
  // ASSERT ends the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->cursor, 9u);
  EXPECT_TRUE(b->lost);
  const std::vector<WireChange> want = {
      {7, 2, "a.txt", ChangeKind::Name}, {7, std::nullopt, std::nullopt, ChangeKind::Attributes},
      {3, std::nullopt, std::nullopt, ChangeKind::Everything}};
  EXPECT_EQ(b->changes, want);

  // No changes is a valid reply, distinct from a failed parse.
  auto empty = change_batch_from_json(R"({"changes":[],"cursor":0,"lost":false})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->changes.empty());
  // A reply this side cannot follow fails whole, so the follower asks again rather than skip.
  for (const char* bad : {R"({"changes":[]})", R"({"cursor":1})", R"({"changes":[{"id":1,"kind":"moved"}],"cursor":1})",
                          R"({"changes":[{"kind":"name"}],"cursor":1})", "[]"})
    EXPECT_FALSE(change_batch_from_json(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vorn::fskit_module
