// Three engines of one drive (three drive roots over one shared local-directory blob store), each
// with its own sync client against the test sync server (tools/sync/server.py), make random
// changes while the server drops connections, fails with 500 and 503, answers slowly and once
// rolls its log back. The third engine runs in a child process that is killed with SIGKILL at
// random points and started again over what its drive root kept. In the end every engine holds
// the same tree with the same contents; every version an engine acknowledged (a flush that
// returned) is in the server's log, as a file's content, a branch or a conflicted copy, so no
// write that raced another was dropped; and every file an engine acknowledged in its own folder
// reads the same on all three.
//
// The blobs are a local directory, and once more (one run) the test bucket in moto.
// VORN_SYNC_RUNS sets how many seeded runs (2 and 1 by default). VORN_SYNC_SOAK=1 makes each run 10,000
// operations across the three engines and prints the server's log, each store's size and each
// engine's memory at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorn/base/overloaded.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/meta/record.h"
#include "vorn/net/http.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/sync/syncer.h"
#include "vorn/sync/wire.h"
#include "vorn/testing/peer.h"
#include "vorn/testing/temp_dir.h"

extern char** environ;

namespace vorn::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using meta::NodeId;

constexpr int contended_files = 4;
constexpr std::size_t content_bytes = 64;

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Where one engine lives and whom it talks to.
struct Place {
  fs::path root;
  fs::path blobs;
  std::string url;
  std::string drive;
  std::string moto_prefix;  // empty: the blobs are the local directory, else under this prefix in moto
};

std::shared_ptr<engine::Engine> open_engine(runtime::Runtime& rt, const Place& p) {
  auto c = engine::EngineConfig::make(p.root / "drive");
  c.trash_dir = p.root / "trash";
  c.cache = storage::CacheOptions{.dir = p.root / "cache", .min_free_bytes = 0};
  SyncConfig s = SyncConfig::make(p.url);
  s.drive = p.drive;
  s.backstop = 500ms;
  s.backoff_base = 20ms;
  c.sync = std::move(s);
  engine::EngineHost h;
  h.executor = rt.executor();
  h.blocking = &rt.blocking();
  h.clock = runtime::real_clock();
  h.start_sync = &Syncer::with_signal;
  storage::SharedStore store;
  if (p.moto_prefix.empty()) {
    auto local = storage::S3Store::local_dir(p.blobs, rt.executor());
    if (!local) {
      ADD_FAILURE() << "the blob store: " << local.error().text();
      return nullptr;
    }
    store = *local;
  } else {
    auto remote = engine::testing::moto(p.moto_prefix);
    if (!remote) {
      ADD_FAILURE() << "moto is not running";
      return nullptr;
    }
    store = *remote;
  }
  auto e = rt.block_on(engine::Engine::open(std::move(c), std::move(store), std::move(h)));
  if (!e) {
    ADD_FAILURE() << "open " << p.root << ": " << e.error().text();
    return nullptr;
  }
  return *e;
}

// The folders every engine works in, known to all before the race.
struct Layout {
  NodeId shared;  // names made, renamed, deleted and tagged by all
  std::vector<NodeId> contended;  // files all three write, never renamed or deleted
  std::vector<NodeId> own;  // one folder per engine, touched by no other
};

std::optional<Layout> find_layout(engine::Engine& e) {
  Layout l;
  auto shared = e.lookup(NodeId::ROOT, "shared");
  auto contended = e.lookup(NodeId::ROOT, "contended");
  if (!shared || !*shared || !contended || !*contended) return std::nullopt;
  l.shared = **shared;
  for (int i = 0; i < contended_files; ++i) {
    auto f = e.lookup(**contended, "c" + std::to_string(i));
    if (!f || !*f) return std::nullopt;
    l.contended.push_back(**f);
  }
  for (int i = 0; i < 3; ++i) {
    auto o = e.lookup(NodeId::ROOT, "own " + std::to_string(i));
    if (!o || !*o) return std::nullopt;
    l.own.push_back(**o);
  }
  return l;
}

