// Chunk encoding and the stream encoder: stored forms and keys, the cut, de-duplication within one
// encoder, and the manifest it builds.
#include "vorn/model/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vorn::model {
namespace {

// Returns a fresh buffer on each call, so a test may move it away or compare its address.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a ring with one fixed key, whose version is also the one the ring is given. The ring is
// gone once this returns, so the sealer must work without it. Tests pass a version other than 6 to
// show that the manifest's number comes from the cipher.
SharedCipher test_cipher(std::uint32_t version = 6) {
  auto ring = Keyring::make(bytes("drive-under-test"),
                            std::vector<DriveKey>{*DriveKey::from_hex(version, std::string(64, 'c'))}, version);
  return ring->sealer();
}

// A null cipher means the chunk is stored plain.
TEST(EncodedChunk, PlainIsTheBufferItself) {
  Bytes plain = bytes("abc");
  // The address is taken before the move, as `plain` no longer holds the buffer afterwards.
  const std::uint8_t* at = plain.data();
  const EncodedChunk c = EncodedChunk::of(nullptr, std::move(plain));
  EXPECT_EQ(c.stored->data(), at);  // not copied
  EXPECT_EQ(*c.stored, bytes("abc"));
  EXPECT_EQ(c.plain_len, 3u);
  // This is the well-known SHA-256 of "abc", so a plain chunk is named by the hash of its own
  // bytes.
  EXPECT_EQ(c.key.hash.text(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EncodedChunk, SealedIsNamedByItsSealedBytes) {
  auto cipher = test_cipher();
  const EncodedChunk c = EncodedChunk::of(cipher.get(), bytes("abcd"));
  EXPECT_EQ(c.plain_len, 4u);
  // 4 plain bytes plus 60 of overhead: a 44-byte header and a 16-byte GCM tag.
  ASSERT_EQ(c.stored->size(), 64u);
  // Sealing the same bytes twice must give the same result. De-duplication of sealed chunks rests
  // on this, since their keys are hashes of the sealed bytes.
  EXPECT_EQ(*c.stored, cipher->seal(bytes("abcd")));
  EXPECT_EQ(c.key, ShardKey::for_stored_bytes(*c.stored));
  EXPECT_EQ(*cipher->open(*c.stored), bytes("abcd"));

  // A plain buffer with room for the sealed form becomes the stored buffer.
  Bytes roomy = bytes("abcd");
  // Room for all 64 bytes lets sealing finish without a reallocation. The reserve has to come
  // before the address is taken, because it may itself move the buffer.
  roomy.reserve(4 + sealed_overhead_bytes);
  const std::uint8_t* at = roomy.data();
  const EncodedChunk in_place = EncodedChunk::of(cipher.get(), std::move(roomy));
  EXPECT_EQ(in_place.stored->data(), at);
  // Sealing in the caller's buffer must not change the output, or equal chunks would get different
  // keys depending on spare capacity.
  EXPECT_EQ(*in_place.stored, *c.stored);

  // Even an empty chunk carries the header and the GCM tag, hence 60 stored bytes for 0 plain
  // ones.
  const EncodedChunk empty = EncodedChunk::of(cipher.get(), {});
  EXPECT_EQ(empty.plain_len, 0u);
  EXPECT_EQ(empty.stored->size(), 60u);
}

// Leaves out the hashes, so a test can check where the cuts fall whether or not the chunks are
// sealed.
std::vector<std::pair<std::uint64_t, std::uint32_t>> spans_of(const Manifest& m) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (const auto& c : m.chunk_list()) out.emplace_back(c.offset, c.len);
  return out;
}

TEST(StreamEncoder, EmptyFile) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    auto enc = StreamEncoder::make(FixedChunker::make(4));
    if (sealed) enc.with_cipher(test_cipher(9));
    // finish is called on an rvalue and uses the encoder up; it yields the manifest together with
    // the chunks cut at the end.
    auto done = std::move(enc).finish();
    ASSERT_TRUE(done.has_value());
    const auto& [m, last] = *done;
    EXPECT_TRUE(last.empty());
    EXPECT_EQ(m.len, 0u);
    EXPECT_TRUE(m.chunk_list().empty());
    EXPECT_EQ(m.chunking, ChunkingScheme::make_fixed(4));
    // Sealing is recorded even when there is no chunk to seal: format version 2 and the cipher's
    // key version, against version 1 and no sealing entry for a plain file.
    EXPECT_EQ(m.format_version, sealed ? 2 : 1);
    EXPECT_EQ(m.sealing, sealed ? std::optional(Sealing{SealScheme::Aes256GcmV1, 9}) : std::nullopt);
    EXPECT_TRUE(m.validate().has_value());
  }
}

