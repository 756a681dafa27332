// The daemon's handlers over real sockets on 127.0.0.1 and a real engine on a temporary drive:
// what reaches the engine, what comes back, and what the logs are allowed to hold.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "over_engine.h"
#include "support.h"
#include "vorn/engine/local_trash.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/log.h"
#include "vorn/testing/log.h"

namespace vorn::fskit {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::RawFrame;

// The root is reachable without a lookup; an id never handed out, or one past those handed out, is
// stale, by number or by the op's index.
TEST_F(OverEngine, UnknownItemsAreStaleAndTheRootIsKnown) {
  const std::string root = ask(R"({"seq":1,"op":"getattr","id":2})");
  EXPECT_NE(root.find(R"("ok":{)"), std::string::npos) << root;
  EXPECT_NE(root.find(R"("id":2)"), std::string::npos) << root;
  EXPECT_NE(root.find(R"("kind":"directory")"), std::string::npos) << root;
  const struct {
    std::string request;
    std::string reply;
  } stale[] = {
      {R"({"seq":2,"op":"getattr","id":3})", R"({"seq":2,"error":{"errno":"ESTALE","message":"unknown item 3"}})"},
      {R"({"seq":3,"op":2,"id":99})", R"({"seq":3,"error":{"errno":"ESTALE","message":"unknown item 99"}})"},
      {R"({"seq":4,"op":"getattr","id":0})", R"({"seq":4,"error":{"errno":"ESTALE","message":"unknown item 0"}})"},
      {R"({"seq":5,"op":"getattr","id":18446744073709551615})",
       R"({"seq":5,"error":{"errno":"ESTALE","message":"unknown item 18446744073709551615"}})"},
  };
  for (const auto& c : stale) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

// Nothing the handshake or set_token carries reaches a log line, at any level: not the key, not
// either proof, not the token.
TEST_F(OverEngine, LogsNeverHoldTheKeyAProofOrAToken) {
  vorn::testing::CapturedLog log(vorn::testing::LogCaptureOptions{.level = spdlog::level::trace, .as_default = false});
  runtime::log::add_sink(log.sink());
  runtime::log::set_level(spdlog::level::trace);

  ChannelKey::Bytes raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xa0 + i);
  const ChannelKey key(raw);
  daemon->require_channel_key(key);
  const std::string key_hex = channel::hex(raw);
  const std::string client_nonce(64, 'c');
  const std::string token = "token-0f9e8d7c6b5a";

  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const std::string challenge = ask(c, R"({"seq":1,"op":"authenticate","nonce":")" + client_nonce + R"("})");
  const std::string daemon_proof = key.daemon_proof(client_nonce);
  ASSERT_NE(challenge.find(daemon_proof), std::string::npos) << challenge;
  // A wrong proof first (it is logged as refused), then the right one.
  const std::string wrong(64, '0');
  EXPECT_NE(ask(c, R"({"seq":2,"op":"prove","proof":")" + wrong + R"("})").find("EPERM"), std::string::npos);
  const std::string again = ask(c, R"({"seq":3,"op":"authenticate","nonce":")" + client_nonce + R"("})");
  const auto at2 = again.find(R"("nonce":")");
  ASSERT_NE(at2, std::string::npos);
  const std::string client_proof = channel::client_proof(raw, again.substr(at2 + 9, 64));
  EXPECT_EQ(ask(c, R"({"seq":4,"op":"prove","proof":")" + client_proof + R"("})"), R"({"seq":4,"ok":{}})");
  ask(c, R"({"seq":5,"op":"set_token","token":")" + token + R"("})");
  ask(c, R"({"seq":6,"op":"getattr","id":2})");

  runtime::log::remove_sink(log.sink());
  runtime::log::set_level(spdlog::level::info);
  const std::string all = log.text();
  EXPECT_NE(all.find("request seq=6"), std::string::npos) << "the trace lines were not captured:\n" << all;
  for (const std::string& secret : {key_hex, daemon_proof, client_proof, token})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}



// The namespace operations in one drive, in order: each call's reply, whole for errors and by the
// parts that matter for records (ids are handed out from 3 in the order items are first met; the
// root's first listing meets the local Trash's ".Trashes", which takes 3).
TEST_F(OverEngine, NamespaceOperationsAnswerAsTheEngineDoes) {
  struct Step {
    std::string request;
    std::vector<std::string> parts;  // each must be in the reply
  };
  const std::vector<Step> steps = {
      {R"({"seq":1,"op":"readdir","dir":2})", {R"("id":3)", R"("name":".Trashes")"}},
      {R"({"seq":2,"op":"mkdir","dir":2,"name":"a"})", {R"("id":4)", R"("kind":"directory")", R"("parent":2)"}},
      {R"({"seq":3,"op":"create","dir":4,"name":"f"})", {R"("id":5)", R"("kind":"file")", R"("parent":4)"}},
      {R"({"seq":4,"op":"lookup","dir":2,"name":"x\"y"})",
       {R"({"seq":4,"error":{"errno":"ENOENT","message":"no \"x\\\"y\""}})"}},
      {R"({"seq":5,"op":"lookup","dir":2,"name":"a"})", {R"("id":4)"}},
      {R"({"seq":6,"op":"readdir","dir":4})", {R"("entries":[{"attr":{)", R"("id":5)", R"("name":"f")"}},
      {R"({"seq":7,"op":"symlink","dir":2,"name":"l","target":"a/f"})", {R"("id":6)", R"("kind":"symlink")"}},
      {R"({"seq":8,"op":"readlink","id":6})", {R"({"seq":8,"ok":{"target":"a/f"}})"}},
      {R"({"seq":9,"op":"set_mode","id":5,"mode":384})", {R"("mode":384)"}},
      {R"({"seq":10,"op":"set_times","id":5,"modified_ms":1000})", {R"("modified_ms":1000)"}},
      {R"({"seq":11,"op":"rename","from_dir":4,"from_name":"f","to_dir":2,"to_name":"g"})", {R"({"seq":11,"ok":{}})"}},
      {R"({"seq":12,"op":"lookup","dir":2,"name":"g"})", {R"("id":5)", R"("parent":2)"}},
      {R"({"seq":13,"op":"unlink","dir":2,"name":"g"})", {R"({"seq":13,"ok":{}})"}},
      {R"({"seq":14,"op":"lookup","dir":2,"name":"g"})", {R"("errno":"ENOENT")"}},
      {R"({"seq":15,"op":"readdir","dir":4})", {R"({"seq":15,"ok":{"entries":[]}})"}},
      {R"({"seq":16,"op":"rename","from_dir":2,"from_name":"a","to_dir":77,"to_name":"b"})",
       {R"({"seq":16,"error":{"errno":"ESTALE","message":"unknown item 77"}})"}},
      {R"({"seq":17,"op":"unlink","dir":78,"name":"a"})", {R"("message":"unknown item 78")"}},
      {R"({"seq":18,"op":"mkdir","dir":2,"name":"a"})", {R"("errno":"EEXIST")"}},
  };
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  for (const auto& step : steps) {
    const std::string reply = ask(c, step.request);
    for (const auto& part : step.parts) EXPECT_TRUE(has(reply, part)) << step.request << "\n  " << reply;
  }
}

