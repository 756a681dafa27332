// What the metadata-store tests share: a fresh folder per test, a clock the test sets, manifests
// over named chunks, and a second, raw look at the database file's tables (through the
// typed-table layer, beside the store's own connection) to see exactly what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/kv/db.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"
#include "vorn/model/hash.h"
#include "vorn/model/manifest.h"

namespace vorn::meta::testing {

// These declarations must agree with the store's own tables in name, key type and value type, or
// the raw helpers below look in the wrong place or misread what they find.
inline constexpr kv::Table<kv::U64, kv::Blob> raw_wal{"wal"};
inline constexpr kv::Table<kv::Text, kv::Blob> raw_snapshot{"snapshot"};
inline constexpr kv::Table<kv::Blob, kv::Blob> raw_versions{"versions"};
inline constexpr kv::Table<kv::Text, kv::Blob> raw_refs{"refs"};
inline constexpr kv::Table<kv::Text, kv::U64> raw_meta{"meta"};
inline constexpr kv::Table<kv::Text, kv::Text> raw_text{"text"};
inline constexpr kv::Table<kv::Blob, kv::Blob> raw_names{"names"};

// A chunk hash made from one letter, so tests can say "chunks A, B, A".
inline model::ContentHash chunk(char c) {
  model::ContentHash h;
  // The letter's code fills the whole hash, so 'A' gives 0x41 in every byte. Equal letters give
  // equal hashes, which is how tests make chunks shared between versions.
  h.bytes.fill(static_cast<std::uint8_t>(c));
  return h;
}

// Lays the chunks end to end, each 4 bytes long: {'A', 'B', 'A'} gives offsets 0, 4 and 8, with
// the first and last sharing a hash.
inline model::Manifest manifest_of(std::initializer_list<char> chunks) {
  std::vector<model::ChunkRef> refs;
  std::uint64_t at = 0;
  for (char c : chunks) {
    refs.push_back(model::ChunkRef{at, 4, chunk(c)});
    at += 4;
  }
  return *model::Manifest::make(4, std::move(refs));
}

// The ids come from make() on each call, so a test must keep the returned value to refer to that
// version later. The default time of 7 is unrelated to the fixture's clock.
inline FileVersion version_of(std::initializer_list<char> chunks, std::uint64_t at_ms = 7) {
  return FileVersion{VersionId::make(), manifest_of(chunks), model::TxnKey::make(), at_ms};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-store-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and dir_ can be set only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Just the path is set here; the database file does not exist until a test opens a store.
    path_ = dir_ / "meta.db";
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  OpenSettings settings() {
    OpenSettings s;
    // Captures the fixture and reads clock_ on each call, so changing clock_ also moves the time
    // of a store that is already open. Such a store must not use its clock after the fixture is
    // gone.
    s.now_ms = [this] { return clock_; };
    return s;
  }
  MetaStore open(bool mint = false) {
    auto s = MetaStore::open_inner(path_, mint, settings());
    if (!s) ADD_FAILURE() << "open: " << s.error().text();
    return std::move(*s);
  }
  // Hands back the result unopened, for tests that expect opening to fail; open() would record
  // that as a test failure.
  StoreResult<MetaStore> try_open(bool mint = false) { return MetaStore::open_inner(path_, mint, settings()); }

  // A raw connection to the same file.
  kv::Db raw() {
    kv::Options options;
    // A raw look must not create the database, so one taken before any store exists fails instead
    // of finding an empty file.
    options.create = false;
    auto db = kv::Db::open(path_, options);
    if (!db) ADD_FAILURE() << "raw open: " << db.error().text();
    return std::move(*db);
  }
  std::optional<std::uint64_t> meta(std::string_view key) {
    // The connection is declared before the transaction in each of these helpers, so the
    // transaction is destroyed first.
    auto db = raw();
    auto t = db.read();
    // The outer dereference unwraps the read's result; what remains is the optional, empty when
    // the key is missing.
    return *raw_meta.get(*t, key);
  }
  std::map<std::uint64_t, wal::Entry> wal_rows() {
    auto db = raw();
    auto t = db.read();
    std::map<std::uint64_t, wal::Entry> out;
    (void)raw_wal.scan(*t, kv::Range<kv::U64>::all(), [&](std::uint64_t k, std::span<const std::uint8_t> v) {
      auto e = wal::decode(v);
      // A row that does not decode marks the test as failed and is left out of the map, and the
      // scan goes on to the remaining rows.
      EXPECT_TRUE(e.has_value()) << "row " << k;
      if (e) out.emplace(k, std::move(*e));
      return true;
    });
    return out;
  }
  // Gathers the entries of all files in key order; the keys themselves are dropped.
  std::vector<VersionEntry> ledger() {
    auto db = raw();
    auto t = db.read();
    std::vector<VersionEntry> out;
    (void)raw_versions.scan(*t, kv::Range<kv::Blob>::all(), [&](std::span<const std::uint8_t>, std::span<const std::uint8_t> v) {
      out.push_back(*store::decode_cbor<VersionEntry>(v));
      return true;
    });
    return out;
  }
  std::optional<VersionEntry> ledger_row(const NodeId& file, const VersionId& version) {
    auto db = raw();
    auto t = db.read();
    auto row = *raw_versions.get(*t, store::version_key(file, version));
    if (!row) return std::nullopt;
    return *store::decode_cbor<VersionEntry>(*row);
  }
  std::optional<RefRow> ref_row(char c) {
    auto db = raw();
    auto t = db.read();
    // The table is keyed by the text path of the chunk's shard key, so the letter is first turned
    // into the same hash that manifest_of uses.
    auto row = *raw_refs.get(*t, model::ShardKey{model::HashAlgorithm::Sha256, chunk(c)}.path());
    if (!row) return std::nullopt;
    return *store::decode_cbor<RefRow>(*row);
  }
  // Name rows in key order, with the node and time of their keys.
  std::vector<std::pair<std::pair<NodeId, std::uint64_t>, NameRow>> name_rows() {
    auto db = raw();
    auto t = db.read();
    std::vector<std::pair<std::pair<NodeId, std::uint64_t>, NameRow>> out;
    // The names table may not exist yet in a file, which counts here as having no rows.
    if (!*raw_names.exists(*t)) return out;
    (void)raw_names.scan(*t, kv::Range<kv::Blob>::all(), [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
      EXPECT_EQ(k.size(), 32u);
      out.emplace_back(store::split_name_key(k.first<32>()), *store::decode_cbor<NameRow>(v));
      return true;
    });
    return out;
  }
  void put_meta(std::string_view key, std::uint64_t v) {
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    // ASSERT_ macros return from the function they stand in, so these helpers return void, and a
    // failure in one does not by itself stop the calling test.
    ASSERT_TRUE(raw_meta.put(*t, key, v));
    ASSERT_TRUE(t->commit());
  }
  void put_text(std::string_view key, std::string_view v) {
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    ASSERT_TRUE(raw_text.put(*t, key, v));
    ASSERT_TRUE(t->commit());
  }
  // Takes raw bytes so a test can plant rows that encode would not produce, such as a version 1
  // row or a malformed one. put_entry is the route for well-formed entries.
  void put_row(std::uint64_t seq, std::span<const std::uint8_t> bytes) {
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    ASSERT_TRUE(raw_wal.put(*t, seq, bytes));
    ASSERT_TRUE(t->commit());
  }
  void put_entry(std::uint64_t seq, const wal::Entry& e) { put_row(seq, wal::encode(e)); }
  void put_snapshot_bytes(std::span<const std::uint8_t> bytes) {
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    ASSERT_TRUE(raw_snapshot.put(*t, "tree", bytes));
    ASSERT_TRUE(t->commit());
  }
  std::uint64_t file_bytes() { return std::filesystem::file_size(path_); }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  // Time stands still at 1000 until a test changes it. Each test gets a new fixture object, so
  // changes do not carry over.
  std::uint64_t clock_ = 1000;
};

}  // namespace vorn::meta::testing