// What an engine did, one line per entry, appended as it happens: a process killed with SIGKILL
// keeps every line it wrote.
class Journal {
 public:
  explicit Journal(fs::path file) : file_(std::move(file)) {}
  void add(const std::string& line) {
    const std::string out = line + "\n";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    ::close(fd);
  }
  std::vector<std::vector<std::string>> lines() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> words;
      std::size_t at = 0;
      while (at <= line.size()) {
        const std::size_t sp = line.find(' ', at);
        words.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
      }
      out.push_back(std::move(words));
    }
    return out;
  }
  std::uint64_t ops() const {
    std::uint64_t n = 0;
    for (const auto& l : lines())
      if (!l.empty() && l[0] == "op") ++n;
    return n;
  }

 private:
  fs::path file_;
};

std::string padded(std::string text) {
  text.resize(content_bytes, '.');
  return text;
}

// Writes `text` over the file's whole content and flushes it: true once the engine acknowledged
// it (the version recorded, its content in the blob store, the log checkpointed).
bool write_and_flush(runtime::Runtime& rt, engine::Engine& e, const NodeId& file, const std::string& text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto w = rt.block_on(e.write(file, 0, bytes));
  if (!w) return false;
  auto f = rt.block_on(e.flush(file));
  return f.has_value();
}

// One random operation of engine `who` in its `life` (a count of starts).
void one_op(runtime::Runtime& rt, engine::Engine& e, std::mt19937& rng, const Layout& l, int who, int life, int step,
            Journal& journal) {
  journal.add("op");
  std::vector<std::string> names;
  if (auto entries = e.readdir(l.shared))
    for (const auto& [n, a] : *entries) names.push_back(n);
  const std::string name = "n" + std::to_string(rng() % 10);
  const auto pick = [&] { return names[rng() % names.size()]; };
  const std::string tag = std::to_string(who) + "-" + std::to_string(life) + "-" + std::to_string(step);
  switch (rng() % 10) {
    case 0:
      (void)e.mkdir(l.shared, name);
      break;
    case 1:
      (void)e.create(l.shared, name);
      break;
    case 2:
      if (!names.empty()) (void)e.rename(l.shared, pick(), l.shared, name);
      break;
    case 3:
      if (!names.empty()) (void)e.unlink(l.shared, pick());
      break;
    case 4:
      if (!names.empty()) {
        if (auto id = e.lookup(l.shared, pick()); id && *id) {
          const std::vector<std::uint8_t> value(tag.begin(), tag.end());
          (void)e.set_xattr(**id, "user.tag", value, engine::XattrPolicy::Any);
        }
      }
      break;
    case 5:
    case 6:
    case 7: {
      const NodeId file = l.contended[rng() % l.contended.size()];
      if (!write_and_flush(rt, e, file, padded(tag + " contended"))) break;
      auto base = e.base_of(file);
      if (base)
        if (const auto* v = std::get_if<meta::Base::Version>(&base->v)) journal.add("version " + v->id.text());
      break;
    }
    default: {
      const std::string mine = "made-" + tag;
      auto id = e.create(l.own[static_cast<std::size_t>(who)], mine);
      if (!id) break;
      const std::string text = padded(tag + " own");
      if (write_and_flush(rt, e, *id, text)) journal.add("own " + mine + " " + text);
    }
  }
  e.nudge();
}