// Listed ids are usable at once, by a connection that never looked them up.
TEST_F(OverEngine, ListedIdsAreUsableAtOnce) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(engine->create(*a, "one").has_value());
  ASSERT_TRUE(engine->create(*a, "two").has_value());
  ask(R"({"seq":1,"op":"readdir","dir":2})");
  const std::string a_id = std::to_string(daemon->ids().id(*a));
  const std::string listed = ask(R"({"seq":2,"op":"readdir","dir":)" + a_id + "}");
  EXPECT_TRUE(has(listed, R"("name":"one")") && has(listed, R"("name":"two")")) << listed;
  for (const char* name : {"one", "two"}) {
    const auto child = engine->lookup(*a, name);
    ASSERT_TRUE(child.has_value() && child->has_value());
    const std::string id = std::to_string(daemon->ids().id(**child));
    const std::string got = ask(R"({"seq":3,"op":"getattr","id":)" + id + "}");
    EXPECT_TRUE(has(got, R"("id":)" + id) && has(got, R"("parent":)" + a_id)) << got;
  }
}

// A rename into this user's Trash folder keeps the item on this Mac, one out of it puts it back,
// and one inside the Trash is an ordinary rename.
TEST_F(OverEngine, RenamesAcrossTheTrashsEdgeMoveToTheTrashAndPutBack) {
  ASSERT_TRUE(engine->mkdir(engine::trashes_id(), engine::trash::uid_name()).has_value());
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(engine->create(meta::NodeId::ROOT, "taken").has_value());
  const std::string trash = std::to_string(daemon->ids().id(engine::trash::uid_dir_id()));
  auto in_root = [&](const char* name) {
    auto hit = engine->lookup(meta::NodeId::ROOT, name);
    return hit.has_value() && hit->has_value();
  };
  auto in_trash = [&](const char* name) {
    auto hit = engine->lookup(engine::trash::uid_dir_id(), name);
    return hit.has_value() && hit->has_value();
  };
  auto rename = [&](const std::string& from, const char* from_name, const std::string& to, const char* to_name) {
    return ask(R"({"seq":1,"op":"rename","from_dir":)" + from + R"(,"from_name":")" + from_name +
               R"(","to_dir":)" + to + R"(,"to_name":")" + to_name + R"("})");
  };
  EXPECT_EQ(rename("2", "f", trash, "f"), R"({"seq":1,"ok":{}})");
  EXPECT_FALSE(in_root("f"));
  EXPECT_TRUE(in_trash("f"));
  EXPECT_EQ(rename(trash, "f", trash, "g"), R"({"seq":1,"ok":{}})");
  EXPECT_TRUE(in_trash("g"));
  EXPECT_TRUE(has(rename(trash, "g", "2", "taken"), R"("errno":"EEXIST")")) << "a put back replaces nothing";
  EXPECT_TRUE(in_trash("g"));
  EXPECT_EQ(rename(trash, "g", "2", "back"), R"({"seq":1,"ok":{}})");
  EXPECT_TRUE(in_root("back"));
  EXPECT_FALSE(in_trash("g"));
}

