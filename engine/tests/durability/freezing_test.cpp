// Hashing frozen copies: the manifest must be the one the upload computes from the same bytes, and
// a sparse copy may keep only the base version's chunks that line up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vorn/engine/freezing.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/storage/upload.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t chunk = 4096;

// The pattern repeats every 256 bytes, so whole 4096-byte chunks of one file hold equal bytes; a
// test that needs a chunk to differ overwrites it.
base::Bytes content(std::size_t n, std::uint8_t salt) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

class FreezingTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the path is returned. A name used twice replaces the earlier file.
  fs::path write(const std::string& name, const base::Bytes& b) {
    const fs::path p = fs::path(dir.path()) / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
  }
  model::SharedCipher cipher(std::uint32_t version) {
    auto key = model::DriveKey::from_hex(version, std::string(64, 'a'));
    EXPECT_TRUE(key);
    const std::string context = "drive";
    return std::make_shared<const model::DriveCipher>(*key, std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
  }
  // Runs the real upload into a local directory store and keeps only the manifest, the reference
  // that hash_file is compared with.
  model::Manifest uploaded(const fs::path& p, const model::SharedCipher& c) {
    auto store = storage::S3Store::local_dir(fs::path(dir.path()) / "blobs", rt.executor());
    EXPECT_TRUE(store);
    storage::UploadOptions o;
    o.sealer = c;
    auto r = rt.block_on(storage::upload_stream_opts(p, *store, model::FixedChunker::make(chunk), o, rt.blocking()));
    EXPECT_TRUE(r) << r.error().text();
    return r->first;
  }

  vorn::testing::TempDir dir;
  // Declared after the directory, so it is destroyed first and its threads are gone before the
  // files are removed.
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 1, .blocking_threads = 2}};
};

TEST_F(FreezingTest, AWholeCopyHashesToTheManifestTheUploadMakes) {
  for (const bool sealed : {false, true}) {
    // Sizes around the chunk edges: empty, a single byte, exactly one chunk, and 12295 bytes,
    // which is three whole chunks and a tail of 7.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{chunk}, std::size_t{3 * chunk + 7}}) {
      SCOPED_TRACE(::testing::Message() << "sealed " << sealed << " bytes " << n);
      const auto c = sealed ? cipher(3) : nullptr;
      const auto p = write("f" + std::to_string(n), content(n, 1));
      auto h = hash_file(p, chunk, c);
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(*h, uploaded(p, c));
      EXPECT_EQ(h->sealing.has_value(), sealed);
      EXPECT_EQ(h->len, n);
      // Hashing the same file again must give an equal manifest, sealed or not.
      auto again = hash_file(p, chunk, c);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *h);
    }
  }
  // A file that cannot be opened is an error, not the manifest of an empty file.
  EXPECT_FALSE(hash_file(fs::path(dir.path()) / "missing", chunk, nullptr));
}

TEST_F(FreezingTest, ASparseCopyKeepsTheBaseChunksThatLineUpAndRefusesTheRest) {
  // The base: three whole chunks and a partial one; the new file changes chunk 1.
  const base::Bytes base_bytes = content(3 * chunk + 100, 1);
  auto base_manifest = hash_file(write("base", base_bytes), chunk, nullptr);
  ASSERT_TRUE(base_manifest);
  const auto shared_base = std::make_shared<const model::Manifest>(*base_manifest);

  struct Case {
    std::string name;
    std::size_t new_len;                     // the frozen file's length
    std::shared_ptr<const model::Manifest> base;
    std::uint64_t sparse_chunk;
    std::optional<std::string_view> refused;  // none: equals the whole file's hash
  };
  // In the grown case the base's chunk 3 holds 100 bytes, but the 24676-byte file needs a full
  // 4096 there, so that chunk cannot be reused. With equal lengths the short last chunk lines up.
  const Case cases[] = {
      {"unchanged chunks reused", base_bytes.size(), shared_base, chunk, std::nullopt},
      {"grown past the backed part", base_bytes.size() + 3 * chunk, shared_base, chunk, misaligned_text},
      {"a base cut another way", base_bytes.size(), shared_base, chunk * 2, misaligned_text},
      {"no base", base_bytes.size(), nullptr, chunk, no_base_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frozen copy holds the changed chunk and everything past the backed part; the rest are
    // holes, which hashing must not read.
    base::Bytes whole = base_bytes;
    whole.resize(c.new_len);
    for (std::size_t i = base_bytes.size(); i < c.new_len; ++i) whole[i] = 9;
    for (std::size_t i = chunk; i < 2 * chunk; ++i) whole[i] = 7;
    // Chunks left out stay zero here while `whole` has the base's bytes there, so a hash that read
    // them would not match the expected manifest.
    base::Bytes frozen(c.new_len, 0);
    std::copy(whole.begin() + chunk, whole.begin() + 2 * chunk, frozen.begin() + chunk);
    std::copy(whole.begin() + static_cast<std::ptrdiff_t>(base_bytes.size()), whole.end(),
              frozen.begin() + static_cast<std::ptrdiff_t>(base_bytes.size()));
    const auto p = write("frozen " + c.name, frozen);

    Sparse s = Sparse::over(meta::NodeId::make(), meta::VersionId::make(), c.base, c.sparse_chunk);
    // The base backs only the first 12388 bytes, even when the new file is longer.
    s.source_len = base_bytes.size();
    // The index counts in sparse chunks: the changed bytes 4096 to 8191 are chunk 1 at 4096, but
    // fall in chunk 0 at 8192.
    s.mark_present(c.sparse_chunk == chunk ? 1 : 0);
    auto got = hash_sparse(p, chunk, nullptr, s);
    if (c.refused) {
      ASSERT_FALSE(got);
      // Comparing the whole error tells a misaligned base from a missing one.
      EXPECT_EQ(got.error(), (EngineError{EngineError::Invalid{std::string(*c.refused)}}));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The reference hashes the complete new content, so reused and freshly hashed chunks must
    // together equal a plain hash.
    auto expected = hash_file(write("whole " + c.name, whole), chunk, nullptr);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*got, *expected);
  }
}

}  // namespace
}  // namespace vorn::engine
