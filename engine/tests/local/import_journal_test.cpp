// The import journal: replay of what a crash left, the rewrite at open, and the flushed changes.
#include "vorn/engine/import_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "vorn/platform/testing/power_cut_fs.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

codec::Uuid uuid(std::string_view text) { return *codec::Uuid::parse(text); }

const std::string id_a = "00000000-0000-4000-8000-00000000000a";
const std::string id_b = "00000000-0000-4000-8000-00000000000b";
const std::string dest = "11111111-1111-4111-8111-111111111111";
const std::string old = "22222222-2222-4222-8222-222222222222";

std::string put_line(const std::string& id, std::uint32_t attempts = 0, std::string extra = "") {
  return R"({"op":"put","id":")" + id + R"(","source_path":"/t/a b","dest":")" + dest +
         R"(","name":"a b","ino":7,"mtime_ns":-5,"size":3,"attempts":)" + std::to_string(attempts) + extra + "}";
}
std::string del_line(const std::string& id) { return R"({"op":"del","id":")" + id + R"("})"; }

class ImportJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-imports-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "imports";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_journal(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vorn.json", std::ios::binary) << text;
  }
  std::string journal() const {
    std::ifstream in(dir_ / "vorn.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::shared_ptr<ImportJournal> open() {
    auto j = ImportJournal::open(dir_);
    EXPECT_TRUE(j) << (j ? "" : j.error().text());
    return j ? *j : nullptr;
  }
  static PendingImport entry(const std::string& id) {
    PendingImport e;
    e.id = uuid(id);
    e.source_path = "/t/a b";
    e.dest = meta::NodeId{uuid(dest)};
    e.name = "a b";
    e.ino = 7;
    e.mtime_ns = -5;
    e.size = 3;
    return e;
  }

  fs::path root_, dir_;
};

TEST_F(ImportJournalTest, OpeningWithNothingThereMakesAnEmptyJournal) {
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->is_empty());
  EXPECT_TRUE(fs::exists(dir_ / "vorn.json"));
  EXPECT_EQ(journal(), "");
}

TEST_F(ImportJournalTest, ReplayKeepsExactlyThePendingEntries) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::pair<std::string, std::uint32_t>> want;  // id, attempts
  };
  const Case cases[] = {
      {"a put, then its del", put_line(id_a) + "\n" + del_line(id_a) + "\n", {}},
      {"the later put wins", put_line(id_a, 1) + "\n" + put_line(id_a, 4) + "\n", {{id_a, 4}}},
      {"a del of an unknown id", del_line(id_b) + "\n" + put_line(id_a) + "\n", {{id_a, 0}}},
      {"a torn last line", put_line(id_a) + "\n" + put_line(id_b).substr(0, 40), {{id_a, 0}}},
      {"carriage returns", put_line(id_b) + "\r\n" + put_line(id_a) + "\r\n", {{id_a, 0}, {id_b, 0}}},
      {"an unknown op", R"({"op":"move","id":")" + id_a + "\"}\n", {}},
      {"a duplicate key", put_line(id_a, 0, R"(,"size":3)") + "\n", {}},
      {"a key the format does not name", put_line(id_a, 2, R"(,"colour":[1,{"x":null}])") + "\n", {{id_a, 2}}},
      {"no attempts", R"({"op":"put","id":")" + id_a + R"(","source_path":"/s","dest":")" + dest +
                          R"(","name":"n","ino":1,"mtime_ns":1,"size":1})" + "\n",
       {}},
      {"attempts beyond 32 bits", put_line(id_a, 0).replace(put_line(id_a, 0).find("\"attempts\":0"), 12,
                                                            "\"attempts\":4294967296") +
                                      "\n",
       {}},
      {"a malformed id", put_line("00000000-0000-4000-8000-0000000000") + "\n", {}},
      {"characters after the object", put_line(id_a) + " x\n", {}},
      {"not an object", "[1,2]\n\n", {}},
      {"not UTF-8", put_line(id_a).replace(30, 1, "\xff") + "\n", {}},
      {"op last", R"({"id":")" + id_b + R"(","op":"del"})" + "\n", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    write_journal(tc.file);
    auto j = open();
    ASSERT_TRUE(j);
    const auto pending = j->pending();
    ASSERT_EQ(pending.size(), tc.want.size());
    std::string rewritten;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      EXPECT_EQ(pending[i].id, uuid(tc.want[i].first));
      EXPECT_EQ(pending[i].attempts, tc.want[i].second);
      rewritten += put_line(tc.want[i].first, tc.want[i].second) + "\n";
    }
    // Exactly the pending set, one put line each, by id.
    EXPECT_EQ(journal(), rewritten);
  }
}

TEST_F(ImportJournalTest, ReplacesIsWrittenOnlyWhenThereIsOne) {
  write_journal(put_line(id_a, 0, R"(,"replaces":null)") + "\n" + put_line(id_b, 0, R"(,"replaces":")" + old + "\"") +
                "\n");
  auto j = open();
  ASSERT_TRUE(j);
  const auto pending = j->pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].replaces, std::nullopt);
  EXPECT_EQ(pending[1].replaces, meta::NodeId{uuid(old)});
  const std::string once = journal();
  EXPECT_EQ(once, put_line(id_a) + "\n" + put_line(id_b, 0, R"(,"replaces":")" + old + "\"") + "\n");
  j.reset();
  ASSERT_TRUE(open());
  EXPECT_EQ(journal(), once) << "a second open changes nothing";
}