TEST_F(OverEngine, ResolveWalksNamesAndRefusesAbsolutePathsWithoutAMount) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  auto b = engine->mkdir(*a, "b");
  ASSERT_TRUE(b.has_value());
  auto cc = engine->create(*b, "c");
  ASSERT_TRUE(cc.has_value());
  const std::string root_node = R"("node":")" + meta::NodeId::ROOT.text() + R"(")";
  const std::string c_node = R"("node":")" + cc->text() + R"(")";
  struct Case {
    std::string path;
    std::vector<std::string> parts;
  };
  const std::vector<Case> unmounted = {
      {"", {R"("path":"")", root_node, R"("id":2)"}},
      {"./", {R"("path":"")", root_node}},
      {"./././", {R"("path":"")", root_node}},
      {".", {R"("path":".")", root_node}},
      {"a//./b/c/", {R"("path":"a//./b/c/")", c_node}},
      {"..", {R"({"seq":1,"error":{"errno":"ENOENT","message":"no such path: .."}})"}},
      {"a/../a", {R"("message":"no such path: a/../a")"}},
      {"/Volumes/Drive/a", {R"({"seq":1,"error":{"errno":"EINVAL","message":"an absolute path needs a mount"}})"}},
  };
  auto resolve = [&](const std::string& path) {
    return ask(R"({"seq":1,"op":"resolve","path":")" + path + R"("})");
  };
  for (const auto& c : unmounted) {
    const std::string got = resolve(c.path);
    for (const auto& part : c.parts) EXPECT_TRUE(has(got, part)) << c.path << "\n  " << got;
  }
  // A mount that failed leaves no mountpoint; one that is up is where absolute paths start.
  daemon->set_mount_state({.mountpoint = "/Volumes/Drive", .error = "mount refused", .mounted = false});
  EXPECT_TRUE(has(resolve("/Volumes/Drive"), "an absolute path needs a mount"));
  daemon->set_mount_state({.mountpoint = "/Volumes/Drive", .mounted = true});
  const std::vector<Case> mounted = {
      {"/Volumes/Drive", {R"("path":"")", root_node}},
      {"/Volumes/Drive/a//b/c", {R"("path":"a//b/c")", c_node}},
      {"/Volumes/Drive2/a", {R"("message":"/Volumes/Drive2/a is not under the mountpoint")"}},
      {"a/b/c", {c_node}},
  };
  for (const auto& c : mounted) {
    const std::string got = resolve(c.path);
    for (const auto& part : c.parts) EXPECT_TRUE(has(got, part)) << c.path << "\n  " << got;
  }
}

// Requests the daemon provoked on its own mount, answered under the guards without touching the
// drive; other requests go through.
TEST_F(OverEngine, GuardedRequestsLeaveTheDriveAlone) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  const std::string listed = ask(R"({"seq":1,"op":"readdir","dir":2})");
  const std::uint64_t a_id = daemon->ids().id(*a), f_id = daemon->ids().id(*f);

  // A create of a guarded name answers the folder that has it, and mkdir the file.
  daemon->guard(Guard::learn(2, "a"));
  daemon->guard(Guard::learn(2, "f"));
  daemon->guard(Guard::learn(2, "gone"));
  const std::string created = ask(R"({"seq":2,"op":"create","dir":2,"name":"a"})");
  EXPECT_TRUE(has(created, R"("id":)" + std::to_string(a_id)) && has(created, R"("kind":"directory")")) << created;
  const std::string made = ask(R"({"seq":3,"op":"mkdir","dir":2,"name":"f"})");
  EXPECT_TRUE(has(made, R"("id":)" + std::to_string(f_id)) && has(made, R"("kind":"file")")) << made;
  EXPECT_EQ(ask(R"({"seq":4,"op":"create","dir":2,"name":"gone"})"),
            R"({"seq":4,"error":{"errno":"ENOENT","message":"\"gone\" is gone again"}})");
  auto none = engine->lookup(meta::NodeId::ROOT, "gone");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "a guarded create made an item";
  // The guard covers its folder and name only.
  EXPECT_TRUE(has(ask(R"({"seq":5,"op":"create","dir":2,"name":"other"})"), R"("kind":"file")"));

  daemon->guard(Guard::forget(2, "f"));
  EXPECT_EQ(ask(R"({"seq":6,"op":"unlink","dir":2,"name":"f"})"),
            R"({"seq":6,"error":{"errno":"EPERM","message":"refused while the daemon refreshes the kernel's view"}})");
  EXPECT_TRUE(has(ask(R"({"seq":7,"op":"readdir","dir":2})"), R"("name":"f")"));
  daemon->unguard(Guard::forget(2, "f"));
  EXPECT_EQ(ask(R"({"seq":8,"op":"unlink","dir":2,"name":"f"})"), R"({"seq":8,"ok":{}})");

  // A size guard is taken once.
  daemon->guard(Guard::size(9, 0));
  EXPECT_TRUE(daemon->guarded(Guard::size(9, 0)));
  EXPECT_TRUE(daemon->take_guard(Guard::size(9, 0)));
  EXPECT_FALSE(daemon->take_guard(Guard::size(9, 0)));
  // An equal guard inserted twice is held once.
  daemon->guard(Guard::learn(3, "n"));
  daemon->guard(Guard::learn(3, "n"));
  daemon->unguard(Guard::learn(3, "n"));
  EXPECT_FALSE(daemon->guarded(Guard::learn(3, "n")));
  EXPECT_FALSE(daemon->guarded(Guard::forget(2, "a"))) << "kinds differ";
}

TEST_F(OverEngine, PathOrIdNamesAnItem) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  auto f = engine->create(*a, "f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(server::store::path_or_id(*engine, *f), "a/f");
  const auto stranger = meta::NodeId::make();
  EXPECT_EQ(server::store::path_or_id(*engine, stranger), stranger.text());
}

// ---- File contents and extended attributes ----------------------------------------------------


TEST_F(OverEngine, ReadsAndWritesGoThroughTheEngineAndRangesNeverWrap) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  const std::string id = std::to_string(daemon->ids().id(*f));
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  auto write = [&](const std::string& offset, std::string_view bytes) {
    return round_trip(c, R"({"seq":1,"op":"write","id":)" + id + R"(,"offset":)" + offset + "}", bytes).header;
  };
  auto read = [&](const std::string& offset, const std::string& len) {
    return round_trip(c, R"({"seq":2,"op":"read","id":)" + id + R"(,"offset":)" + offset + R"(,"len":)" + len + "}");
  };
  EXPECT_TRUE(has(write("0", "hello"), R"("size":5)"));
  EXPECT_TRUE(has(write("5", ""), R"("size":5)")) << "an empty write answers the attributes";

  const std::string max = "18446744073709551615";
  struct ReadCase {
    std::string offset, len, header, payload;
  } reads[] = {
      {"0", max, R"({"seq":2,"ok":{"len":5}})", "hello"},  // cut to the frame's limit, then to the file
      {"1", "3", R"({"seq":2,"ok":{"len":3}})", "ell"},
      {"4", max, R"({"seq":2,"ok":{"len":1}})", "o"},       // offset + len would wrap
      {max, max, R"({"seq":2,"ok":{"len":0}})", ""},
      {"9", "4", R"({"seq":2,"ok":{"len":0}})", ""},
  };
  for (const auto& rc : reads) {
    const RawFrame got = read(rc.offset, rc.len);
    EXPECT_EQ(got.header, rc.header) << rc.offset << "+" << rc.len;
    EXPECT_EQ(got.payload, rc.payload) << rc.offset << "+" << rc.len;
  }

  // An end past the largest signed 64-bit offset is refused before any staging; one at it is not
  // refused for its size (it may still fail on the disk).
  const std::string refused = R"("errno":"EINVAL","message":"invalid argument: a file cannot reach past 9223372036854775807 bytes")";
  EXPECT_TRUE(has(write("9223372036854775807", "x"), refused));
  EXPECT_TRUE(has(write(max, "x"), refused));
  EXPECT_TRUE(has(write("18446744073709551614", "xy"), refused)) << "offset + len wraps to 0";
  const auto cut = [&](const std::string& size) {
    return ask(c, R"({"seq":3,"op":"truncate","id":)" + id + R"(,"size":)" + size + "}");
  };
  EXPECT_TRUE(has(cut("9223372036854775808"), refused));
  EXPECT_TRUE(has(cut(max), refused));
  EXPECT_EQ(read("0", "10").payload, "hello") << "the refusals changed nothing";
}

TEST_F(OverEngine, TruncatesStageOnlyWhatChangesAndAnswerASizeGuardOnce) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  const std::string id = std::to_string(daemon->ids().id(*f));
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const auto cut = [&](std::uint64_t size) {
    return ask(c, R"({"seq":3,"op":"truncate","id":)" + id + R"(,"size":)" + std::to_string(size) + "}");
  };
  // Truncating an untouched empty file to its size makes no staged copy.
  EXPECT_TRUE(has(cut(0), R"("staged":false)")) << cut(0);

  // A durable "hello": cut to 3 starts from its content, cut to 0 starts empty.
  round_trip(c, R"({"seq":1,"op":"write","id":)" + id + R"(,"offset":0})", "hello");
  EXPECT_EQ(ask(c, R"({"seq":4,"op":"flush","id":)" + id + R"(,"wait":true})"), R"({"seq":4,"ok":{}})");
  EXPECT_TRUE(has(cut(3), R"("size":3)"));
  const auto read_all = [&] {
    return round_trip(c, R"({"seq":2,"op":"read","id":)" + id + R"(,"offset":0,"len":100})").payload;
  };
  EXPECT_EQ(read_all(), "hel");
  EXPECT_EQ(ask(c, R"({"seq":4,"op":"flush","id":)" + id + R"(,"wait":true})"), R"({"seq":4,"ok":{}})");
  EXPECT_TRUE(has(cut(0), R"("size":0)"));
  EXPECT_EQ(read_all(), "");
  round_trip(c, R"({"seq":1,"op":"write","id":)" + id + R"(,"offset":0})", "abcdef");

  // The coherence follower's truncate leaves the file alone once; the same truncate again cuts.
  daemon->guard(Guard::size(std::stoull(id), 2));
  EXPECT_TRUE(has(cut(2), R"("size":6)"));
  EXPECT_FALSE(daemon->guarded(Guard::size(std::stoull(id), 2))) << "taking the guard removes it";
  EXPECT_TRUE(has(cut(2), R"("size":2)"));
  EXPECT_EQ(read_all(), "ab");
}

