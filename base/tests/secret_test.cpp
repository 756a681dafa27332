/*
 * Pins down how a secret-holding wrapper treats its value. Compile-time checks reject a stream
 * operator and an implicit conversion to string, so either would fail the build. The tests then
 * follow a value through printing, moving, copying, wiping, destruction and comparison, reading it
 * back through expose() to see what each step left.
 */
#include "vorn/base/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::base {
namespace {

using Key = std::array<std::uint8_t, 16>;

// Fills the key with consecutive bytes, so key_of(7) is 7, 8, ... 22. The starts used here leave
// no byte zero, so a wiped key differs from its old value at every position.
constexpr Key key_of(std::uint8_t first) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

template <class S>
concept streamable = requires(std::ostream& os, const S& s) { os << s; };

static_assert(!streamable<Secret<std::string>>, "a secret has no stream form");
static_assert(!streamable<Secret<Key>>, "a secret has no stream form");
static_assert(!std::is_convertible_v<Secret<std::string>, std::string>, "a secret is no string");

TEST(Secret, EveryPrintableFormIsRedacted) {
  const Secret<std::string> s = std::string("hunter2 and more than fifteen bytes");
  EXPECT_EQ(s.debug(), "<redacted>");
  EXPECT_EQ(testing::PrintToString(s), "<redacted>");
  EXPECT_EQ(testing::PrintToString(Secret<Key>(key_of(1))), "<redacted>");
  EXPECT_EQ(s.expose(), "hunter2 and more than fifteen bytes");
}

TEST(Secret, MovingLeavesNothingBehind) {
  Key plain = key_of(7);
  // Moving a std::array only copies its bytes, so the source reads as zero only if the constructor
  // clears it.
  Secret<Key> a(std::move(plain));
  EXPECT_EQ(plain, Key{}) << "a key moved in is wiped at its source";
  EXPECT_EQ(a.expose(), key_of(7));

  Secret<Key> b(std::move(a));
  EXPECT_EQ(a.expose(), Key{});
  EXPECT_EQ(b.expose(), key_of(7));

  Secret<std::string> short_text = std::string("sso");  // held inside the string itself
  Secret<std::string> moved(std::move(short_text));
  EXPECT_TRUE(short_text.expose().empty());
  EXPECT_EQ(moved.expose(), "sso");

  Secret<std::string> assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.expose().empty());
  EXPECT_EQ(assigned.expose(), "sso");
}

TEST(Secret, CopiesAreIndependent) {
  Secret<std::optional<std::string>> a = std::optional<std::string>("token");
  Secret<std::optional<std::string>> b = a;
  // Wiping an optional must leave it disengaged, not holding an emptied string, and must not reach
  // the copy in b.
  a.wipe();
  EXPECT_EQ(a.expose(), std::nullopt);
  EXPECT_EQ(b.expose(), std::optional<std::string>("token"));
}

TEST(Secret, WipeEmptiesEveryKind) {
  Secret<Key> k(key_of(1));
  k.wipe();
  EXPECT_EQ(k.expose(), Key{});

  Secret<std::vector<std::uint8_t>> v(std::vector<std::uint8_t>{1, 2, 3});
  v.expose().reserve(64);
  v.wipe();
  EXPECT_TRUE(v.expose().empty());

  Secret<std::string> s("text");
  s.wipe();
  EXPECT_TRUE(s.expose().empty());
}

// The destructor's stores must survive although the object is dead right after them, which is
// exactly where a plain memset may be dropped.
TEST(Secret, DroppedKeyLeavesZeroedStorage) {
  // The buffer outlives the object built in it, so its bytes can still be read after the explicit
  // destructor call. All of them must be zero, not just the first.
  alignas(Secret<Key>) unsigned char storage[sizeof(Secret<Key>)];
  auto* s = new (storage) Secret<Key>(key_of(9));
  EXPECT_EQ(s->expose(), key_of(9));
  s->~Secret<Key>();
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST(Secret, EqualityComparesTheValues) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "same" and "sane" differ in one byte at equal length, while "short" is a prefix of "shorter",
  // so length has to count too.
  for (const auto& c : {Case{"same", "same", true}, Case{"same", "sane", false}, Case{"short", "shorter", false},
                        Case{"", "", true}}) {
    const Secret<std::string> a(c.a), b(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(a == c.b, c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(Secret<Key>(key_of(3)) == key_of(3));
  EXPECT_FALSE(Secret<Key>(key_of(3)) == key_of(4));
  EXPECT_TRUE(Secret<std::optional<std::string>>() == std::optional<std::string>());
  EXPECT_FALSE(Secret<std::optional<std::string>>() == std::optional<std::string>(""));
}

}  // namespace
}  // namespace vorn::base