// The child engine: works until its budget of operations (counted over all its lives) is spent,
// then shuts down in order. Started only by the convergence test, which passes its place.
TEST(ConvergeEnginesChild, Run) {
  if (env_of("VORN_CONVERGE_CHILD").empty())
    GTEST_SKIP() << "the convergence test's child engine: it runs only when that test starts it";
  const Place p{env_of("VORN_CONVERGE_ROOT"), env_of("VORN_CONVERGE_BLOBS"), env_of("VORN_CONVERGE_URL"),
                env_of("VORN_CONVERGE_DRIVE"), env_of("VORN_CONVERGE_MOTO_PREFIX")};
  const std::uint64_t budget = std::stoull(env_of("VORN_CONVERGE_OPS"));
  const int life = std::stoi(env_of("VORN_CONVERGE_LIFE"));
  std::mt19937 rng(static_cast<unsigned>(std::stoul(env_of("VORN_CONVERGE_SEED"))));
  Journal journal(p.root / "journal");
  runtime::Runtime rt({.threads = 3, .blocking_threads = 2});
  auto e = open_engine(rt, p);
  ASSERT_TRUE(e);
  std::optional<Layout> l;
  for (int i = 0; i < 600 && !l; ++i) {
    l = find_layout(*e);
    if (!l) {
      e->nudge();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(l) << "the layout never arrived";
  for (int step = 0; journal.ops() < budget; ++step) one_op(rt, *e, rng, *l, 2, life, step, journal);
  auto down = rt.block_on(e->shutdown());
  EXPECT_TRUE(down) << down.error().text();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM")) std::printf("child engine (life %d) peak memory: %s\n", life, line.c_str() + 6);
}

class ConvergeEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = env_of("VORN_TEST_SYNC_URL");
    VORN_NEED_PEER(!url_.empty(), "the test sync server (VORN_TEST_SYNC_URL)");
    http_ = *net::Client::make(rt_.executor(), net::Settings{});
  }

  net::Response request(net::Method method, const std::string& url, const std::string& body,
                        const std::optional<std::string>& bearer = std::nullopt) {
    net::Request req{method, url, {{"content-type", "application/json"}}};
    if (bearer) req.headers.push_back({"authorization", "Bearer " + *bearer, true});
    req.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
    req.max_body_bytes = 1ull << 30;
    auto r = rt_.block_on(http_->request(req));
    if (!r) {
      ADD_FAILURE() << url << ": " << r.error().text();
      return {};
    }
    return std::move(*r);
  }
  void control(const std::string& what, const std::string& members) {
    const std::string body = R"({"drive":")" + drive_ + "\"" + (members.empty() ? "" : "," + members) + "}";
    EXPECT_EQ(request(net::Method::Post, url_ + "/_control/" + what, body).status, 200u) << what << " " << body;
  }
  std::string drive_url(std::string_view endpoint) const { return url_ + "/v1/drives/" + drive_ + "/" + std::string(endpoint); }
  static std::string text_of(const net::Response& r) { return {reinterpret_cast<const char*>(r.body.data()), r.body.size()}; }
  std::uint64_t head() {
    auto h = wire::read<wire::Head>(text_of(request(net::Method::Get, drive_url(wire::endpoint_head), "", observer_.text())));
    EXPECT_TRUE(h) << h.error().text();
    return h ? h->gseq : 0;
  }
  // The server's whole log, as a device that never pushes reads it.
  std::vector<meta::GlobalRecord> log() {
    std::vector<meta::GlobalRecord> out;
    for (;;) {
      const std::string url = drive_url(wire::endpoint_records) + "?since=" + std::to_string(out.size()) + "&limit=5000";
      auto page = wire::read<Page>(text_of(request(net::Method::Get, url, "", observer_.text())));
      EXPECT_TRUE(page) << page.error().text();
      if (!page || page->records.empty()) return out;
      for (auto& g : page->records) out.push_back(std::move(g));
    }
  }

  // Starts the child engine's next life; its pid.
  pid_t start_child(const Place& p, std::uint64_t budget, int life, unsigned seed) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VORN_CONVERGE_CHILD=1");
    env.push_back("VORN_CONVERGE_ROOT=" + p.root.string());
    env.push_back("VORN_CONVERGE_BLOBS=" + p.blobs.string());
    env.push_back("VORN_CONVERGE_URL=" + p.url);
    env.push_back("VORN_CONVERGE_DRIVE=" + p.drive);
    env.push_back("VORN_CONVERGE_MOTO_PREFIX=" + p.moto_prefix);
    env.push_back("VORN_CONVERGE_OPS=" + std::to_string(budget));
    env.push_back("VORN_CONVERGE_LIFE=" + std::to_string(life));
    env.push_back("VORN_CONVERGE_SEED=" + std::to_string(seed));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // This very program, even when its file was replaced since it started.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ConvergeEnginesChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }
  // Waits for the child to end by itself (within `limit`); its exit status, or -1 once killed.
  static int wait_child(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Kills the child mid-flight, if it still runs; its exit status (as `wait_child` gives it) when
  // it had ended by itself. Once reaped the pid is no longer ours to wait on or signal.
  static std::optional<int> kill_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }

  // Pauses the in-process engines and waits until none has a request under way, so that nothing
  // they read can be lost by a roll-back.
  static void quiesce(const std::vector<std::shared_ptr<engine::Engine>>& engines) {
    for (auto& e : engines) e->set_paused(true);
    std::vector<std::uint64_t> last;
    for (int still = 0, i = 0; still < 10 && i < 1000; ++i) {
      std::vector<std::uint64_t> now;
      for (auto& e : engines) {
        const auto st = e->sync_stats();
        now.push_back(st ? st->heads + st->pages + st->pushes : 0);
      }
      still = now == last ? still + 1 : 0;
      last = std::move(now);
      std::this_thread::sleep_for(100ms);
    }
  }

  // The roll-back in the fault mix: with the child dead and the others paused and idle, a device
  // nobody else is pushes two records that no engine reads, and the server then loses them under
  // a new incarnation that it trusts through the head before them.
  void roll_back(const std::vector<std::shared_ptr<engine::Engine>>& engines, int n) {
    quiesce(engines);
    const std::uint64_t before = head();
    const meta::DeviceId phantom = meta::DeviceId::make();
    for (std::uint64_t i = 1; i <= 2; ++i) {
      const meta::WalRecord r{meta::WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "lost " + std::to_string(n) + " " + std::to_string(i), 0}};
      EXPECT_EQ(request(net::Method::Post, drive_url(wire::endpoint_records), wire::push_body(i, r), phantom.text()).status, 200u);
    }
    EXPECT_EQ(head(), before + 2);
    control("rollback", R"("to":)" + std::to_string(before) + R"(,"incarnation":"after roll-back )" + std::to_string(n) +
                            R"(","trusted_through":)" + std::to_string(before));
    for (auto& e : engines) e->set_paused(false);
  }

  void script_faults(std::mt19937& rng) {
    for (unsigned i = 0, n = rng() % 3; i < n; ++i) {
      switch (rng() % 5) {
        case 0: control("fault", R"("endpoint":"push","drop":true)"); break;
        case 1: control("fault", R"("endpoint":"push","status":500,"body":"busy","headers":{"x-request-id":"r-1"})"); break;
        case 2: control("fault", R"("endpoint":"page","delay_ms":150)"); break;
        case 3: control("fault", R"("endpoint":"head","status":503,"body":"later")"); break;
        default: control("fault", R"("endpoint":"wait","drop":true)"); break;
      }
    }
  }

  // Every engine quiet (nothing dirty, nothing pending) at the server's head, twice in a row.
  bool settled(const std::vector<std::shared_ptr<engine::Engine>>& engines) {
    int in_a_row = 0;
    for (int i = 0; i < 1200; ++i) {
      for (auto& e : engines) e->nudge();
      std::this_thread::sleep_for(100ms);
      const std::uint64_t h = head();
      bool all = true;
      for (auto& e : engines) {
        const auto st = e->sync_stats();
        all = all && st && st->pending == 0 && st->cursor == h && e->quiet();
      }
      in_a_row = all ? in_a_row + 1 : 0;
      if (in_a_row == 3) return true;
    }
    return false;
  }

  // The tree as one text: each item's path, kind, mode, size, tags and content. The virtual
  // `.Trashes` is left out: each Mac's Trash is its own.
  std::string dump(engine::Engine& e, const NodeId& folder, const std::string& path) {
    std::string out;
    auto entries = e.readdir(folder);
    EXPECT_TRUE(entries) << path;
    if (!entries) return out;
    std::map<std::string, engine::Attr> sorted(entries->begin(), entries->end());
    for (const auto& [name, a] : sorted) {
      if (folder == NodeId::ROOT && name == ".Trashes") continue;
      const std::string p = path + "/" + name;
      out += p + " kind=" + std::to_string(static_cast<int>(a.kind)) + " mode=" + std::to_string(a.mode) +
             " size=" + std::to_string(a.size);
      for (const auto& x : a.xattr_names) {
        auto v = e.xattr(a.id, x);
        out += " " + x + "=" + (v ? std::string(v->begin(), v->end()) : "?");
      }
      if (a.kind == engine::Kind::File) {
        auto bytes = rt_.block_on(e.read(a.id, 0, a.size));
        EXPECT_TRUE(bytes) << p << ": " << bytes.error().text();
        if (bytes) out += " content=" + std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      }
      out += "\n";
      if (a.kind == engine::Kind::Directory) out += dump(e, a.id, p);
    }
    return out;
  }

  // The seeded runs over one kind of blob store (see the file's head); empty `moto`: a local
  // directory.
  void converge(const std::string& moto, int default_runs);

  runtime::Runtime rt_{{.threads = 4, .blocking_threads = 2}};
  std::string url_, drive_;
  std::shared_ptr<net::Client> http_;
  const meta::DeviceId observer_ = meta::DeviceId::make();
};