// The flusher may retire a staged copy between its making and the change: a write or truncate
// stages again, four attempts in all, so three retirements pass and a fourth answers EIO with the
// file as it was.
TEST_F(OverEngine, AStagedCopyRetiredThreeTimesPassesAndFourTimesAnswersEio) {
  still();
  std::atomic<int> retire{0};
  engine::EngineProbe::set_after_staged(*engine, [&](const meta::NodeId& node) {
    if (retire.load() <= 0) return;
    --retire;
    EXPECT_TRUE(engine::EngineProbe::staging(*engine).remove(node));
  });
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const struct {
    std::string op;
    int retirements;
    std::string reply;  // a part of it
  } cases[] = {
      {"write", 3, R"("size":8)"},
      {"write", 4, R"("error":{"errno":"EIO","message":"this Mac's disk: staging kept being replaced under this write"})"},
      {"truncate", 3, R"("size":2)"},
      {"truncate", 4,
       R"("error":{"errno":"EIO","message":"this Mac's disk: staging kept being replaced under this truncate"})"},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string name = "f" + std::to_string(n++);
    auto f = engine->create(meta::NodeId::ROOT, name);
    ASSERT_TRUE(f.has_value());
    const std::string id = std::to_string(daemon->ids().id(*f));
    // A durable "hello" first, so each attempt stages from the file's content.
    round_trip(c, R"({"seq":1,"op":"write","id":)" + id + R"(,"offset":0})", "hello");
    ASSERT_EQ(ask(c, R"({"seq":2,"op":"flush","id":)" + id + R"(,"wait":true})"), R"({"seq":2,"ok":{}})");
    retire = k.retirements;
    const std::string reply =
        k.op == "write" ? round_trip(c, R"({"seq":3,"op":"write","id":)" + id + R"(,"offset":5})", "abc").header
                        : ask(c, R"({"seq":3,"op":"truncate","id":)" + id + R"(,"size":2})");
    EXPECT_TRUE(has(reply, k.reply)) << k.op << " " << k.retirements << "\n  " << reply;
    EXPECT_EQ(retire.load(), 0) << "every retirement was used";
    retire = 0;
    const std::string want = k.retirements > 3 ? "hello" : (k.op == "write" ? "helloabc" : "he");
    EXPECT_EQ(round_trip(c, R"({"seq":4,"op":"read","id":)" + id + R"(,"offset":0,"len":100})").payload, want)
        << k.op << " " << k.retirements;
  }
  engine::EngineProbe::set_after_staged(*engine, {});
}

TEST_F(OverEngine, FlushSyncAndStatfsAnswer) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  const std::string id = std::to_string(daemon->ids().id(*f));
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"seq":1,"op":"flush","id":)" + id + R"(,"wait":false})", R"({"seq":1,"ok":{}})"},  // nothing staged
      {R"({"seq":2,"op":"flush","id":)" + id + "}", R"({"seq":2,"ok":{}})"},
      {R"({"seq":3,"op":"flush","id":99,"wait":false})", R"({"seq":3,"error":{"errno":"ESTALE","message":"unknown item 99"}})"},
      {R"({"seq":4,"op":"sync","wait":false})", R"({"seq":4,"ok":{}})"},
      {R"({"seq":5,"op":"sync"})", R"({"seq":5,"ok":{}})"},
  };
  for (const auto& k : cases) EXPECT_EQ(ask(c, k.request), k.reply) << k.request;

  // More in use than the drive may hold: no room is left, never a wrapped figure.
  round_trip(c, R"({"seq":1,"op":"write","id":)" + id + R"(,"offset":0})", "hello");
  ASSERT_EQ(ask(c, R"({"seq":2,"op":"flush","id":)" + id + "}"), R"({"seq":2,"ok":{}})");
  engine->apply_allowance(0, 12, 10, false);
  ASSERT_GT(engine->used_bytes(), 2u);
  const std::string space = ask(c, R"({"seq":6,"op":"statfs"})");
  for (const char* part : {R"("total_bytes":12)", R"("unused_bytes":0)", R"("free_bytes":0)", R"("files":)"})
    EXPECT_TRUE(has(space, part)) << space;
}

