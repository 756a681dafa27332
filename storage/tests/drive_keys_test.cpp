/*
 * Exercises the path of a drive's key set from JSON text to a usable keyring. Text is parsed into
 * a DriveKeys value, which can be written back in one fixed form, merged with a set issued by the
 * service, or turned into a keyring for a given context. The tests are mostly tables of cases, and
 * the small key constants and the sealed helper build the values they compare. Two rules recur:
 * key text must not show up in an error, and a merge must not lose or replace a key already held.
 */
#include "vorn/storage/drive_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::storage {
namespace {

// Each is 64 hex digits, which decode to 32 bytes. k2b exists to give version 2 a second text that
// disagrees with k2.
const std::string k1(64, '1');
const std::string k2(64, '2');
const std::string k2b(64, 'b');
const std::string k3(64, '3');

// The keys stay in the order given here, so a case can tell whether an operation keeps that order
// or sorts it.
DriveKeys sealed(std::optional<std::uint32_t> current, std::vector<WireKey> keys) {
  return DriveKeys{true, current, std::move(keys)};
}

TEST(DriveKeys, ReadsAndWritesTheWireForm) {
  struct Case {
    std::string in;
    DriveKeys expect;
    // The written text can differ from the input: a null current and unknown fields are dropped,
    // and fields come out as sealed, current, keys, with version before key. The key list is not
    // sorted, so version 2 stays ahead of version 1.
    std::string out;
  };
  const Case cases[] = {
      {R"({"sealed":false})", DriveKeys{}, R"({"sealed":false})"},
      {R"({"sealed":false,"current":null})", DriveKeys{}, R"({"sealed":false})"},
      {R"({"keys":[{"key":")" + k2 + R"(","version":2},{"version":1,"key":")" + k1 +
           R"(","note":1}],"unknown":{"a":[]},"current":2,"sealed":true})",
       sealed(2, {{2, k2}, {1, k1}}),
       R"({"sealed":true,"current":2,"keys":[{"version":2,"key":")" + k2 + R"("},{"version":1,"key":")" + k1 +
           R"("}]})"},
  };
  for (const auto& c : cases) {
    auto r = read_drive_keys(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.expect);
    EXPECT_EQ(write_drive_keys(*r), c.out);
  }
}