TEST(StreamEncoder, AFullChunkWaitsForMoreBytes) {
  auto enc = StreamEncoder::make(FixedChunker::make(4));
  EXPECT_TRUE(enc.push(bytes("abcd")).empty());
  EXPECT_TRUE(enc.push({}).empty());
  EXPECT_TRUE(enc.drain(false).empty());  // the last span stays, full or not
  // The fifth byte shows that "abcd" is not the end of the file, so this push releases it.
  auto first = enc.push(bytes("e"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(*first[0].stored, bytes("abcd"));
  auto done = std::move(enc).finish();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->second.size(), 1u);
  EXPECT_EQ(*done->second[0].stored, bytes("e"));
  EXPECT_EQ(done->first.len, 5u);
  EXPECT_EQ(spans_of(done->first), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 4}, {4, 1}}));
  // The manifest must point at the chunk an earlier push already handed back.
  EXPECT_EQ(done->first.chunk_list()[0].hash, first[0].key.hash);
}

TEST(StreamEncoder, OnePushOfSeveralChunks) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    auto enc = StreamEncoder::make(FixedChunker::make(4));
    if (sealed) enc.with_cipher(test_cipher());
    auto got = enc.push(bytes("aaaabbbbcccc"));
    // The 12 bytes are exactly three chunks, but the last one is held until finish, so the push
    // returns two.
    ASSERT_EQ(got.size(), 2u);
    auto done = std::move(enc).finish();
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->second.size(), 1u);
    EXPECT_EQ(done->second[0].plain_len, 4u);
    EXPECT_EQ(spans_of(done->first),
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 4}, {4, 4}, {8, 4}}));
  }
}

TEST(StreamEncoder, RepeatedChunksAreHandedBackOnce) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    auto enc = StreamEncoder::make(FixedChunker::make(4));
    if (sealed) enc.with_cipher(test_cipher(6));
    // The pushes break off inside a chunk. This one cuts "abcd" and keeps "ab"; the next completes
    // a second "abcd", which is not handed back, and holds the third for finish.
    std::vector<EncodedChunk> all = enc.push(bytes("abcdab"));
    for (auto& c : enc.push(bytes("cdabcd"))) all.push_back(std::move(c));
    auto done = std::move(enc).finish();
    ASSERT_TRUE(done.has_value());
    for (auto& c : done->second) all.push_back(std::move(c));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].plain_len, 4u);
    EXPECT_EQ(all[0].stored->size(), sealed ? 64u : 4u);

    const Manifest& m = done->first;
    ASSERT_EQ(m.chunk_list().size(), 3u);
    // De-duplication affects only what is handed back. The manifest still lists all three
    // positions, at offsets 0, 4 and 8, with the same hash.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m.chunk_list()[i].offset, 4 * i);
      EXPECT_EQ(m.chunk_list()[i].len, 4u);
      EXPECT_EQ(m.chunk_list()[i].hash, all[0].key.hash);
    }
    EXPECT_EQ(m.format_version, sealed ? 2 : 1);
    if (sealed) {
      EXPECT_EQ(m.sealing->key_version, 6u);
    }
  }
}

TEST(StreamEncoder, DeduplicationStaysWithinOneEncoder) {
  for (int round = 0; round < 2; ++round) {
    auto enc = StreamEncoder::make(FixedChunker::make(4));
    // The "!" is needed: without a ninth byte the second "wxyz" would be held back and never
    // compared here. If encoders shared what they had seen, the second round would return nothing.
    auto got = enc.push(bytes("wxyzwxyz!"));
    EXPECT_EQ(got.size(), 1u) << round;  // the second "wxyz" repeats the first
  }
}