// reseal counts what is due and rewrites it under the current key; without a key to seal with
// it is refused, and the report names failed files by path.
TEST_F(OverEngine, ResealCountsAndSealsUnderTheCurrentKey) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(ask(c, R"({"seq":1,"op":"reseal","apply":true})"),
            R"({"seq":1,"error":{"errno":"EINVAL","message":"invalid argument: this drive does not seal its files: there is no key to seal them with"}})");

  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  const std::string id = std::to_string(daemon->ids().id(*f));
  round_trip(c, R"({"seq":2,"op":"write","id":)" + id + R"(,"offset":0})", "abc");
  ASSERT_EQ(ask(c, R"({"seq":3,"op":"flush","id":)" + id + "}"), R"({"seq":3,"ok":{}})");

  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  const std::string ctx = "handlers-test-drive";
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()),
                                   std::vector<model::DriveKey>{model::DriveKey(4, k)}, 4);
  ASSERT_TRUE(ring.has_value());
  ASSERT_TRUE(engine->apply_keys(engine::Keys::Sealed{std::make_shared<const model::Keyring>(std::move(*ring))}));
  EXPECT_EQ(ask(c, R"({"seq":4,"op":"reseal","apply":false})"),
            R"({"seq":4,"ok":{"due":1,"due_bytes":3,"failed":[],"key_version":4,"sealed":0,"skipped":0}})");
  EXPECT_EQ(ask(c, R"({"seq":5,"op":"reseal","apply":true})"),
            R"({"seq":5,"ok":{"due":1,"due_bytes":3,"failed":[],"key_version":4,"sealed":1,"skipped":0}})");
  EXPECT_EQ(ask(c, R"({"seq":6,"op":"reseal","apply":true})"),
            R"({"seq":6,"ok":{"due":0,"due_bytes":0,"failed":[],"key_version":4,"sealed":0,"skipped":0}})");
}

