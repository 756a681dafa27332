/*
 * Feeds literal JSON reply bodies to decodeReply and compares the typed records, or the error
 * detail, that come back. One test pins the key mapping by camelKey, one walks a well-formed body
 * through each reply type, and one collects bodies that must be refused. The bodies are raw
 * strings, so the spelling on the wire, such as "in_vorn", is checked against the C++ enumerators.
 * Optional fields compare as std::nullopt, which keeps "no value" apart from false or zero.
 */
#include "vorn/finder_sync/records.h"

#include <gtest/gtest.h>

namespace vorn::finder_sync {
namespace {

// The same out string serves each case, so camelKey has to replace its contents: if it appended,
// the second case would give "onDiskBytesid" instead of "id".
TEST(Records, CamelKeys) {
  std::string out;
  // An underscore is dropped and the letter after it raised. A run counts as one, so "a__b" gives
  // "aB", and a trailing one has no letter to raise, so "x_" gives "x".
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"on_disk_bytes", "onDiskBytes"}, {"id", "id"}, {"total_bytes", "totalBytes"}, {"a__b", "aB"}, {"x_", "x"}}) {
    camelKey(key, out);
    EXPECT_EQ(out, want) << key;
  }
}

TEST(Records, GoldenRepliesDecode) {
  auto states = decodeReply<WireItemStates>(
      R"({"states":[{"id":7,"state":"uploading","pin":"none","status":"in_vorn","kept":false},)"
      R"({"id":8,"state":"synced","pin":"pinned","status":null},{"id":9,"state":"local","pin":"hydrating"}]})");
  // Stops the test on a failed decode, since the lines below dereference the result.
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->states.size(), 3u);
  // The explicit "kept":false must stay false here and not turn into std::nullopt.
  EXPECT_EQ(states->states[0], (WireItemStateEntry{7, WireItemState::uploading, WirePinState::none, WireStatus::inVorn, false}));
  // Absent and null decode alike, with no value.
  EXPECT_EQ(states->states[1], (WireItemStateEntry{8, WireItemState::synced, WirePinState::pinned, std::nullopt, std::nullopt}));
  EXPECT_EQ(states->states[2].status, std::nullopt);
  EXPECT_EQ(states->states[2].kept, std::nullopt);

  auto dir = decodeReply<WireDirStates>(
      R"({"entries":[{"name":"a.txt","id":3,"kind":"file","state":"pending","pin":"none"},)"
      R"({"name":"Docs","id":4,"kind":"directory","state":"synced","pin":"pinned","status":"on_this_mac","kept":true}]})");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->entries[1], (WireDirStateEntry{"Docs", 4, WireKind::Directory, WireItemState::synced,
                                                WirePinState::pinned, WireStatus::onThisMac, true}));

  // The cursor is 2^64 - 1, the largest unsigned 64-bit value. A detour through a signed integer
  // or a double would change it.
  auto changes = decodeReply<WireStateChanges>(
      R"({"cursor":18446744073709551615,"lost":false,"changes":[{"id":1,"state":"problem","pin":"paused",)"
      R"("status":"needs_attention","kept":null,"subtree":true}]})");
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(changes->cursor, 18446744073709551615ull);
  EXPECT_EQ(changes->changes[0], (WireStateChange{1, WireItemState::problem, WirePinState::paused,
                                                  WireStatus::needsAttention, std::nullopt, true}));

  // "files" has no counterpart in the expected WirePinInfo, which shows that an unknown key is
  // skipped and does not fail the reply.
  auto pins = decodeReply<WirePins>(
      R"({"pins":[{"id":5,"path":"/Docs","files":3,"total_bytes":10,"on_disk_bytes":4,"hydrating":true,"paused":null},)"
      R"({"id":6,"total_bytes":0,"on_disk_bytes":0,"hydrating":false,"paused":"no space"}]})");
  ASSERT_TRUE(pins) << pins.error().text();
  EXPECT_EQ(pins->pins[0], (WirePinInfo{5, "/Docs", 10, 4, true, std::nullopt}));
  EXPECT_EQ(pins->pins[1], (WirePinInfo{6, std::nullopt, 0, 0, false, "no space"}));

  auto resolved = decodeReply<WireResolved>(
      R"({"attr":{"id":12,"parent":1,"kind":"directory","size":0,"mode":493,"mtime":1},"path":"/x","node":"ab"})");
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->attr.id, 12u);
  EXPECT_EQ(resolved->attr.kind, WireKind::Directory);
  EXPECT_EQ(resolved->node, "ab");

  auto freed = decodeReply<WireFreedSpace>(R"({"bytes":4096})");
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->bytes, 4096u);

  // The unknown "ledger" holds nested containers, so skipping a key must consume its whole value
  // for the decode to succeed.
  auto stats = decodeReply<WireStats>(R"({"mounted":true,"mountpoint":"/Volumes/Drive","ledger":{"a":[1,2]}})");
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->mounted);
  EXPECT_EQ(stats->mountpoint, "/Volumes/Drive");
  auto unmounted = decodeReply<WireStats>(R"({"mounted":true})");
  ASSERT_TRUE(unmounted);
  EXPECT_EQ(unmounted->mountpoint, std::nullopt);

  // WireNothing accepts an object whatever its members are.
  EXPECT_TRUE(decodeReply<WireNothing>("{}"));
  EXPECT_TRUE(decodeReply<WireNothing>(R"({"anything":[1]})"));
}

