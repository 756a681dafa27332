// Drive keys, ciphers and keyrings, the sealed-chunk format, and the encoded sealing record.
#include "vorn/model/seal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorn::model {
namespace {

// Spaces may stand only between pairs, as the loop takes two characters at a time. "56 46" gives
// 0x56, then skips the space, then gives 0x46. Text that is not hex makes std::stoi throw, which
// fails the test.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string hex_of(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

constexpr std::string_view key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view drive_id = "5d1f0a3e-8c2b-4e7a-9f10-2b3c4d5e6f70";

// Dereferences the result without a check, so `h` must be 64 valid hex digits. Tests of bad key
// text call DriveKey::from_hex themselves.
DriveKey key(std::uint32_t version, std::string_view h = key_hex) { return *DriveKey::from_hex(version, h); }

// Builds a new cipher on each call. Two calls with equal arguments share no object, so equal
// output from them can come only from the key, the context and the version.
std::unique_ptr<DriveCipher> cipher(std::uint32_t version, std::string_view context = drive_id,
                                    std::string_view h = key_hex) {
  return std::make_unique<DriveCipher>(key(version, h), bytes(context));
}

// ---- The frozen format ----------------------------------------------------------------------------

// These sealed forms were computed apart from this code (HKDF, HMAC and AES-GCM of a general
// library, over the labels of the format). They must never change: every build opens every other
// build's chunks, and equal chunks must keep sharing one stored object.
TEST(SealFormat, KnownAnswers) {
  struct Case {
    std::string_view context;
    std::string_view plain;
    std::string_view sealed;
  };
  // Each sealed form reads as 12 header bytes (magic, format word, key version), a 32-byte
  // synthetic tag, the ciphertext, and a 16-byte GCM tag. For "abc" that is 12 + 32 + 3 + 16 = 63
  // bytes.
  std::vector<Case> cases = {
      {drive_id, "",
       "56464531 01000000 00000007 80484de93aed10e3ef2b5a023225ca6196f2c4379ea0d34dba1aa6b7caed19fe"
       " c6991bf2042838affb106a2f15b7ee82"},
      {drive_id, "vorn seals this chunk",
       "56464531 01000000 00000007 535cb4750414af7108dc28f2d38e9177532f8d394f2de700c6f622e854eef4dc"
       " 73580f8a2e40e55d01f78005578e021acedc4116b7 1997d9ffcc13ba2150f15873ea128e20"},
      {"", "abc",
       "56464531 01000000 00000007 ff999260b9f1d2e36ae7932378c62d45fe6193e5a85c015352b5d35d657b4d08"
       " fc709d c4d02821a07cff52edbc66212d473af8"},
  };
  // Contexts of any length derive alike, however OpenSSL is asked for them.
  const std::string long_context(1010, 'x');
  const std::string longer_context(40000, 'x');
  // Case holds views, not copies, so the long contexts have to be named strings that live until
  // the loop below is done. A temporary passed here would leave the view dangling.
  cases.push_back({long_context, "abc",
                   "56464531 01000000 00000007 579a827243916605901c3ad844079ee3ade40d11683767fde8c3695e94879de9"
                   " f2750e 467badadf420f0ecedcb847b7fd8b91d"});
  cases.push_back({longer_context, "abc",
                   "56464531 01000000 00000007 8c0009702512e2aea7f246389c70ffcdd9939c669786552e6e41e94bc551e57b"
                   " 383a28 221a97a7c53ac25a34efccbb2c07599b"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // Version 7 must match the third word of each sealed form, 00000007.
    auto ci = cipher(7, c.context);
    const Bytes sealed = ci->seal(bytes(c.plain));
    // The expected text goes through hex and back to drop its spaces. Comparing strings rather
    // than bytes makes a mismatch readable in the test output.
    EXPECT_EQ(hex_of(sealed), hex_of(hex(c.sealed)));
    // Opens the recorded bytes, not the ones just sealed, so a matching mistake in seal and open
    // cannot cancel out here.
    auto opened = ci->open(hex(c.sealed));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, bytes(c.plain));
  }
}

TEST(SealFormat, HeaderAndLength) {
  // Four different bytes in the version show the byte order: big-endian puts 01 first and 04 last
  // in the header.
  auto ci = cipher(0x01020304);
  // The sizes sit on and beside the 16-byte AES block and 64 KiB, and include the empty chunk.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 65536u, 65537u, 200001u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // The pattern runs through all 256 byte values before it repeats, since 31 is odd. At i = 8 it
    // gives 255 and at i = 9 it wraps to 30. Blocks that were swapped or repeated within that span
    // would therefore show up.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes sealed = ci->seal(plain);
    // An ASSERT, because the next line takes the first 12 bytes and must not run on a shorter
    // result.
    ASSERT_EQ(sealed.size(), n + sealed_overhead_bytes);
    EXPECT_EQ(hex_of(std::span(sealed).first(12)), "564645310100000001020304");
    auto opened = ci->open(sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SealFormat, SealIntoReplacesWhatTheBufferHeld) {
  auto ci = cipher(1);
  const Bytes plain = bytes("some plain bytes");
  Bytes out = bytes("left over from before, and longer than the result will be by a good deal");
  ci->seal_into(plain, out);
  // Vector equality compares lengths as well, so a result appended to the old content would fail
  // here.
  EXPECT_EQ(out, ci->seal(plain));
}

TEST(SealFormat, SealInPlace) {
  auto ci = cipher(1);
  // Sizes around the slices (a power of two, some KiB) that sealing moves and encrypts bytes in.
  for (std::size_t n : {0u, 1u, 43u, 44u, 45u, 1000u, 32768u, 32768u + 44u, 65535u, 65536u, 65536u + 43u,
                        65536u + 44u, 65536u + 45u, 131072u + 1u, 3u * 65536u - 1u, 500000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i);
    // The form sealed into a separate buffer is the reference for both in-place runs below.
    // KnownAnswers ties that form to fixed bytes.
    const Bytes want = ci->seal(plain);

    Bytes roomy = plain;
    // Room for the 60 extra bytes has to be there before the call. The address is taken after this
    // line, because reserve may itself move the buffer.
    roomy.reserve(n + sealed_overhead_bytes);
    const std::uint8_t* at = roomy.data();
    ci->seal_in_place(roomy);
    // In place, the ciphertext ends up 44 bytes further on than the plain bytes it came from,
    // behind the header and the synthetic tag. Bytes overwritten before they were read would make
    // this differ from the reference, which is why sizes near 44 and near slice ends are tried.
    EXPECT_EQ(roomy, want);
    EXPECT_EQ(roomy.data(), at);  // no new buffer

    Bytes tight = plain;
    // Without spare capacity the call has to get a new buffer, which is the other path through
    // seal_in_place.
    tight.shrink_to_fit();
    ci->seal_in_place(tight);
    EXPECT_EQ(tight, want);
    // The buffer must grow to the exact size, not by the usual vector growth factor. For n = 1000
    // the capacity has to be 1060.
    EXPECT_EQ(tight.capacity(), n + sealed_overhead_bytes);
  }
}

TEST(SealFormat, Deterministic) {
  const Bytes plain = bytes("equal chunks share one stored object");
  const Bytes sealed = cipher(1)->seal(plain);
  EXPECT_EQ(cipher(1)->seal(plain), sealed);  // another cipher of the same key and context
  auto ci = cipher(1);
  EXPECT_EQ(ci->seal(plain), ci->seal(plain));
  // From here, one input changes at a time: the context twice, then the key. Each change must give
  // other bytes, so equal chunks of different drives do not share a stored object.
  EXPECT_NE(cipher(1, "another-drive")->seal(plain), sealed);
  EXPECT_NE(cipher(1, "")->seal(plain), sealed);
  EXPECT_NE(cipher(1, drive_id, std::string(63, '0') + "1")->seal(plain), sealed);
  // The key version enters only the header, which the GCM tag authenticates: the synthetic tag
  // and the ciphertext stay.
  const Bytes v2 = cipher(2)->seal(plain);
  // Guards the iterator ranges below, which would run out of bounds on sealed forms of different
  // length.
  ASSERT_EQ(v2.size(), sealed.size());
  EXPECT_EQ(v2[11], 2);
  // For this 36-byte plain text the sealed form has 96 bytes. The range compared is bytes 12 to
  // 79: 32 of synthetic tag and 36 of ciphertext.
  EXPECT_TRUE(std::equal(v2.begin() + 12, v2.end() - 16, sealed.begin() + 12));
  // Since the last 16 bytes differ, the same chunk sealed under a new version is a different
  // stored object, even when the key bytes are the same.
  EXPECT_FALSE(std::equal(v2.end() - 16, v2.end(), sealed.end() - 16));
}

// ---- Opening --------------------------------------------------------------------------------------

std::string open_error(const DriveCipher& c, const Bytes& sealed) {
  // Turns success into "ok" so that one string comparison covers both outcomes, and a failed test
  // prints which error came instead.
  auto r = c.open(sealed);
  return r ? std::string("ok") : r.error().debug();
}

TEST(Open, RefusesWhatIsNotSealed) {
  auto ci = cipher(3);
  const Bytes sealed = ci->seal(bytes("x"));
  // Returns a changed copy and leaves `sealed` intact, so each case below differs from a valid
  // chunk in exactly one byte.
  auto changed = [&](std::size_t at, std::uint8_t to) {
    Bytes b = sealed;
    b[at] = to;
    return b;
  };
  // The shortest sealed form is that of an empty chunk, 12 + 32 + 16 = 60 bytes, so 59 is one too
  // few.
  EXPECT_EQ(open_error(*ci, Bytes(59, 0)), "NotSealed");
  // This prefix has a valid header, unlike the zeros above, so only its length can be the reason
  // for the refusal.
  EXPECT_EQ(open_error(*ci, Bytes(std::span(sealed).first(59).begin(), std::span(sealed).first(59).end())),
            "NotSealed");
  EXPECT_EQ(open_error(*ci, {}), "NotSealed");
  EXPECT_EQ(open_error(*ci, changed(0, 'v')), "NotSealed");
  EXPECT_EQ(open_error(*ci, changed(3, '2')), "NotSealed");
  // Byte 4 must be 1 and bytes 5 to 7 must be 0. A change there is reported as not sealed, not as
  // a chunk that fails to authenticate.
  EXPECT_EQ(open_error(*ci, changed(4, 2)), "NotSealed");
  EXPECT_EQ(open_error(*ci, changed(5, 1)), "NotSealed");
  EXPECT_EQ(open_error(*ci, changed(6, 1)), "NotSealed");
  EXPECT_EQ(open_error(*ci, changed(7, 1)), "NotSealed");
  EXPECT_EQ(ci->open(Bytes(59, 0)).error().text(), "not a sealed chunk");
}

TEST(Open, WrongVersionComesBeforeTheContent) {
  Bytes sealed = cipher(3)->seal(bytes("sealed under version 3"));
  // Flips every bit from the synthetic tag to the end. If open authenticated before it compared
  // versions, the error would be Unopened and the caller would not learn which key version to look
  // for.
  for (std::size_t i = 12; i < sealed.size(); ++i) sealed[i] ^= 0xff;  // damage does not matter yet
  auto r = cipher(4)->open(sealed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sealed with key version 3, opened with 4");
  EXPECT_EQ(r.error().debug(), "WrongVersion { found: 3, expected: 4 }");
  // The version is read big-endian from bytes 8 to 11.
  Bytes high = cipher(3)->seal({});
  // The version becomes 0x80000003, which is 2147483651 as an unsigned number. A signed reading
  // would print a negative one.
  high[8] = 0x80;
  EXPECT_EQ(open_error(*cipher(3), high), "WrongVersion { found: 2147483651, expected: 3 }");
}

TEST(Open, AnyChangedByteFromTheTagOnDoesNotOpen) {
  auto ci = cipher(9);
  const Bytes sealed = ci->seal(bytes("every byte from offset 12 on is authenticated"));
  // The loop covers all three parts after the header: synthetic tag, ciphertext and GCM tag. The
  // error is the same for each, so it does not tell which part was damaged.
  for (std::size_t at = 12; at < sealed.size(); ++at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    auto r = ci->open(b);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().text(), "the chunk does not open with this drive's key");
  }
  // Truncated or lengthened forms do not open either.
  Bytes shorter(sealed.begin(), sealed.end() - 1);
  // With one byte gone, 104 remain, well above the minimum of 60. The length check passes and
  // authentication is what fails, hence Unopened and not NotSealed.
  EXPECT_EQ(open_error(*ci, shorter), "Unopened");
  Bytes longer = sealed;
  longer.push_back(0);
  EXPECT_EQ(open_error(*ci, longer), "Unopened");
}

TEST(Open, OtherKeyOrContextWithTheSameVersionDoesNotOpen) {
  // The version is 5 throughout, so the header check passes and the wrong key or context is
  // noticed only by authentication. The last line is the control: a fresh cipher with equal inputs
  // does open it.
  const Bytes sealed = cipher(5)->seal(bytes("drive one"));
  EXPECT_EQ(open_error(*cipher(5, "another-drive"), sealed), "Unopened");
  EXPECT_EQ(open_error(*cipher(5, drive_id, std::string(64, 'f')), sealed), "Unopened");
  EXPECT_EQ(open_error(*cipher(5), sealed), "ok");
}

TEST(Open, CiphersAreSharedAcrossThreads) {
  auto ring = Keyring::make(bytes(drive_id), std::vector<DriveKey>{key(1)}, 1);
  ASSERT_TRUE(ring.has_value());
  SharedCipher shared = ring->sealer();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized after. Each thread writes only its own
  // element, so the counts need no lock.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Lengths run from 0 (t = 0, i = 0) to 7049 (t = 7, i = 49), and the fill byte is the
        // thread's number, so bytes mixed in from another thread's call would be noticed.
        Bytes plain(static_cast<std::size_t>(t * 1000 + i), static_cast<std::uint8_t>(t));
        auto opened = shared->open(shared->seal(plain));
        if (opened && *opened == plain) ++good[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 50);
}

// ---- Drive keys -----------------------------------------------------------------------------------

TEST(DriveKey, FromHex) {
  struct Case {
    std::string text;
    std::string debug;  // "ok" when it parses
  };
  const std::string good(key_hex);
  // The length is judged before the digits and counted in chars, so the row ending in a two-byte
  // UTF-8 letter has 62 + 2 = 64 and gets as far as NotHex. The error reports whole bytes: 63
  // digits give 31, and 65 give 32 yet are still refused.
  const std::vector<Case> cases = {
      {good, "ok"},
      {good.substr(0, 63), "KeyLength(31)"},
      {good + "00", "KeyLength(33)"},
      {good + "0", "KeyLength(32)"},  // 65 characters: half of it, rounded down
      {"", "KeyLength(0)"},
      {good.substr(0, 10) + "z" + good.substr(11), "NotHex"},
      {" " + good.substr(1), "NotHex"},
      {good.substr(0, 62) + "\xc3\xa9", "NotHex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DriveKey::from_hex(12, c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().debug(), c.debug);
    if (r) {
      EXPECT_EQ(r->version(), 12u);
      EXPECT_EQ(r->key()[0], 0x00);
      EXPECT_EQ(r->key()[31], 0x1f);
    }
  }
  EXPECT_EQ(DriveKey::from_hex(1, good.substr(0, 63)).error().text(), "a drive key is 32 bytes, not 31");
  EXPECT_EQ(DriveKey::from_hex(1, std::string(63, 'a') + "z").error().text(),
            "a drive key's hex holds a character that is not a hex digit");

  // Upper and lower case digits must give the same key bytes.
  const std::string mixed = "AbCdEf0123456789abcdefABCDEF0123456789ABCDEFabcdef0123456789aBcD";
  std::string lower = mixed;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto a = DriveKey::from_hex(1, mixed);
  auto b = DriveKey::from_hex(1, lower);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->key().begin(), a->key().end(), b->key().begin()));
}

// ---- Errors ---------------------------------------------------------------------------------------

TEST(SealError, TextsAndDebugForms) {
  struct Case {
    SealError e;
    std::string_view text;
    std::string_view debug;
  };
  // WrongVersion takes the version found first and the one expected second. The numbers differ, so
  // a swap would show in both texts.
  const std::vector<Case> cases = {
      {{SealError::KeyLength{31}}, "a drive key is 32 bytes, not 31", "KeyLength(31)"},
      {{SealError::NotHex{}}, "a drive key's hex holds a character that is not a hex digit", "NotHex"},
      {{SealError::NotSealed{}}, "not a sealed chunk", "NotSealed"},
      {{SealError::WrongVersion{3, 4}}, "sealed with key version 3, opened with 4", "WrongVersion { found: 3, expected: 4 }"},
      {{SealError::Unopened{}}, "the chunk does not open with this drive's key", "Unopened"},
      {{SealError::NoSuchVersion{7}}, "key version 7 is not among the drive's keys", "NoSuchVersion(7)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

// ---- Keyrings -------------------------------------------------------------------------------------

TEST(Keyring, Make) {
  const Bytes ctx = bytes(drive_id);
  auto missing = Keyring::make(ctx, std::vector<DriveKey>{key(1), key(2)}, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "key version 3 is not among the drive's keys");
  // An empty list fails in the same way as a list without the current version, so a ring from make
  // has a cipher to seal with.
  auto none = Keyring::make(ctx, std::vector<DriveKey>{}, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "key version 1 is not among the drive's keys");

  const std::string other(64, 'e');
  // The keys come out of order and with version 2 twice. Three keys become two ciphers, and
  // iteration starts at the lowest version, 1.
  auto ring = Keyring::make(ctx, std::vector<DriveKey>{key(2), key(1), key(2, other)}, 2);
  ASSERT_TRUE(ring.has_value());
  EXPECT_EQ(ring->current(), 2u);
  ASSERT_EQ(ring->ciphers().size(), 2u);
  EXPECT_EQ(ring->ciphers().begin()->first, 1u);
  // Of two keys with one version, the later one stays.
  const Bytes plain = bytes("which key?");
  // Sealing is deterministic, so equal output shows which of the two keys the ring kept without
  // reading the key itself.
  EXPECT_EQ(ring->opener(2)->seal(plain), cipher(2, drive_id, other)->seal(plain));
  // Compares pointers: sealing and opening under the current version use one cipher object.
  EXPECT_EQ(ring->sealer(), ring->opener(2));
  EXPECT_EQ(ring->sealer()->version(), 2u);
  EXPECT_EQ(ring->opener(1)->version(), 1u);
  EXPECT_EQ(ring->opener(3), nullptr);
}

TEST(Keyring, EmptyAndOutlived) {
  Keyring empty;
  EXPECT_EQ(empty.current(), std::nullopt);
  EXPECT_EQ(empty.sealer(), nullptr);
  // A default ring answers with null rather than an error, so callers must check the pointer
  // before they use it.
  EXPECT_EQ(empty.opener(0), nullptr);

  SharedCipher kept;
  Bytes sealed;
  {
    auto ring = Keyring::make(bytes(drive_id), std::vector<DriveKey>{key(4)}, 4);
    // The ring and its key list end with this block. The shared pointer alone has to keep the
    // cipher usable afterwards.
    kept = ring->sealer();
    sealed = kept->seal(bytes("still valid"));
  }
  EXPECT_EQ(*kept->open(sealed), bytes("still valid"));
}

TEST(StoredForm, PlainIsPassedThroughSealedIsNew) {
  auto plain = std::make_shared<const Bytes>(bytes("plain chunk"));
  const Bytes* at = plain.get();
  // Without a cipher the same buffer comes back, not a copy, so unsealed chunks cost no extra
  // memory.
  SharedBytes same = stored_form(nullptr, plain);
  EXPECT_EQ(same.get(), at);

  auto ci = cipher(1);
  std::weak_ptr<const Bytes> watch = plain;
  // `same` also owns the plain buffer. If it were not reset, the buffer would outlive the call
  // below and `watch` would not expire.
  same.reset();
  // Moving hands over the last owner, which lets stored_form free the plain bytes. The weak
  // pointer observes this without keeping them alive.
  SharedBytes sealed = stored_form(ci.get(), std::move(plain));
  EXPECT_TRUE(watch.expired());  // the plain buffer was released
  ASSERT_EQ(sealed->size(), bytes("plain chunk").size() + 60);
  EXPECT_EQ(*ci->open(*sealed), bytes("plain chunk"));
}

// ---- The sealing record ---------------------------------------------------------------------------

template <class T>
std::string err(const codec::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(SealingCodec, Writes) {
  const Sealing s{SealScheme::Aes256GcmV1, 5};
  // {"scheme": "aes256-gcm-v1", "key_version": 5}
  EXPECT_EQ(codec::to_cbor(s), hex("a2 66736368656d65 6d6165733235362d67636d2d7631 6b6b65795f76657273696f6e 05"));
  EXPECT_EQ(codec::to_json(s), R"({"scheme":"aes256-gcm-v1","key_version":5})");
  EXPECT_EQ(*codec::from_cbor<Sealing>(codec::to_cbor(s)), s);
  EXPECT_EQ(*codec::from_json<Sealing>(codec::to_json(s)), s);
  const Sealing big{SealScheme::Aes256GcmV1, 0xffffffffu};
  EXPECT_EQ(*codec::from_cbor<Sealing>(codec::to_cbor(big)), big);
  EXPECT_EQ(codec::to_cbor(SealScheme::Aes256GcmV1), hex("6d 6165733235362d67636d2d7631"));
}

TEST(SealingCodec, ReadingJson) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  // Fields may come in any order, unknown ones are skipped, and an array is read by position.
  // 4294967296 is one more than a u32 holds.
  const std::vector<Case> cases = {
      {R"({"key_version":5,"scheme":"aes256-gcm-v1"})", "ok"},
      {R"({"scheme":"aes256-gcm-v1","x":[1,{"y":null}],"key_version":5})", "ok"},
      {R"(["aes256-gcm-v1",5])", "ok"},
      {R"({"scheme":"aes256-gcm-v1"})", "missing field `key_version`"},
      {R"({})", "missing field `scheme`"},
      {R"({"scheme":"aes256-gcm-v1","scheme":"aes256-gcm-v1","key_version":5})", "duplicate field `scheme`"},
      {R"({"scheme":"AES256-GCM-V1","key_version":5})", "unknown variant `AES256-GCM-V1`, expected `aes256-gcm-v1`"},
      {R"({"scheme":"aes256-gcm-v1","key_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"scheme":"aes256-gcm-v1","key_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"scheme":"aes256-gcm-v1","key_version":"5"})", "invalid type: string \"5\", expected u32"},
      {R"(["aes256-gcm-v1"])", "invalid length 1, expected struct Sealing with 2 elements"},
      {R"([])", "invalid length 0, expected struct Sealing with 2 elements"},
      {R"(["aes256-gcm-v1",5,6])", "invalid length 3, expected 2 elements in sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct Sealing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = codec::from_json<Sealing>(c.json);
    EXPECT_EQ(err(r), c.want);
    if (r) {
      // All accepted rows spell the same record, so one comparison checks that fields were matched
      // by name or position correctly.
      EXPECT_EQ(*r, (Sealing{SealScheme::Aes256GcmV1, 5}));
    }
  }
}

TEST(SealingCodec, ReadingCbor) {
  // Each piece is a whole key and value pair, so the rows can join them in either order behind a
  // map header such as a2.
  const std::string scheme = "66736368656d65 6d6165733235362d67636d2d7631";
  const std::string version = "6b6b65795f76657273696f6e 05";
  struct Case {
    std::string cbor;
    bool buffered;
    std::string want;
  };
  // `buffered` picks the reader. The array form is refused when read straight from CBOR but
  // accepted when buffered, as the paired 82 rows show. In the last two rows 1a00010000 is 65536,
  // which fits, and the 1b value is 2^32, which does not.
  const std::vector<Case> cases = {
      {"a2 " + version + scheme, false, "ok"},
      {"c1 a2 " + scheme + version, false, "ok"},
      {"a2 46736368656d65 6d6165733235362d67636d2d7631 " + version, false, "ok"},  // a key as bytes
      {"82 6d6165733235362d67636d2d7631 05", false, "invalid type: sequence, expected map"},
      {"82 6d6165733235362d67636d2d7631 05", true, "ok"},
      {"81 6d6165733235362d67636d2d7631", true, "invalid length 1, expected struct Sealing with 2 elements"},
      // Inside buffered records: keys by position, the scheme as a one-entry map.
      {"a2 00 a1 6d6165733235362d67636d2d7631 a0 01 05", true, "ok"},
      {"a2 66736368656d65 a1 00 f6 " + version, true, "invalid type: Option value, expected unit variant"},
      {"a2 66736368656d65 a1 6d6165733235362d67636d2d7631 a0 " + version, false, "invalid type: map, expected enum"},
      {"a1 " + scheme, false, "missing field `key_version`"},
      {"a2 " + scheme + "6b6b65795f76657273696f6e 1a00010000", false, "ok"},
      {"a2 " + scheme + "6b6b65795f76657273696f6e 1b0000000100000000", false,
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cbor);
    auto r = c.buffered ? codec::from_cbor_buffered<Sealing>(hex(c.cbor)) : codec::from_cbor<Sealing>(hex(c.cbor));
    EXPECT_EQ(err(r), c.want);
  }
}

}  // namespace
}  // namespace vorn::model