TEST_F(OverEngine, ExtendedAttributesFollowTheirPolicies) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  const std::string id = std::to_string(daemon->ids().id(*f));
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const auto set = [&](const char* name, const char* policy, std::string_view value) {
    return round_trip(c, R"({"seq":1,"op":"setxattr","id":)" + id + R"(,"name":")" + name + R"(","policy":")" + policy +
                           R"("})",
                    value)
        .header;
  };
  const auto get = [&](const char* name) {
    return round_trip(c, R"({"seq":2,"op":"getxattr","id":)" + id + R"(,"name":")" + name + R"("})");
  };
  EXPECT_EQ(set("user.a", "any", "one"), R"({"seq":1,"ok":{}})");
  EXPECT_TRUE(has(set("user.a", "must_create", "two"), R"("errno":"EEXIST")"));
  EXPECT_TRUE(has(set("user.b", "must_replace", "two"), R"("errno":"ENOATTR")"));
  EXPECT_EQ(set("user.c", "must_create", ""), R"({"seq":1,"ok":{}})");
  const RawFrame a = get("user.a");
  EXPECT_EQ(a.header, R"({"seq":2,"ok":{"len":3}})");
  EXPECT_EQ(a.payload, "one") << "a refused must_create leaves the value";
  EXPECT_EQ(ask(c, R"({"seq":3,"op":"listxattr","id":)" + id + "}"), R"({"seq":3,"ok":{"names":["user.a","user.c"]}})");
  EXPECT_EQ(ask(c, R"({"seq":4,"op":"removexattr","id":)" + id + R"(,"name":"user.a"})"), R"({"seq":4,"ok":{}})");
  EXPECT_TRUE(has(get("user.a").header, R"("errno":"ENOATTR")"));
  EXPECT_TRUE(has(ask(c, R"({"seq":5,"op":"removexattr","id":)" + id + R"(,"name":"user.a"})"), R"("errno":"ENOATTR")"));
}

// ---- Feeds, badge views and Keep Downloaded -------------------------------------------------------