// Each body fails the whole reply; the error names what is at fault.
TEST(Records, FaultsFailTheWholeReply) {
  struct Case {
    std::string body;
    // The exact error detail; when empty, the body need only fail, whatever the text.
    std::string detail;
  };
  // In the first case the first entry is valid and only the second is bad, yet no partial list
  // comes back.
  const std::vector<Case> cases{
      {R"({"states":[{"id":1,"state":"synced","pin":"none"},{"id":2,"state":"gone","pin":"none"}]})",
       "\"state\": unknown value \"gone\""},
      {R"({"states":[{"id":1,"state":"synced","pin":"none","status":"inVorn"}]})", "\"status\": unknown value \"inVorn\""},
      {R"({"states":[{"id":1,"pin":"none"}]})", "missing key \"state\""},
      {R"({"states":[{"id":null,"state":"synced","pin":"none"}]})", "\"id\" is null"},
      {R"({"states":[{"id":-1,"state":"synced","pin":"none"}]})", "\"id\" is not an unsigned integer"},
      {R"({"states":[{"id":1.5,"state":"synced","pin":"none"}]})", "\"id\" is not an unsigned integer"},
      {R"({"states":{}})", "\"states\" is not an array"},
      {R"({"states":[{"id":1,"state":"synced","pin":"none","kept":"yes"}]})", "\"kept\" is not a boolean"},
      {R"([])", "\"reply\" is not an object"},
      {R"({"states":)", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeReply<WireItemStates>(c.body);
    // The error may be read only when the result holds no value, so this check must come first.
    ASSERT_FALSE(r) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail) << c.body;
    }
  }
  // A pin record without "path" decodes; a folder entry without "name" does not.
  EXPECT_TRUE(decodeReply<WirePins>(R"({"pins":[{"id":1,"total_bytes":0,"on_disk_bytes":0,"hydrating":false}]})"));
  // Required keys differ by record: "name" identifies a folder entry, and WireStats needs
  // "mounted" even when a mountpoint is given.
  EXPECT_FALSE(decodeReply<WireDirStates>(R"({"entries":[{"id":1,"kind":"file","state":"synced","pin":"none"}]})"));
  EXPECT_FALSE(decodeReply<WireStats>(R"({"mountpoint":"/Volumes/Drive"})"));
  EXPECT_FALSE(decodeReply<WireResolved>(R"({"attr":{"id":1,"kind":"socket"}})"));
}

}  // namespace
}  // namespace vorn::finder_sync
