// The history, restore, trash and conflict operations over real sockets and a real engine: the
// reply shapes (which keys are left out), the refusals, and undelete's order of checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "over_engine.h"

namespace vorn::fskit {
namespace {

using testing::RawClient;

// Sends JSON requests over a socket and compares the reply text, while reading the engine directly
// for the state behind those replies. Files start in durable_file, whose returned item id is
// spliced into later requests; rows_of maps the same id to a node and fetches its version rows,
// which supply real version ids and row counts. Data must be flushed before its rows are read,
// since the tests count one row per flushed write. The undelete test also deletes chunks from the
// store and switches the drive to view-only, so its steps depend on their order.
class HistoryOverEngine : public OverEngine {
 protected:
  // Without a disk cache, a chunk gone from the store is gone from this Mac too.
  engine::EngineConfig drive_config() override {
    auto c = config();
    c.cache.reset();
    return c;
  }

  // A file in the root written through the wire and made durable: its item id.
  std::string durable_file(RawClient& c, const std::string& name, std::string_view text) {
    const std::string made = ask(c, R"({"seq":1,"op":"create","dir":2,"name":")" + name + R"("})");
    const auto at = made.find(R"("id":)");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(at, std::string::npos) << made;
    // The match starts at the opening quote of the five-character key, so the digits begin at +5
    // and run to the next comma or brace: "id":7, yields 7.
    const std::string id = made.substr(at + 5, made.find_first_of(",}", at) - at - 5);
    EXPECT_TRUE(has(round_trip(c, R"({"seq":2,"op":"write","id":)" + id + R"(,"offset":0})", text).header, R"("ok")"));
    EXPECT_EQ(ask(c, R"({"seq":3,"op":"flush","id":)" + id + "}"), R"({"seq":3,"ok":{}})");
    return id;
  }
  // The item must already be known to the daemon, as the result is dereferenced unchecked. The
  // undelete test relies on the mapping outliving an unlink.
  meta::NodeId node_of(const std::string& item) { return *daemon->ids().node(std::stoull(item)); }
  std::vector<meta::VersionEntry> rows_of(const std::string& item) { return *engine->history(node_of(item)); }
};

TEST_F(HistoryOverEngine, EmptyAnswersHaveTheirShapes) {
  EXPECT_EQ(ask(R"({"seq":1,"op":"history","id":2})"), R"({"seq":1,"ok":{"versions":[]}})");
  // Trash reports kept_days even when it has no rows; the empty history above does not.
  EXPECT_EQ(ask(R"({"seq":2,"op":"trash"})"), R"({"seq":2,"ok":{"kept_days":30,"versions":[]}})");
  EXPECT_EQ(ask(R"({"seq":3,"op":"conflicts"})"), R"({"seq":3,"ok":{"conflicts":[]}})");
  EXPECT_EQ(ask(R"({"seq":4,"op":"history","id":99})"),
            R"({"seq":4,"error":{"errno":"ESTALE","message":"unknown item 99"}})");
}

// The refusals of the request's own texts, each before anything is looked up or changed.
TEST_F(HistoryOverEngine, BadTextsAreRefusedWithTheTextQuoted) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const std::string f = durable_file(c, "f", "abc");
  const std::string v = rows_of(f).front().version.id.text();
  // Case two escapes twice: x"y is quoted as "x\"y" in the message, then JSON escapes those quotes
  // and the backslash again. Case three carries a real version, leaving keep as the only bad text,
  // and shows that the match is case-sensitive. Case five has both an unknown item and a malformed
  // version; the item is the one reported.
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"seq":1,"op":"read_version","id":)" + f + R"(,"version":"abc","offset":0,"len":1})",
       R"({"seq":1,"error":{"errno":"EINVAL","message":"bad version id \"abc\""}})"},
      {R"({"seq":2,"op":"restore_version","id":)" + f + R"(,"version":"x\"y"})",
       R"({"seq":2,"error":{"errno":"EINVAL","message":"bad version id \"x\\\"y\""}})"},
      {R"({"seq":3,"op":"settle_branch","id":)" + f + R"(,"version":")" + v + R"(","keep":"Both"})",
       R"({"seq":3,"error":{"errno":"EINVAL","message":"keep is branch, current or both, not \"Both\""}})"},
      {R"({"seq":4,"op":"undelete","file":"nope","version":")" + v + R"("})",
       R"({"seq":4,"error":{"errno":"EINVAL","message":"bad file id \"nope\""}})"},
      {R"({"seq":5,"op":"settle_branch","id":99,"version":"abc","keep":"branch"})",
       R"({"seq":5,"error":{"errno":"ESTALE","message":"unknown item 99"}})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ask(c, tc.request), tc.reply) << tc.request;
  EXPECT_EQ(rows_of(f).size(), 1u) << "a refused request changed the file";
}