TEST(DriveKeys, RefusalsNeverShowAKey) {
  struct Case {
    std::string in;
    std::string expect;
  };
  // The column is where the parser stood when it gave up. `{"current":1}` has 13 characters, so a
  // missing field is noticed at the closing brace, column 13. Strings are redacted in the message,
  // whatever field they came from, while the out-of-range integer is quoted as it is: 4294967296
  // is one more than a u32 can hold.
  const Case cases[] = {
      {R"({"current":1})", "missing field `sealed` at line 1 column 13"},
      {R"({"sealed":true,"keys":[{"key":"x"}]})", "missing field `version` at line 1 column 34"},
      {R"({"sealed":true,"keys":[{"version":1}]})", "missing field `key` at line 1 column 36"},
      {R"({"sealed":"yes"})", "invalid type: string \"<redacted>\", expected a boolean at line 1 column 15"},
      {R"({"sealed":true,"keys":[{"version":")" + k1 + R"(","key":"x"}]})",
       "invalid type: string \"<redacted>\", expected u32 at line 1 column 100"},
      {R"({"sealed":true,"current":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"sealed":true,"keys":null})", "invalid type: unit value, expected a sequence at line 1 column 26"},
      {R"({"sealed":tru)", "incomplete JSON at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_drive_keys(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.expect) << c.in;
    // This matters for the case that puts k1 in the version field, where a message quoting the
    // offending value would print a key.
    EXPECT_EQ(r.error().text().find(k1), std::string::npos);
  }
  EXPECT_FALSE(read_drive_keys(std::string(drive_keys_max_bytes + 1, ' ')));
}

TEST(DriveKeys, Merge) {
  struct Case {
    const char* name;
    DriveKeys held;
    DriveKeys issued;
    DriveKeys expect;
    // Versions that both sides hold with different text. The text is compared character by
    // character, so 64 times 'a' against 64 times 'A' is a conflict although both decode to the
    // same bytes.
    std::vector<std::uint32_t> conflicts;
  };
  // A sealed answer adds its keys to the held ones and sets the current version: held 1, 2 with
  // issued 3, 2 gives 1, 2, 3 and current 3. A plain answer is ignored whole, so its current 7 and
  // its key for version 7 both vanish.
  const Case cases[] = {
      {"held plain takes the issued set", DriveKeys{}, sealed(3, {{3, k3}}), sealed(3, {{3, k3}}), {}},
      {"a plain answer never turns a sealed drive plain", sealed(1, {{1, k1}}),
       DriveKeys{false, 7, {{7, k3}}}, sealed(1, {{1, k1}}), {}},
      {"versions the service dropped stay, sorted", sealed(2, {{1, k1}, {2, k2}}), sealed(3, {{3, k3}, {2, k2}}),
       sealed(3, {{1, k1}, {2, k2}, {3, k3}}), {}},
      {"this Mac's text wins a disagreement", sealed(2, {{2, k2}}), sealed(2, {{2, k2b}}), sealed(2, {{2, k2}}), {2}},
      {"case counts as a difference", sealed(1, {{1, std::string(64, 'a')}}), sealed(1, {{1, std::string(64, 'A')}}),
       sealed(1, {{1, std::string(64, 'a')}}), {1}},
      {"the issued current wins, even none", sealed(1, {{1, k1}}), sealed(std::nullopt, {}), sealed(std::nullopt, {{1, k1}}),
       {}},
  };
  for (const auto& c : cases) {
    // Copies taken before the call show that merged builds a new value and leaves both of its
    // inputs alone.
    const DriveKeys held_before = c.held, issued_before = c.issued;
    auto m = c.held.merged(c.issued);
    EXPECT_EQ(m.keys, c.expect) << c.name;
    EXPECT_EQ(m.conflicts, c.conflicts) << c.name;
    EXPECT_EQ(c.held, held_before);
    EXPECT_EQ(c.issued, issued_before);
  }
}

// Folds the three outcomes into one string: an error gives its text, success with an empty
// optional means the drive is plain, and success with a value means a keyring was built.
std::string sealing_error(const std::expected<std::optional<model::Keyring>, model::SealError>& r) {
  return r ? (*r ? "keyring" : "plain") : r.error().text();
}

TEST(DriveKeys, Keyring) {
  const std::string ctx = "drive-1";
  // A view into ctx, not a copy, so ctx has to outlive each use of it.
  const auto context = std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size());
  struct Case {
    DriveKeys keys;
    std::string expect;
  };
  // The sealed flag decides first: a plain drive gives no keyring even when it carries keys. A
  // sealed set without a current version is reported as looking for version 0. Upper-case hex
  // digits are accepted.
  const Case cases[] = {
      {DriveKeys{}, "plain"},
      {DriveKeys{false, 1, {{1, k1}}}, "plain"},
      {sealed(2, {{1, k1}, {2, std::string(64, 'F')}}), "keyring"},
      {sealed(std::nullopt, {{1, k1}}), "key version 0 is not among the drive's keys"},
      {sealed(3, {{1, k1}}), "key version 3 is not among the drive's keys"},
  };
  for (const auto& c : cases) EXPECT_EQ(sealing_error(c.keys.keyring(context)), c.expect) << write_drive_keys(c.keys);

  auto short_key = sealed(1, {{1, std::string(63, '1')}}).keyring(context);
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(std::holds_alternative<model::SealError::KeyLength>(short_key.error().v));
  // The length is reported in bytes: 63 digits make 31 whole bytes, the odd digit being left out.
  EXPECT_EQ(std::get<model::SealError::KeyLength>(short_key.error().v).found, 31u);
  auto not_hex = sealed(1, {{1, std::string(63, '1') + "g"}}).keyring(context);
  ASSERT_FALSE(not_hex);
  EXPECT_TRUE(std::holds_alternative<model::SealError::NotHex>(not_hex.error().v));

  // The keyring seals with the current version and opens the others.
  auto ring = sealed(2, {{1, k1}, {2, k2}}).keyring(context);
  // Both layers are checked, since a successful result may still hold no keyring and the lines
  // below dereference it twice.
  ASSERT_TRUE(ring && *ring);
  EXPECT_EQ((*ring)->sealer()->version(), 2u);
  EXPECT_NE((*ring)->opener(1), nullptr);
}

TEST(WireKey, CopiesAndMovesKeepTheirOwnText) {
  WireKey a{1, k1};
  WireKey b = a;
  WireKey c = std::move(a);
  EXPECT_EQ(b.key, k1);
  EXPECT_EQ(c.key, k1);
  // Reading a after the move is deliberate. The standard leaves a moved-from string with an
  // unspecified value, so emptiness is a promise WireKey itself has to keep.
  EXPECT_TRUE(a.key.empty());  // the moved-from key holds nothing any more
  // Both assignments write over a key that already holds text, which the constructions above do
  // not cover.
  b = c;
  c = std::move(b);
  EXPECT_EQ(c.key, k1);
}

}  // namespace
}  // namespace vorn::storage
