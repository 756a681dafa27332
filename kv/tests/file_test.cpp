/*
 * Tests the functions that handle a database as files on disk: classifying it by its first bytes,
 * moving it, setting an unfinished one aside and removing it. A database here is a main file with
 * its -wal and -shm sidecars, and the tests check that the three stay together, since a WAL beside
 * the wrong main file could bring in foreign pages. Most contents are short made-up strings,
 * because these functions are tested without opening the files in SQLite.
 */
#include "vorn/kv/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "vorn/kv/db.h"
#include "vorn/kv/table.h"

namespace vorn::kv {
namespace {

class FileTest : public TempDirTest {};

TEST_F(FileTest, InspectNamesWhatTheFirstBytesSay) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    FileState want;
  };
  // The line between Zeroed and Foreign lies at nine bytes: nine zeros and an "x" are Zeroed,
  // eight zeros and an "x" are Foreign, and a shorter file counts as Zeroed if it is all zeros.
  // The s suffix keeps the zero bytes inside the literals; without it "\0" would become an empty
  // string and test the wrong case.
  std::vector<Case> cases = {
      {"empty", "", FileState::Empty},
      {"one zero byte", "\0"s, FileState::Zeroed},
      {"a page of zeros", std::string(4096, '\0'), FileState::Zeroed},
      {"nine zeros, then more", std::string(9, '\0') + "x", FileState::Zeroed},
      {"eight zeros, then more", std::string(8, '\0') + "x", FileState::Foreign},
      {"the SQLite header", "SQLite format 3\0rest"s, FileState::Database},
      {"an older format", "SQLite format 2\0rest"s, FileState::Foreign},
      {"a cut header", "SQLite for", FileState::Foreign},
      {"text", "hello world, not a db", FileState::Foreign},
  };
  for (const auto& c : cases) {
    spit(path(), c.bytes);
    EXPECT_EQ(inspect(path()), c.want) << c.what;
  }
  EXPECT_EQ(inspect(path("absent.db")), FileState::Missing);
  std::filesystem::create_directories(path("a-directory"));
  // A path that exists but cannot be read as a file must not be mistaken for a missing one.
  EXPECT_EQ(inspect(path("a-directory")), FileState::Unreadable);
}

TEST_F(FileTest, MovingADatabaseTakesItsSidecarsAndDropsStaleOnes) {
  spit(path("from.db"), "db");
  spit(wal_path(path("from.db")), "wal");
  // The destination has an older database with both sidecars; the source has no -shm.
  spit(path("to.db"), "old db");
  spit(wal_path(path("to.db")), "old wal");
  spit(shm_path(path("to.db")), "old shm");
  ASSERT_TRUE(move_database(path("from.db"), path("to.db")));
  EXPECT_EQ(slurp(path("to.db")), "db");
  EXPECT_EQ(slurp(wal_path(path("to.db"))), "wal");
  // The source had no -shm to put in its place, so the old one has to be deleted and not just left
  // unreplaced.
  EXPECT_FALSE(std::filesystem::exists(shm_path(path("to.db"))));
  EXPECT_FALSE(std::filesystem::exists(path("from.db")));
  EXPECT_FALSE(std::filesystem::exists(wal_path(path("from.db"))));

  auto missing = move_database(path("absent.db"), path("to.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<Error::Io>(missing.error().v));
  // The destination survives, so the source must be found missing before anything there is
  // removed.
  EXPECT_EQ(slurp(path("to.db")), "db") << "a failed move changes nothing";
}

TEST_F(FileTest, OnlyAZeroedFileIsMovedAside) {
  auto aside = path("t.db.unfinished");
  // The name is already taken, so moving aside has to replace what an earlier move left there.
  spit(aside, "an older unfinished file");
  spit(path(), std::string(9, '\0'));
  spit(wal_path(path()), "commits");
  EXPECT_EQ(move_aside_if_unfinished(path(), aside).value(), true);
  EXPECT_EQ(slurp(aside), std::string(9, '\0'));
  // The WAL may hold commits that the zeroed main file lacks, so it has to travel with it.
  EXPECT_EQ(slurp(wal_path(aside)), "commits");
  EXPECT_FALSE(std::filesystem::exists(path()));

  spit(path(), "");  // empty: SQLite makes a new database in it
  EXPECT_EQ(move_aside_if_unfinished(path(), aside).value(), false);
  spit(path(), "garbage that is not ours");
  EXPECT_EQ(move_aside_if_unfinished(path(), aside).value(), false);
  EXPECT_EQ(slurp(path()), "garbage that is not ours");
  std::filesystem::remove(path());
  // A missing file is no error: there was nothing to move, and the answer is false.
  EXPECT_EQ(move_aside_if_unfinished(path(), aside).value(), false);
}

TEST_F(FileTest, RemovingADatabaseRemovesAllThree) {
  { auto db = Db::open(path()); ASSERT_TRUE(db); }
  // The Db has closed by now, so both sidecars are written by hand to give the removal all three
  // files.
  spit(wal_path(path()), "w");
  spit(shm_path(path()), "s");
  ASSERT_TRUE(remove_database(path()));
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(wal_path(path())));
  EXPECT_FALSE(std::filesystem::exists(shm_path(path())));
  // Removing what is already gone succeeds, so a caller can repeat the removal.
  EXPECT_TRUE(remove_database(path()));
}

}  // namespace
}  // namespace vorn::kv