TEST_F(HistoryOverEngine, VersionsAreListedReadAndRestored) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const std::string f = durable_file(c, "f", "first");
  EXPECT_TRUE(has(round_trip(c, R"({"seq":4,"op":"write","id":)" + f + R"(,"offset":0})", "second!").header, "ok"));
  ASSERT_EQ(ask(c, R"({"seq":5,"op":"flush","id":)" + f + "}"), R"({"seq":5,"ok":{}})");
  const auto rows = rows_of(f);
  ASSERT_EQ(rows.size(), 2u);
  // Rows come newest first, so index 1 is the five-byte "first".
  const std::string old = rows[1].version.id.text();

  const std::string listed = ask(c, R"({"seq":6,"op":"history","id":)" + f + "}");
  EXPECT_TRUE(has(listed, R"("status":"current")") && has(listed, R"("status":"superseded")")) << listed;
  EXPECT_TRUE(has(listed, R"("len":5,"name":"f","retired_ms":)")) << listed;
  // Only a version that has been replaced has a retirement time; the current one reports null
  // rather than dropping the key.
  EXPECT_TRUE(has(listed, R"("retired_ms":null,"status":"current")")) << listed;
  EXPECT_FALSE(has(listed, "folder")) << listed;
  EXPECT_FALSE(has(listed, "kept_days")) << listed;

  // Far more than a frame may carry is asked for: the version's bytes come back, and no more.
  const auto read = round_trip(
      c, R"({"seq":7,"op":"read_version","id":)" + f + R"(,"version":")" + old + R"(","offset":1,"len":100000000})");
  // Five bytes read from offset 1 leave four.
  EXPECT_EQ(read.header, R"({"seq":7,"ok":{"len":4}})");
  EXPECT_EQ(read.payload, "irst");
  // Both numbers are the 64-bit maximum, so adding them would wrap. A start past the end is an
  // empty success, not an error.
  const auto none = round_trip(c, R"({"seq":8,"op":"read_version","id":)" + f + R"(,"version":")" + old +
                                      R"(","offset":18446744073709551615,"len":18446744073709551615})");
  EXPECT_EQ(none.header, R"({"seq":8,"ok":{"len":0}})");
  // A freshly made id is well formed but matches no row, hence ENOENT instead of the EINVAL given
  // to unparsable text.
  EXPECT_EQ(ask(c, R"({"seq":9,"op":"read_version","id":)" + f + R"(,"version":")" + meta::VersionId::make().text() +
                       R"(","offset":0,"len":1})")
                .find(R"("errno":"ENOENT")") != std::string::npos,
            true);

  const std::string restored = ask(c, R"({"seq":10,"op":"restore_version","id":)" + f + R"(,"version":")" + old + R"("})");
  EXPECT_TRUE(has(restored, R"("size":5)")) << restored;
  // Restoring appends a version, taking the count from two to three; the history is not rewound.
  EXPECT_EQ(rows_of(f).size(), 3u);

  // The match stops at the opening bracket of skipped, leaving its contents unchecked.
  const std::string dry = ask(c, R"({"seq":11,"op":"restore_at","id":)" + f + R"(,"at_ms":0,"dry_run":true})");
  EXPECT_TRUE(has(dry, R"("ok":{"applied":false,"approximate_names":false,"skipped":[)")) << dry;
}