TEST_F(OverEngine, AFeedAnswersFromTheCursorAndSaysWhatWasLost) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const std::uint64_t start = engine->changes()->cursor();
  const std::string at_start = ask(c, R"({"seq":1,"op":"changes"})");
  EXPECT_EQ(at_start, R"({"seq":1,"ok":{"changes":[],"cursor":)" + std::to_string(start) + R"(,"lost":false}})");
  EXPECT_GE(daemon->changes_delivered(), start) << "raised by the form without since too";

  for (int i = 0; i < 5000; ++i) engine->changes()->attributes(*f);
  const std::string f_id = std::to_string(daemon->ids().id(*f));
  const std::string entry = R"({"id":)" + f_id + R"(,"kind":"attributes","name":null,"parent":null})";
  const auto count = [&](const std::string& reply) {
    std::size_t n = 0;
    for (auto at = reply.find(entry); at != std::string::npos; at = reply.find(entry, at + 1)) ++n;
    return n;
  };
  const std::string end = std::to_string(start + 5000);
  const struct {
    std::uint64_t since;
    bool lost;
  } cases[] = {{start, true}, {start + 903, true}, {start + 904, false}};
  for (const auto& k : cases) {
    const std::string got = ask(c, R"({"seq":2,"op":"changes","since":)" + std::to_string(k.since) + "}");
    EXPECT_EQ(count(got), 4096u) << k.since;
    EXPECT_TRUE(has(got, R"("cursor":)" + end + R"(,"lost":)" + (k.lost ? "true" : "false"))) << k.since;
  }
  EXPECT_EQ(daemon->changes_delivered(), start + 5000);

  const std::uint64_t states = engine->states()->cursor();
  EXPECT_EQ(ask(c, R"({"seq":3,"op":"state_changes"})"),
            R"({"seq":3,"ok":{"changes":[],"cursor":)" + std::to_string(states) + R"(,"lost":false}})");
}

TEST_F(OverEngine, BadgeViewsStopAtTheFirstFailureAndPinsTryEveryId) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  auto inner = engine->mkdir(*a, "inner");
  ASSERT_TRUE(inner.has_value());
  auto b = engine->create(meta::NodeId::ROOT, "b");
  ASSERT_TRUE(b.has_value());
  const std::string a_id = std::to_string(daemon->ids().id(*a));
  const std::string inner_id = std::to_string(daemon->ids().id(*inner));
  const std::string b_id = std::to_string(daemon->ids().id(*b));
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const struct {
    std::string request;
    std::vector<std::string> parts;
  } steps[] = {
      {R"({"seq":1,"op":"item_states","ids":[2,999999]})",
       {R"({"seq":1,"error":{"errno":"ESTALE","message":"unknown item 999999"}})"}},
      {R"({"seq":2,"op":"item_states","ids":[)" + b_id + ",2]}",
       {R"({"seq":2,"ok":{"states":[{"id":)" + b_id, R"(},{"id":2,)"}},
      {R"({"seq":3,"op":"dir_states","id":)" + inner_id + "}", {R"({"seq":3,"ok":{"entries":[]}})"}},
      {R"({"seq":4,"op":"dir_states","id":)" + b_id + "}", {R"({"seq":4,"error":{"errno":"ENOTDIR")"}},
      {R"({"seq":5,"op":"dir_states","id":)" + a_id + "}",
       {R"("entries":[{"id":)" + inner_id, R"("kind":"directory")", R"("name":"inner")"}},
      {R"({"seq":6,"op":"pin","ids":[)" + a_id + ",999999," + b_id + R"(],"on":true})",
       {R"({"seq":6,"error":{"errno":"ESTALE","message":"unknown item 999999"}})"}},
      // Both roots were made: the pin after the failing id too.
      {R"({"seq":7,"op":"pins"})", {R"("id":)" + a_id, R"("path":"/a")", R"("id":)" + b_id, R"("path":"/b")"}},
      {R"({"seq":8,"op":"pin_status","id":)" + a_id + "}", {R"({"seq":8,"ok":{"files":0,"hydrating":false,"id":)" + a_id}},
      {R"({"seq":9,"op":"pin_status","id":)" + inner_id + "}",
       {R"({"seq":9,"error":{"errno":"ENOENT","message":"not pinned"}})"}},
      {R"({"seq":10,"op":"item_states","ids":[)" + inner_id + "]}", {R"("kept":true)"}},
      // Giving back space of a root stops keeping it; nothing was downloaded, so nothing is counted.
      {R"({"seq":11,"op":"free_up_space","ids":[)" + b_id + "," + inner_id + "]}", {R"({"seq":11,"ok":{"bytes":0}})"}},
      {R"({"seq":12,"op":"free_up_space","ids":[999998,)" + b_id + "]}", {R"("message":"unknown item 999998")"}},
      {R"({"seq":13,"op":"pin","ids":[)" + a_id + R"(],"on":false})", {R"({"seq":13,"ok":{}})"}},
      {R"({"seq":14,"op":"pin_status","id":)" + a_id + "}", {R"("message":"not pinned")"}},
      {R"({"seq":15,"op":"clear_cache"})", {R"({"seq":15,"ok":{}})"}},
  };
  for (const auto& step : steps) {
    const std::string reply = ask(c, step.request);
    for (const auto& part : step.parts) EXPECT_TRUE(has(reply, part)) << step.request << "\n  " << reply;
  }
}

