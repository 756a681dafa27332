// Storage errors: texts, the status found in a client's message, transit damage and permanence.
#include "vorn/storage/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::storage {
namespace {

// The same text gives the same key, so tests can build the expected path on their own.
model::ShardKey key_of(std::string_view s) {
  return model::ShardKey::for_stored_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The message is the only carrier of a status here; the error has to find it in the text.
StorageError generic(std::string message) {
  return StorageError::backend(ClientError::generic("S3", std::move(message)));
}

// The message "refused" holds no status, so whatever status or permanence a test sees comes from
// the kind alone.
StorageError of_kind(ClientError::Kind k) {
  return StorageError::backend(ClientError{k, "S3", "blocks/x", "refused"});
}

TEST(StorageError, Texts) {
  const auto k = key_of("abc");
  EXPECT_EQ(StorageError::not_found(k).text(), "no object at " + k.path());
  EXPECT_EQ(StorageError::corrupt(k).text(), "bytes for " + k.path() + " do not match its content address");
  EXPECT_EQ(StorageError::config("the credentials service returned no bucket for this drive").text(),
            "the credentials service returned no bucket for this drive");
  const auto b = generic("status code: 500 Internal Server Error");
  // The texts nest: the storage error puts "object store: " before the client error's text, which
  // itself puts "S3 error: " before the message.
  EXPECT_EQ(b.text(), "object store: " + b.cause()->text());
  EXPECT_EQ(b.cause()->text(), "S3 error: status code: 500 Internal Server Error");
  // Only a backend error in these cases has a client error behind it; for a missing object the
  // pointer is null, so callers must check it before use.
  EXPECT_EQ(StorageError::not_found(k).cause(), nullptr);
}

struct StatusCase {
  std::string message;
  std::optional<std::uint16_t> status;
  bool damaged;
  bool permanent;
};

// A status from 400 to 499 makes a failure permanent, except 408 and 429. Signs of transit damage
// override that: a 400 with BadDigest can be retried, a 400 with InvalidArgument cannot. Without a
// status a generic failure is not permanent.
TEST(StorageError, StatusDamageAndPermanenceOfGenericFailures) {
  // The status is the first three bytes after the first marker, read as a number. So "+40 odd"
  // gives 40, "40" is too short, and "4 0" is no number. The two-byte character followed by 1 also
  // fills three bytes but does not parse; its literal is split because a hex escape would
  // otherwise swallow the 1 as another digit.
  const std::vector<StatusCase> cases = {
      {"PUT: status code: 404 Not Found", 404, false, true},
      {"status code: 408 Request Timeout", 408, false, false},
      {"status code: 429 Too Many Requests", 429, false, false},
      {"status code: 503 Slow Down", 503, false, false},
      {"status code: 500", 500, false, false},
      {"status code: 400 Bad Request: XAmzContentSHA256Mismatch", 400, true, false},
      {"status code: 400 Bad Request: BadDigest: The Content-MD5 you specified did not match", 400, true, false},
      {"status code: 400 Bad Request: InvalidArgument", 400, false, true},
      {"BadDigest without a status", std::nullopt, true, false},
      {"connection refused", std::nullopt, false, false},
      {"", std::nullopt, false, false},
      // The piece after the first marker runs only to the next one: one character is too short.
      {"status code: 4status code: 404", std::nullopt, false, false},
      {"status code: abc", std::nullopt, false, false},
      {"status code: 40", std::nullopt, false, false},
      {"status code: +40 odd", 40, false, false},
      {"status code: 4 0", std::nullopt, false, false},
      {"status code: \xc3\xa9" "1", std::nullopt, false, false},
      {"first status code: 401 then status code: 500", 401, false, true},
      {"status code: 599", 599, false, false},
      {"status code: 399", 399, false, false},
  };
  for (const auto& c : cases) {
    // Names the message in a failure report, since all cases share the same three checks.
    SCOPED_TRACE(c.message);
    const auto e = generic(c.message);
    EXPECT_EQ(e.http_status(), c.status);
    EXPECT_EQ(e.damaged_in_transit(), c.damaged);
    EXPECT_EQ(e.is_permanent(), c.permanent);
  }
}

// Two kinds stand for a status themselves: PermissionDenied for 403 and Unauthenticated for 401.
// InvalidPath, NotSupported and NotImplemented are permanent without having one. The remaining
// kinds listed here, NotFound among them, are not permanent.
TEST(StorageError, KindsOfTheClient) {
  using K = ClientError::Kind;
  struct KindCase {
    K kind;
    std::optional<std::uint16_t> status;
    bool permanent;
  };
  const std::vector<KindCase> cases = {
      {K::PermissionDenied, 403, true}, {K::Unauthenticated, 401, true},
      {K::NotFound, std::nullopt, false}, {K::InvalidPath, std::nullopt, true},
      {K::NotSupported, std::nullopt, true}, {K::NotImplemented, std::nullopt, true},
      {K::TaskFailure, std::nullopt, false}, {K::AlreadyExists, std::nullopt, false},
      {K::Precondition, std::nullopt, false}, {K::NotModified, std::nullopt, false},
      {K::UnknownConfigurationKey, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.kind)));
    const auto e = of_kind(c.kind);
    EXPECT_EQ(e.http_status(), c.status);
    EXPECT_EQ(e.is_permanent(), c.permanent);
    EXPECT_FALSE(e.damaged_in_transit());
  }
  // Only the generic kind reads a status out of its message.
  const auto denied = StorageError::backend(ClientError{K::NotFound, "S3", "", "status code: 500"});
  EXPECT_EQ(denied.http_status(), std::nullopt);
}

TEST(StorageError, VariantsWithoutACause) {
  const auto k = key_of("x");
  EXPECT_TRUE(StorageError::corrupt(k).is_permanent());
  // A missing object is not permanent, here or as the client's NotFound kind, although a generic
  // message with status 404 is. Code that retries gets a different answer depending on how the
  // absence was reported.
  EXPECT_FALSE(StorageError::not_found(k).is_permanent());
  // A config text is not searched: neither "status code: 403" nor "BadDigest" in it has any
  // effect, unlike the same words in a generic client message.
  EXPECT_FALSE(StorageError::config("status code: 403").is_permanent());
  EXPECT_EQ(StorageError::config("status code: 403").http_status(), std::nullopt);
  EXPECT_FALSE(StorageError::config("BadDigest").damaged_in_transit());
  EXPECT_EQ(StorageError::not_found(k).http_status(), std::nullopt);
  EXPECT_EQ(StorageError::not_found(k), StorageError::not_found(k));
  // Equality covers the variant as well as the key, so two errors about the same object can
  // differ.
  EXPECT_NE(StorageError::not_found(k), StorageError::corrupt(k));
}

}  // namespace
}  // namespace vorn::storage