// Undelete checks the ledger, then whether the drive may be written, then whether the bytes are
// still stored; only then does the file come back, and a follower of the changes sees its name.
TEST_F(HistoryOverEngine, UndeleteChecksInOrderAndAFollowerSeesTheName) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const std::string kept = durable_file(c, "kept", "bytes kept");
  const std::string swept = durable_file(c, "swept", "bytes swept");
  for (const char* name : {"kept", "swept"})
    ASSERT_EQ(ask(c, R"({"seq":1,"op":"unlink","dir":2,"name":")" + std::string(name) + R"("})"), R"({"seq":1,"ok":{}})");
  const auto deleted = engine->trash();
  ASSERT_TRUE(deleted);
  // Returns a copy of the first row for the node; one is enough because both files were flushed
  // once.
  auto row_of = [&](const std::string& item) {
    const meta::NodeId node = node_of(item);
    for (const auto& r : *deleted)
      if (r.file == node) return r;
    ADD_FAILURE() << "no trash row for " << item;
    return meta::VersionEntry{};
  };
  const auto kept_row = row_of(kept);
  const auto swept_row = row_of(swept);

  const std::string trash = ask(c, R"({"seq":2,"op":"trash"})");
  EXPECT_TRUE(has(trash, R"("kept_days":30)") && has(trash, R"("status":"deleted")")) << trash;
  EXPECT_TRUE(has(trash, R"("folder":"/")") || has(trash, R"("folder":"")")) << trash;

  auto undelete = [&](const meta::VersionEntry& row) {
    return ask(c, R"({"seq":3,"op":"undelete","file":")" + row.file.text() + R"(","version":")" + row.version.id.text() +
                      R"("})");
  };
  // The file is real but the version is not in the ledger, and the drive is still writable, so
  // this isolates the first check.
  EXPECT_TRUE(has(ask(c, R"({"seq":3,"op":"undelete","file":")" + kept_row.file.text() + R"(","version":")" +
                             meta::VersionId::make().text() + R"("})"),
                  R"("errno":"ENOENT")"));

  // The swept file's chunks leave the store.
  for (const auto& chunk : swept_row.version.manifest.chunk_list()) {
    // The key is just algorithm and hash, so the two files need different contents: equal chunks
    // would share a key, and this loop would remove the kept file's bytes too.
    const model::ShardKey key{swept_row.version.manifest.algorithm, chunk.hash};
    ASSERT_TRUE(run(store()->delete_(key)).has_value());
  }

  const auto remote_before = engine->remote_stats();
  engine->apply_allowance(1ull << 40, 1ull << 40, 0, true);
  // This row now fails two checks, view-only drive and missing bytes. EROFS shows which comes
  // first, and the unchanged remote stats show the store was not consulted.
  EXPECT_TRUE(has(undelete(swept_row), R"("errno":"EROFS")"));
  EXPECT_EQ(engine->remote_stats(), remote_before) << "a view-only drive asked the store";
  engine->apply_allowance(1ull << 40, 1ull << 40, 0, false);
  // The same request on a writable drive gets as far as the missing chunks.
  EXPECT_TRUE(has(undelete(swept_row), R"("errno":"ENOENT")"));
  auto gone = engine->lookup(meta::NodeId::ROOT, "swept");
  // The outer result says the lookup worked; the inner one, tested next, says whether the name
  // exists.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "the namespace changed";

  // Taken before the undelete, so that the change it makes falls after the cursor.
  const std::uint64_t cursor = engine->changes()->cursor();
  const std::string back = undelete(kept_row);
  // "bytes kept" is ten bytes long.
  EXPECT_TRUE(has(back, R"("size":10)")) << back;
  const std::string news = ask(c, R"({"seq":4,"op":"changes","since":)" + std::to_string(cursor) + "}");
  EXPECT_TRUE(has(news, R"("kind":"name","name":"kept")")) << news;
}

}  // namespace
}  // namespace vorn::fskit
