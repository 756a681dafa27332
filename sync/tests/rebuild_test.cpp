// Asking for a rebuild: the marker and the restart, the guard against a store rebuilt lately, and
// a marker that cannot be written.
#include "vorn/sync/rebuild.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vorn/testing/temp_dir.h"

namespace vorn::sync::rebuild {
namespace {

using namespace std::chrono_literals;

// Checks when ask_for_rebuild leaves a `rebuild-from-view` marker and calls the restart callback.
// Tests fill a temporary root with files, call the function on a manual clock and look at what is
// left on disk. Marker and restart must go together: both or neither. The helper here gives an
// empty string for a file it cannot open.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AskForRebuild, MarksAndRestartsUnlessRebuiltWithinTheHour) {
  runtime::ManualClock clock;  // 2026-01-01T00:00:00Z
  // Must equal the manual clock's starting time, since the ages in the table are worked out from
  // it.
  const std::uint64_t now_s = 1767225600;
  struct Case {
    std::string name;
    std::vector<std::string> beside;  // files already in the root
    bool marked;
  } cases[] = {
      {"a root without a set-aside store", {"meta.db"}, true},
      {"a store set aside two hours ago", {"meta.db", "meta.db.diverged-" + std::to_string(now_s - 7200)}, true},
      {"a store set aside a minute ago", {"meta.db", "meta.db.diverged-" + std::to_string(now_s - 60)}, false},
      {"exactly an hour ago is not less than an hour", {"meta.db.diverged-" + std::to_string(now_s - 3600)}, true},
      {"a name that carries no time", {"meta.db.diverged-soon"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::TempDir root;
    // The files are all written just now, so age can come only from the name: 60 seconds is under
    // 3600 and blocks the rebuild, 3600 is not under it and does not.
    for (const auto& f : c.beside) std::ofstream(root / f) << "x";
    int restarts = 0;
    ask_for_rebuild(root.path(), "global record 4 does not apply", [&] { ++restarts; }, clock);
    EXPECT_EQ(restarts, c.marked ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(root / "rebuild-from-view"), c.marked);
    if (c.marked) {
      EXPECT_EQ(read(root / "rebuild-from-view"), "global record 4 does not apply");
    }
    EXPECT_FALSE(std::filesystem::exists(root / "rebuild-from-view.partial"));
  }
}

TEST(AskForRebuild, AMarkerThatCannotBeWrittenAsksForNoRestart) {
  runtime::ManualClock clock;
  vorn::testing::TempDir dir;
  int restarts = 0;
  ask_for_rebuild(dir / "no such root", "diverged", [&] { ++restarts; }, clock);
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "no such root"));
}

}  // namespace
}  // namespace vorn::sync::rebuild