// The same daemon over an engine on a driven clock, so a follower's wait is seen to last exactly
// its 20 s.
class OverDrivenEngine : public OverEngine {
 protected:
  OverDrivenEngine() { clock = manual; }

  // Runs the runtime until a new sleeper parks on the clock.
  void await_sleeper(std::size_t before) {
    for (int i = 0; i < 2000 && manual->sleepers() <= before; ++i) settle(1);
    ASSERT_GT(manual->sleepers(), before);
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
};

TEST_F(OverDrivenEngine, AFollowerWaitsTwentySecondsFromItsStartOrUntilNewsPassesItsCursor) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  settle();
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  const std::uint64_t now = engine->changes()->cursor();

  // News after the cursor is answered as soon as it is pushed.
  std::size_t before = manual->sleepers();
  ASSERT_TRUE(c.send_frame(R"({"seq":1,"op":"changes","since":)" + std::to_string(now) + "}"));
  await_sleeper(before);
  engine->changes()->attributes(*f);
  auto news = c.read_frame();
  ASSERT_TRUE(news.has_value());
  EXPECT_TRUE(has(news->header, R"("cursor":)" + std::to_string(now + 1) + R"(,"lost":false)")) << news->header;
  EXPECT_TRUE(has(news->header, R"("kind":"attributes")")) << news->header;

  // A cursor past the feed's (kept from before a restart) waits the whole 20 s, however many
  // pushes wake it meanwhile, and is echoed back.
  const std::string ahead = std::to_string(now + 10);
  before = manual->sleepers();
  ASSERT_TRUE(c.send_frame(R"({"seq":2,"op":"changes","since":)" + ahead + "}"));
  await_sleeper(before);
  manual->advance(std::chrono::seconds(19));
  before = manual->sleepers();
  engine->changes()->attributes(*f);
  await_sleeper(before - 1);  // woken, it parks again on the same deadline
  char probe = 0;
  EXPECT_EQ(::recv(c.fd(), &probe, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "answered before its deadline";
  manual->advance(std::chrono::seconds(1));
  auto late = c.read_frame();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->header, R"({"seq":2,"ok":{"changes":[],"cursor":)" + ahead + R"(,"lost":false}})");
}

// A follower that goes away takes its long polls with it: nothing more can be asked on a closed
// connection, so its waits end at once instead of holding their request tasks (and whoever waits
// for them, a shutdown) until the deadline. The driven clock never moves here: only the close can
// end them. A client that only stopped sending still gets the ordinary empty answer.
TEST_F(OverDrivenEngine, AFollowersWaitsEndWhenItsConnectionCloses) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  settle();
  const std::string changes_at = std::to_string(engine->changes()->cursor());
  const std::string states_at = std::to_string(engine->states()->cursor());
  const auto& gauge = *daemon->frame_gauge();
  // Runs the runtime until `done` holds; bounded, so a wait that never ends fails the test.
  const auto until = [&](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      settle(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };

  {
    RawClient c(port());
    ASSERT_TRUE(c.connected());
    std::size_t before = manual->sleepers();
    ASSERT_TRUE(c.send_frame(R"({"seq":1,"op":"changes","since":)" + changes_at + "}"));
    await_sleeper(before);
    before = manual->sleepers();
    ASSERT_TRUE(c.send_frame(R"({"seq":2,"op":"state_changes","since":)" + states_at + "}"));
    await_sleeper(before);
    EXPECT_GT(gauge.held.load(), 0u) << "both polls hold their frames while they wait";
  }
  // The client is gone: both request tasks end and release their frames with no time passing.
  EXPECT_TRUE(until([&] { return gauge.held.load() == 0; })) << "a poll outlived its connection";

  RawClient half(port());
  ASSERT_TRUE(half.connected());
  const std::size_t before = manual->sleepers();
  ASSERT_TRUE(half.send_frame(R"({"seq":3,"op":"changes","since":)" + changes_at + "}"));
  await_sleeper(before);
  half.shut_write();
  EXPECT_TRUE(until([&] {
    char b = 0;
    return ::recv(half.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  })) << "a poll on a half-closed connection waited for its deadline";
  auto answer = half.read_frame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header, R"({"seq":3,"ok":{"changes":[],"cursor":)" + changes_at + R"(,"lost":false}})");
  EXPECT_TRUE(half.closed_by_peer());
}

}  // namespace
}  // namespace vorn::fskit
