// Reply records as they leave the daemon: golden JSON for the records whose absent values differ
// (null or left out), and ascending keys in every object of every record.
#include "vorn/fskit/reply.h"

#include <gtest/gtest.h>

#include "vorn/codec/json.h"
#include "vorn/fskit/server.h"

namespace vorn::fskit {
namespace {

using namespace wire;

// Compares whole strings, so key order, spacing and the form of absent values are all fixed. A
// changed record has to be changed here too.
TEST(Reply, GoldenForms) {
  Attr attr{.id = 5, .parent = 2, .kind = Kind::Directory, .size = 1, .created_ms = 2, .modified_ms = 3,
            .readable = true, .staged = false, .alloc_size = 4, .mode = 493, .xattr_names = {"a"}, .pinned = true,
            .subdirs = 1};
  struct Case {
    std::string got;
    std::string want;
  };
  // Absent values come in two forms. A Version without a retirement writes `"retired_ms":null`,
  // while a Versions without kept_days leaves that key out, as an ItemStateEntry does with status.
  // Records with keys that can be left out appear both with and without them, except SyncStats,
  // whose unreachable_since_ms is filled in a later test.
  const std::vector<Case> cases = {
      {json(attr),
       R"({"alloc_size":4,"created_ms":2,"id":5,"kind":"directory","mode":493,"modified_ms":3,"parent":2,)"
       R"("pinned":true,"readable":true,"size":1,"staged":false,"subdirs":1,"xattr_names":["a"]})"},
      {json(Statfs{.total_bytes = 1, .free_bytes = 2, .files = 3, .used_bytes = 4}),
       R"({"files":3,"free_bytes":2,"total_bytes":1,"used_bytes":4})"},
      {json(Statfs{.unused_bytes = 9}), R"({"files":0,"free_bytes":0,"total_bytes":0,"unused_bytes":9,"used_bytes":0})"},
      {json(ItemStateEntry{.id = 3, .state = ItemState::Synced, .pin = PinState::None}),
       R"({"id":3,"kept":false,"pin":"none","state":"synced"})"},
      {json(ItemStateEntry{.id = 3, .state = ItemState::Problem, .pin = PinState::Pinned,
                           .status = Status::NeedsAttention, .kept = true}),
       R"({"id":3,"kept":true,"pin":"pinned","state":"problem","status":"needs_attention"})"},
      {json(Version{.file = "f", .version = "v", .name = "n", .len = 1, .installed_ms = 2, .status = "current"}),
       R"({"file":"f","installed_ms":2,"len":1,"name":"n","retired_ms":null,"status":"current","version":"v"})"},
      {json(Versions{}), R"({"versions":[]})"},
      {json(Versions{.kept_days = 30}), R"({"kept_days":30,"versions":[]})"},
      {json(ConflictInfo{.id = 4, .path = "/a", .kind = "branch", .size = 1, .modified_ms = 2}),
       R"({"id":4,"kind":"branch","mine":false,"modified_ms":2,"original":null,"path":"/a","size":1,"who":null})"},
      {json(Upload{.id = 4, .state = "waiting", .due_in_ms = 100}),
       R"({"bytes_done":0,"bytes_total":0,"due_in_ms":100,"error":null,"failures":0,"id":4,"path":null,)"
       R"("permanent":false,"state":"waiting"})"},
      {json(Change{.id = 2, .kind = ChangeKind::Everything}), R"({"id":2,"kind":"everything","name":null,"parent":null})"},
      {json(SyncStats{}), R"({"conflicts":0,"cursor":0,"errors":0,"parked":0,"paused":false,"pending":0,)"
                          R"("rebases":0,"records_sent":0,"remote_applied":0})"},
      {json(Empty{}), "{}"},
      {json(Ejected{true}), R"({"ejected":true})"},
      {json(Hello{.version = 1, .root = 2, .volume = "Vorn", .pid = 7, .build = "b", .drive = ""}),
       R"({"build":"b","drive":"","pid":7,"root":2,"version":1,"volume":"Vorn"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Only parts of this large record are compared: by default cache and pins are null, while api is
  // still a full object.
  const std::string stats = json(Stats{});
  EXPECT_NE(stats.find(R"("cache":null)"), std::string::npos);
  EXPECT_NE(stats.find(R"("pins":null)"), std::string::npos);
  EXPECT_NE(stats.find(R"("api":{"credentials":0,)"), std::string::npos);
}

// Every object in `text` has its keys in ascending byte order.
bool keys_ascending(std::string_view text) {
  codec::Tape tape;
  // Text that does not parse counts as a failure, so broken JSON cannot pass as well ordered.
  if (!codec::parse_json(text, tape)) return false;
  // The tape holds nested values as items of their own, so one flat loop reaches the inner objects
  // without recursion.
  for (std::uint32_t i = 0; i < tape.item_count(); ++i) {
    codec::Val v(&tape, i);
    if (v.kind() != codec::Kind::Map) continue;
    std::string_view last;
    codec::Val k = v.first();
    // Keys and values alternate: the first after() goes from a key to its value, the second from
    // that value to the next key. size() counts the pairs.
    for (std::uint32_t n = 0; n < v.size(); ++n, k = k.after().after()) {
      // The first key has nothing before it to compare with. The test is strict, so a key written
      // twice fails like one out of order: `id`, `kept` passes, `id`, `id` does not.
      if (n > 0 && !(last < k.text())) return false;
      last = k.text();
    }
  }
  return true;
}

// Runs the check once for each type in the list, through a fold over the comma operator. Each type
// must be default constructible and readable by from_json.
template <class... Ts>
void check_all() {
  (
      [] {
        // A default record has its optional values absent, so keys that are left out are not
        // covered by this pass.
        const std::string text = json(Ts{});
        EXPECT_TRUE(keys_ascending(text)) << text;
        // And every record reads back from its own form.
        auto back = codec::from_json<Ts>(text);
        // Only that reading succeeds is checked, not that the values are equal.
        EXPECT_TRUE(back.has_value()) << text;
      }(),
      ...);
}

TEST(Reply, EveryRecordWritesItsKeysInAscendingOrder) {
  // The list is kept by hand: a record missing from it is not checked for order.
  check_all<Attr, Entry, Entries, Names, Target, Resolved, ReadReply, Statfs, Hello, Challenge, Change, Changes,
            StateChange, StateChanges, ItemStateEntry, ItemStates, DirStateEntry, DirStates, PinInfo, Pins, PinTotals,
            FreedSpace, Version, Versions, ConflictInfo, Conflicts, Kept, RestoreReport, Upload, Uploads,
            UploadsSummary, Cancelled, Retried, Limits, Exported, VerifyReport, ResealReport, CacheStats, SyncStats,
            ApiStats, LedgerStats, RemoteStats, EdgeStats, IoStats, BandwidthStats, LocalOnlyStats, StorageStats,
            Stats, Ejected, Mounting, Empty>();
  // Fills optional parts that are null in a default Stats, so their objects are also checked in
  // place. Setting unreachable_since_ms brings in a key that the default SyncStats leaves out.
  Stats full;
  full.cache = CacheStats{};
  full.sync = SyncStats{.unreachable_since_ms = 5};
  full.io = IoStats{};
  full.uploads = UploadsSummary{};
  EXPECT_TRUE(keys_ascending(json(full))) << json(full);
}

TEST(Reply, EngineFiguresMapAtTheBoundary) {
  // Each figure gets a different number, so two fields swapped in the mapping would show.
  engine::MetricsSample m;
  m.reads = 1;
  m.warm_p50_us = 2;
  m.cold_max_us = 3;
  m.write_p95_us = 4;
  m.durable_max_ms = 5;
  // The path, the damaged flag and the pending bytes are not in the sample; the caller passes them
  // in.
  const IoStats io = server::io_stats(m, std::string("/a"), true, 6);
  EXPECT_EQ(io.reads, 1u);
  EXPECT_EQ(io.read_warm_p50_us, 2u);
  EXPECT_EQ(io.read_cold_max_us, 3u);
  EXPECT_EQ(io.write_p95_us, 4u);
  EXPECT_EQ(io.durable_max_ms, 5u);
  EXPECT_EQ(io.read_failed_path, "/a");
  EXPECT_TRUE(io.read_failed_damaged);
  EXPECT_EQ(io.pending_bytes, 6u);
  storage::CacheStats c;
  c.origin_verify_failures = 2;
  c.l2_verify_failures = 3;
  c.l1_hits = 7;
  c.pins_over_budget = true;
  const CacheStats wc = server::cache_stats(c);
  // The record has one counter for both sources of failure: 2 from the origin and 3 from l2 make
  // 5.
  EXPECT_EQ(wc.verify_failures, 5u);
  EXPECT_EQ(wc.l1_hits, 7u);
  EXPECT_TRUE(wc.pins_over_budget);
}

}  // namespace
}  // namespace vorn::fskit
