/*
 * Checks a token whose copies share one replaceable text, a key that wraps a UUID, and the encoded
 * names of a write state. Token tests write through one handle and read through another, also
 * while several threads read. The codec tests compare exact CBOR and JSON output, read it back,
 * and pin the error texts. CBOR is read both straight and buffered, as inside a record, because
 * the buffered reader accepts more forms.
 */
#include "vorn/model/token.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

namespace vorn::model {
namespace {

using codec::from_cbor;
using codec::from_cbor_buffered;
using codec::from_json;
using codec::to_cbor;
using codec::to_json;

std::vector<std::uint8_t> hex(std::string_view h) { return codec::testing::unhex(h); }

// The token is a secret: nothing may print it by accident.
template <class T>
concept Streamable = requires(std::ostream& o, const T& t) { o << t; };
// Checked by the compiler, so a stream operator added later stops the build. An implicit
// conversion to bool or const char* would do so too.
static_assert(!Streamable<DeviceToken>);

TEST(DeviceToken, CopiesShareOneReplaceableText) {
  const DeviceToken a = DeviceToken::from(" tok\n");
  EXPECT_EQ(a.get(), " tok\n");  // kept unchanged, not trimmed
  const DeviceToken b = a;
  // `set` works on a const token because it changes the shared text, not the handle. Const
  // therefore does not protect a token from being changed.
  b.set("second");
  EXPECT_EQ(a.get(), "second");
  a.set("");
  EXPECT_EQ(b.get(), "");
  const std::string owned = "third";
  b.set(owned);
  EXPECT_EQ(a.get(), "third");
  // Setting from a named string copies it, and the caller's string stays as it was.
  EXPECT_EQ(owned, "third");
  // A borrowed view of someone else's text will do as well.
  const std::string line = "fourth\nrest of the line";
  // The view covers "fourth" and has no terminator after it, so its length must be honoured or the
  // rest of the line would come along.
  a.set(std::string_view(line).substr(0, 6));
  EXPECT_EQ(b.get(), "fourth");
  std::string moved = "fifth, long enough to live outside the string itself";
  b.set(std::move(moved));
  EXPECT_EQ(a.get(), "fifth, long enough to live outside the string itself");
}

TEST(DeviceToken, TokensMadeApartShareNothing) {
  const DeviceToken a = DeviceToken::from("same");
  const DeviceToken b = DeviceToken::from("same");
  a.set("changed");
  // Sharing comes from copying a token, not from equal text.
  EXPECT_EQ(b.get(), "same");
}

TEST(DeviceToken, OutlivesTheTokenItWasCopiedFrom) {
  // An optional lets the test destroy the first token while its copy lives on.
  std::optional<DeviceToken> first = DeviceToken::from("kept");
  const DeviceToken copy = *first;
  first.reset();
  EXPECT_EQ(copy.get(), "kept");
}

TEST(DeviceToken, ReadersSeeTheOldTextOrTheNewNeverAMix) {
  const std::string old_text(4096, 'o');
  // Both letter and length differ from the old text, so a mix of letters or a wrong length matches
  // neither.
  const std::string new_text(8192, 'n');
  const DeviceToken token = DeviceToken::from(old_text);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Takes its own copy of the text, so a later `set` cannot change it between the two
        // comparisons.
        const std::string t = token.get();
        if (t != old_text && t != new_text) torn.fetch_add(1);
      }
    });
  // Even rounds set the new text and odd rounds the old one, so each round from the first on
  // changes the text.
  for (int i = 0; i < 2000; ++i) token.set(i % 2 ? old_text : new_text);
  // Must come before the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(TxnKey, FreshKeysAreRandomVersionFourAndDiffer) {
  const TxnKey a = TxnKey::make();
  const TxnKey b = TxnKey::make();
  EXPECT_NE(a, b);
  for (const TxnKey& k : {a, b}) {
    // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 are binary 10
    // for the standard variant. For example, 0x4a >> 4 is 4 and 0xa7 >> 6 is 2.
    EXPECT_EQ(k.id.bytes[6] >> 4, 4);
    EXPECT_EQ(k.id.bytes[8] >> 6, 2);
  }
}