TEST_F(ImportJournalTest, ChangesAreAppendedAndSurviveTheNextOpen) {
  auto j = open();
  ASSERT_TRUE(j);
  // Put in the order b, a; listed by id.
  ASSERT_TRUE(j->put(entry(id_b)));
  ASSERT_TRUE(j->put(entry(id_a)));
  auto pending = j->pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, uuid(id_a));
  for (std::uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(j->tried(uuid(id_a)), n);
  ASSERT_TRUE(j->done(uuid(id_b)));
  const std::string before = journal();
  EXPECT_TRUE(j->done(uuid(id_b))) << "an id no longer pending";
  EXPECT_EQ(j->tried(uuid(id_b)), 0u);
  EXPECT_EQ(journal(), before) << "unknown ids write nothing";
  EXPECT_EQ(before, put_line(id_b) + "\n" + put_line(id_a) + "\n" + [] {
    std::string s;
    for (std::uint32_t n = 1; n <= 6; ++n) s += put_line(id_a, n) + "\n";
    return s;
  }() + del_line(id_b) + "\n");
  j.reset();

  auto again = open();
  ASSERT_TRUE(again);
  pending = again->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], [&] {
    auto e = entry(id_a);
    e.attempts = 6;
    return e;
  }());
}

TEST_F(ImportJournalTest, ASourcePathThatIsNotUtf8IsNotRecorded) {
  auto j = open();
  ASSERT_TRUE(j);
  auto e = entry(id_a);
  e.source_path = "/t/\xff";
  auto put = j->put(e);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(), "this Mac's disk: path contains invalid UTF-8 characters");
  EXPECT_TRUE(j->is_empty());
  EXPECT_EQ(journal(), "");
  // The next line is whole.
  ASSERT_TRUE(j->put(entry(id_b)));
  EXPECT_EQ(journal(), put_line(id_b) + "\n");
}

TEST_F(ImportJournalTest, AJournalThatCannotBeReadFailsTheOpen) {
  // A folder in the journal's place cannot be read (even by root) and is left as it is.
  fs::create_directories(dir_ / "vorn.json");
  std::ofstream(dir_ / "vorn.json" / "kept") << "x";
  EXPECT_FALSE(ImportJournal::open(dir_));
  EXPECT_TRUE(fs::exists(dir_ / "vorn.json" / "kept"));
}

TEST_F(ImportJournalTest, FingerprintsChangeWithSizeTimeOrInode) {
  const fs::path f = root_ / "f";
  std::ofstream(f) << "abc";
  const struct timespec times[2] = {{0, UTIME_OMIT}, {-2, 5}};  // before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto first = imports::fingerprint(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 3u);
  EXPECT_EQ(first->mtime_ns, -2'000'000'000 + 5);

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"size", [&] { std::ofstream(f, std::ios::app) << "d"; }},
      {"time", [&] {
         const struct timespec t[2] = {{0, UTIME_OMIT}, {100, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
       }},
      {"inode", [&] {
         std::ofstream(root_ / "g") << "abcd";
         fs::rename(root_ / "g", f);
       }},
  };
  auto last = *first;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.change();
    auto now = imports::fingerprint(f);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, last);
    last = *now;
  }
  EXPECT_FALSE(imports::fingerprint(root_ / "missing"));
}

// A child records imports and is killed at a random point; every open after it replays a whole
// journal: each entry is one the child put, with an attempt count it wrote, never a torn one.
TEST_F(ImportJournalTest, AKilledWriterLeavesAJournalThatReplays) {
  const int runs = std::getenv("VORN_CRASH_RUNS") ? std::atoi(std::getenv("VORN_CRASH_RUNS")) : 12;
  std::mt19937 rng(42);
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(dir_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto j = ImportJournal::open(dir_);
      if (!j) ::_exit(2);
      for (std::uint32_t i = 0;; ++i) {
        auto e = entry(id_a);
        e.id.bytes[15] = static_cast<std::uint8_t>(i % 200);
        if (!(*j)->put(e)) ::_exit(3);
        (void)(*j)->tried(e.id);
        if (i % 2 == 0 && !(*j)->done(e.id)) ::_exit(4);
      }
    }
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(2000, 30000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    auto j = open();
    ASSERT_TRUE(j);
    for (const auto& p : j->pending()) {
      EXPECT_EQ(p.source_path, "/t/a b");
      EXPECT_LE(p.attempts, 1u);
    }
  }
}


// What the journal acknowledged survives a power cut, also when the open's rewrite replaced the
// journal just before: its rename is on the disk before any line goes into the new file.
TEST_F(ImportJournalTest, WhatItAcknowledgedSurvivesAPowerCut) {
  using platform::testing::FsLoss;
  std::uint64_t seed = 0;
  for (const FsLoss loss : {FsLoss::All, FsLoss::Some, FsLoss::Torn}) {
    SCOPED_TRACE(static_cast<int>(loss));
    write_journal(put_line(id_a) + "\n");
    auto disk = std::make_shared<platform::testing::PowerCutFs>(std::vector<std::string>{dir_.string()});
    {
      auto j = ImportJournal::open(dir_, disk);
      ASSERT_TRUE(j) << j.error().text();
      ASSERT_TRUE((*j)->put(entry(id_b)));
      ASSERT_TRUE((*j)->done(uuid(id_a)));
    }
    disk->cut_now();
    disk->restore(loss, ++seed);
    auto again = open();
    ASSERT_TRUE(again);
    const auto pending = again->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, uuid(id_b));
  }
}

}  // namespace
}  // namespace vorn::engine