TEST(StreamEncoder, DrainWithFlushCutsEverything) {
  auto enc = StreamEncoder::make(FixedChunker::make(4));
  enc.push(bytes("abc"));
  auto cut = enc.drain(true);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(*cut[0].stored, bytes("abc"));
  // A second flush finds nothing left and must not produce an empty chunk.
  EXPECT_TRUE(enc.drain(true).empty());
  enc.push(bytes("defg"));
  auto done = std::move(enc).finish();
  ASSERT_TRUE(done.has_value());
  // A flush moves every later cut. Here the second chunk starts at 3, whereas the same 7 bytes
  // without the flush would be cut as {0, 4} and {4, 3}.
  EXPECT_EQ(spans_of(done->first), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 3}, {3, 4}}));
  EXPECT_EQ(done->first.len, 7u);
}

// Whatever the sizes of the pushes, the encoder cuts as if it had the whole file at once: the
// same manifest, and each distinct chunk handed back once, in file order.
TEST(StreamEncoder, PushSizesDoNotChangeTheResult) {
  std::mt19937 rng(42);
  Bytes file(10 * 1000 + 3);
  // With three byte values there are only 243 different chunks of 5 bytes, and the file has 2000
  // full ones, so repeats are certain at that size.
  for (auto& b : file) b = static_cast<std::uint8_t>(rng() % 3);  // repeats are likely at chunk size 5
  // The 10003 bytes leave a short tail at sizes 5, 1000 and 4096, while size 20000 makes the whole
  // file one short chunk.
  for (std::uint32_t size : {1u, 5u, 1000u, 4096u, 20000u}) {
    for (bool sealed : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (sealed ? " sealed" : ""));
      SharedCipher cipher = sealed ? test_cipher() : nullptr;

      // Reference: each chunk of the whole file encoded on its own.
      std::vector<ChunkRef> refs;
      // Kept in order of first appearance, because the chunks handed back are compared with it
      // index by index.
      std::vector<ShardKey> distinct;
      for (const auto& span : FixedChunker::make(size).split(file)) {
        Bytes plain(file.begin() + static_cast<std::ptrdiff_t>(span.offset),
                    file.begin() + static_cast<std::ptrdiff_t>(span.offset + span.len));
        auto c = EncodedChunk::of(cipher.get(), std::move(plain));
        refs.push_back({span.offset, span.len, c.key.hash});
        if (std::find(distinct.begin(), distinct.end(), c.key) == distinct.end()) distinct.push_back(c.key);
      }
      // make is given no cipher, so the sealed case sets the format version and sealing entry by
      // hand below.
      auto want = Manifest::make(size, refs);
      ASSERT_TRUE(want.has_value());
      if (sealed) {
        want->format_version = 2;
        want->sealing = Sealing{SealScheme::Aes256GcmV1, cipher->version()};
      }

      // Pushes of one byte, of a length unrelated to the chunk size, of exactly one chunk, just
      // over one, several at once, and the whole file.
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{size}, std::size_t{size} + 1,
                                std::size_t{3} * size + 2, file.size()}) {
        SCOPED_TRACE(piece);
        auto enc = StreamEncoder::make(FixedChunker::make(size));
        // For the plain case this passes a null cipher, which must leave the encoder storing plain
        // chunks.
        enc.with_cipher(cipher);
        std::vector<EncodedChunk> handed;
        for (std::size_t at = 0; at < file.size(); at += piece) {
          // The last push may be shorter: pieces of 1001 leave 994 bytes for it.
          const std::size_t n = std::min(piece, file.size() - at);
          for (auto& c : enc.push(std::span(file).subspan(at, n))) handed.push_back(std::move(c));
        }
        auto done = std::move(enc).finish();
        ASSERT_TRUE(done.has_value());
        for (auto& c : done->second) handed.push_back(std::move(c));
        EXPECT_EQ(done->first, *want);
        EXPECT_EQ(done->first.len, file.size());
        ASSERT_EQ(handed.size(), distinct.size());
        for (std::size_t i = 0; i < handed.size(); ++i) {
          EXPECT_EQ(handed[i].key, distinct[i]);
          EXPECT_TRUE(handed[i].key.verifies(*handed[i].stored));
          if (sealed) {
            auto opened = cipher->open(*handed[i].stored);
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(opened->size(), handed[i].plain_len);
          } else {
            EXPECT_EQ(handed[i].stored->size(), handed[i].plain_len);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn::model