TEST(TxnKey, EncodedLikeAnIdentifier) {
  // Byte 6 is 0x67 here, so reading does not insist on version 4.
  const TxnKey k{*codec::Uuid::parse("0123abcd-ef45-6789-abcd-ef0123456789")};
  // 0x50 starts a byte string of 16. The 0x4f further down announces 15, one too few.
  EXPECT_EQ(to_cbor(k), hex("50 0123abcdef456789abcdef0123456789"));
  EXPECT_EQ(to_json(k), "\"0123abcd-ef45-6789-abcd-ef0123456789\"");
  EXPECT_EQ(from_cbor<TxnKey>(to_cbor(k)), k);
  EXPECT_EQ(from_json<TxnKey>(to_json(k)), k);
  auto short_key = from_cbor<TxnKey>(hex("4f 0123abcdef456789abcdef01234567"));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text(), "UUID parsing failed: invalid length: expected 16 bytes, found 15");
}

TEST(WriteStateCodec, NamesRoundTripInBothEncodings) {
  struct Case {
    WriteState state;
    std::string_view name;
    std::string_view cbor;
  } cases[] = {
      {WriteState::RecordDurable, "record-durable", "6e 7265636f72642d6475726162 6c65"},
      {WriteState::ContentDurable, "content-durable", "6f 636f6e74656e742d64757261626c65"},
      {WriteState::ContentFailed, "content-failed", "6e 636f6e74656e742d6661696c6564"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(c.state), c.name);
    EXPECT_EQ(to_cbor(c.state), hex(c.cbor)) << c.name;
    EXPECT_EQ(to_json(c.state), "\"" + std::string(c.name) + "\"");
    EXPECT_EQ(from_cbor<WriteState>(hex(c.cbor)), c.state) << c.name;
    EXPECT_EQ(from_cbor_buffered<WriteState>(hex(c.cbor)), c.state) << c.name;
    EXPECT_EQ(from_json<WriteState>(to_json(c.state)), c.state) << c.name;
  }
}

TEST(WriteStateCodec, OnlyExactNamesAndInsideRecordsTheOneEntryMap) {
  constexpr std::string_view all = "expected one of `record-durable`, `content-durable`, `content-failed`";
  // On success this gives the name of the state that was read, so the tests show which one it was
  // and not just that reading worked.
  auto err = [](const codec::Result<WriteState>& r) { return r ? std::string(name_of(*r)) : r.error().text(); };
  // Column 16 is the end of the JSON text: 14 letters and two quotes.
  EXPECT_EQ(err(from_json<WriteState>(R"("Record-Durable")")),
            "unknown variant `Record-Durable`, " + std::string(all) + " at line 1 column 16");
  EXPECT_EQ(err(from_json<WriteState>(R"("record_durable")")),
            "unknown variant `record_durable`, " + std::string(all) + " at line 1 column 16");
  // tags in front are skipped when read straight from CBOR
  EXPECT_EQ(err(from_cbor<WriteState>(hex("c1 6e 636f6e74656e742d6661696c6564"))), "content-failed");
  // {"content-durable": {}} by name, by bytes and by position, inside a record only
  EXPECT_EQ(err(from_cbor_buffered<WriteState>(hex("a1 6f 636f6e74656e742d64757261626c65 a0"))), "content-durable");
  EXPECT_EQ(err(from_cbor_buffered<WriteState>(hex("a1 4f 636f6e74656e742d64757261626c65 a0"))), "content-durable");
  // Positions count from 0, so 2 is the third name, content-failed, and 3 is the first one out of
  // range.
  EXPECT_EQ(err(from_cbor_buffered<WriteState>(hex("a1 02 a0"))), "content-failed");
  EXPECT_EQ(err(from_cbor_buffered<WriteState>(hex("a1 03 a0"))), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(err(from_cbor<WriteState>(hex("a1 02 a0"))), "invalid type: map, expected enum");
  // the same map inside a record read from JSON, its value null
  codec::Tape tape;
  ASSERT_TRUE(codec::parse_json(R"({"record-durable":null})", tape));
  // Calls the codec directly, so that the context can combine JSON with being inside a record.
  EXPECT_EQ(err(codec::Codec<WriteState>::read(tape.root(), codec::Ctx{codec::Format::Json, true})), "record-durable");
  // A position counts only as the key of the one-entry map. A bare integer is refused.
  EXPECT_EQ(err(from_cbor<WriteState>(hex("00"))), "invalid type: integer `0`, expected enum");
}

}  // namespace
}  // namespace vorn::model