TEST_F(ConvergeEngines, ThreeEnginesAgreeAfterFaultsARollBackAndKills) { converge("", 2); }

TEST_F(ConvergeEngines, ThreeEnginesOverMotoAgree) {
  VORN_NEED_PEER(!env_of("VORN_TEST_MOTO_URL").empty(), "moto (VORN_TEST_MOTO_URL)");
  converge("converge-" + meta::DeviceId::make().short_form(), 1);
}

void ConvergeEngines::converge(const std::string& moto, int default_runs) {
  const bool soak = !env_of("VORN_SYNC_SOAK").empty();
  const int runs = env_of("VORN_SYNC_RUNS").empty() ? default_runs : std::stoi(env_of("VORN_SYNC_RUNS"));
  const std::uint64_t ops_each = soak ? 3334 : 30;
  const int kills = soak ? 12 : 2;
  int passed = 0;
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int run = 0; run < runs; ++run) {
    const int failures_before = result.total_part_count();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    vorn::testing::TempDir dir;
    drive_ = "engines-" + meta::DeviceId::make().short_form();
    control("drive", R"("wait_secs":2)");
    std::vector<Place> places;
    const std::string prefix = moto.empty() ? "" : moto + "-" + std::to_string(run);
    for (int i = 0; i < 3; ++i) places.push_back({dir / ("e" + std::to_string(i)), dir / "blobs", url_, drive_, prefix});
    for (auto& p : places) fs::create_directories(p.root);
    fs::create_directories(dir / "blobs");

    std::vector<std::shared_ptr<engine::Engine>> engines{open_engine(rt_, places[0]), open_engine(rt_, places[1])};
    ASSERT_TRUE(engines[0] && engines[1]);
    {
      engine::Engine& e = *engines[0];
      ASSERT_TRUE(e.mkdir(NodeId::ROOT, "shared"));
      auto contended = e.mkdir(NodeId::ROOT, "contended");
      ASSERT_TRUE(contended);
      for (int i = 0; i < contended_files; ++i) ASSERT_TRUE(e.create(*contended, "c" + std::to_string(i)));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.mkdir(NodeId::ROOT, "own " + std::to_string(i)));
    }
    std::optional<Layout> layout;
    for (int i = 0; i < 600 && !layout; ++i) {
      engines[0]->nudge();
      engines[1]->nudge();
      std::this_thread::sleep_for(100ms);
      layout = find_layout(*engines[1]);
    }
    ASSERT_TRUE(layout) << "the layout never reached the second engine";

    // Two engines work on threads of their own; the child works and is killed meanwhile.
    std::vector<std::thread> workers;
    for (int who = 0; who < 2; ++who) {
      workers.emplace_back([&, who, wseed = rng()] {
        std::mt19937 r(wseed);
        Journal journal(places[static_cast<std::size_t>(who)].root / "journal");
        for (std::uint64_t step = 0; step < ops_each; ++step)
          one_op(rt_, *engines[static_cast<std::size_t>(who)], r, *layout, who, 0, static_cast<int>(step), journal);
      });
    }
    Journal child_journal(places[2].root / "journal");
    int life = 0;
    pid_t child = start_child(places[2], ops_each, life, rng());
    std::optional<int> ended;  // the child's exit status when it spent its budget before a kill
    for (int k = 0; k < kills; ++k) {
      script_faults(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 2500));
      ended = kill_child(child);
      if (ended) break;  // it spent its budget first
      // The server may still be finishing the dead engine's last request.
      std::this_thread::sleep_for(200ms);
      if (k == 0) roll_back(engines, run);
      child = start_child(places[2], ops_each, ++life, rng());
    }
    for (auto& w : workers) w.join();
    if (!ended) ended = wait_child(child, soak ? std::chrono::seconds(7200) : std::chrono::seconds(600));
    EXPECT_EQ(*ended, 0) << "the child engine's last life";
    script_faults(rng);

    // The child's store comes into this process for the end: every engine settles.
    engines.push_back(open_engine(rt_, places[2]));
    ASSERT_TRUE(engines[2]);
    ASSERT_TRUE(settled(engines)) << "the engines never settled at the server's head";

    const std::string agreed = dump(*engines[0], NodeId::ROOT, "");
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(dump(*engines[i], NodeId::ROOT, ""), agreed) << "engine " << i;
    EXPECT_EQ(agreed.find("/lost "), std::string::npos) << "records the roll-back lost came back";

    // Every version acknowledged anywhere is in the log: as a file's content, a branch, or a
    // conflicted copy made again with it.
    std::set<std::string> logged;
    const std::vector<meta::GlobalRecord> records = log();
    for (const auto& g : records) {
      std::visit(Overloaded{
                     [&](const meta::WalRecord::SetContent& r) { logged.insert(r.version.id.text()); },
                     [&](const meta::WalRecord::Branch& r) { logged.insert(r.version.id.text()); },
                     [&](const meta::WalRecord::Restore& r) { logged.insert(r.version.id.text()); },
                     [](const auto&) {},
                 },
                 g.record.v);
    }
    std::uint64_t acknowledged = 0, own_files = 0;
    for (int who = 0; who < 3; ++who) {
      for (const auto& line : Journal(places[static_cast<std::size_t>(who)].root / "journal").lines()) {
        if (line.size() == 2 && line[0] == "version") {
          ++acknowledged;
          EXPECT_TRUE(logged.contains(line[1])) << "engine " << who << " acknowledged version " << line[1];
        }
        if (line.size() >= 3 && line[0] == "own") {
          ++own_files;
          const std::string text = line[2] + (line.size() > 3 ? " " + line[3] : "");
          for (auto& e : engines) {
            auto id = e->lookup(layout->own[static_cast<std::size_t>(who)], line[1]);
            ASSERT_TRUE(id && *id) << "engine " << who << " acknowledged " << line[1];
            auto bytes = rt_.block_on(e->read(**id, 0, content_bytes));
            ASSERT_TRUE(bytes);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), text) << line[1];
          }
        }
      }
    }
    std::uint64_t conflicts = 0;
    for (auto& e : engines) conflicts += e->sync_stats()->conflicts;
    std::printf("run %d: %zu records in the log, %llu acknowledged versions, %llu own files, %d kills, %llu conflicts\n",
                run, records.size(), static_cast<unsigned long long>(acknowledged),
                static_cast<unsigned long long>(own_files), life, static_cast<unsigned long long>(conflicts));
    if (soak) {
      const std::string all = text_of(request(net::Method::Get, url_ + "/_control/log/" + drive_, ""));
      const auto counts = all.find("\"counts\"");
      std::printf("server log: %zu records, requests %s\n", records.size(),
                  counts == std::string::npos ? "?" : all.substr(counts, all.find('}', counts) - counts + 1).c_str());
      for (std::size_t i = 0; i < 3; ++i) {
        std::uintmax_t bytes = 0;
        for (const auto& f : fs::directory_iterator(places[i].root / "drive"))
          if (f.is_regular_file() && f.path().filename().string().starts_with("meta.db")) bytes += f.file_size();
        std::printf("engine %zu: store %ju bytes, %llu operations\n", i, bytes,
                    static_cast<unsigned long long>(Journal(places[i].root / "journal").ops()));
      }
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM")) std::printf("engines 0 and 1 (and the end of 2) in one process, peak memory: %s\n", line.c_str() + 6);
    }
    for (auto& e : engines) {
      auto down = rt_.block_on(e->shutdown());
      EXPECT_TRUE(down) << down.error().text();
    }
    engines.clear();
    if (result.total_part_count() == failures_before) ++passed;
  }
  std::printf("convergence runs of three engines over %s passed: %d of %d\n", moto.empty() ? "a local directory" : "moto", passed, runs);
}

}  // namespace
}  // namespace vorn::sync
