// The upload queue's counts and the export of unsent bytes, with the engine's tasks held still so
// the staged files stay dirty.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using testing::DiskFixture;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UploadsTest : public DiskFixture {
 protected:
  void SetUp() override {
    auto c = config();
    c.local_reserve = 0;
    e = open_engine(std::move(c));
    ASSERT_TRUE(e);
  }
  void TearDown() override {
    if (e) (void)run(e->shutdown());
  }
  // A dirty staged file at `name` inside a folder "a" of the root.
  meta::NodeId in_folder(std::string_view name, std::string_view text) {
    auto folder = e->lookup(meta::NodeId::ROOT, "a");
    EXPECT_TRUE(folder);
    meta::NodeId folder_id;
    if (folder && *folder) {
      folder_id = **folder;
    } else {
      auto made = e->mkdir(meta::NodeId::ROOT, "a");
      EXPECT_TRUE(made);
      folder_id = *made;
    }
    auto id = e->create(folder_id, name);
    EXPECT_TRUE(id);
    stage(*e, *id, text);
    return *id;
  }

  std::shared_ptr<Engine> e;
};

TEST_F(UploadsTest, NothingDirtyExportsNothingAndCountsNothing) {
  fs::create_directory(root() / "out");
  auto done = run(e->export_unsent(root() / "out"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(fs::is_empty(root() / "out"));
  EXPECT_EQ(e->dirty_summary(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(e->pending().empty());
}

TEST_F(UploadsTest, UnsentBytesAreCopiedBelowTheDestinationUnderTheirDrivePaths) {
  staged_file(*e, "top", "at the root");
  in_folder("f", "in a folder");
  EXPECT_EQ(e->dirty_summary(), (std::pair<std::uint64_t, std::uint64_t>{2, 22}));
  EXPECT_EQ(e->pending_bytes(), 22u);
  EXPECT_EQ(e->pending().size(), 2u);
  fs::create_directory(root() / "out");
  auto done = run(e->export_unsent(root() / "out"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, (std::pair<std::uint64_t, std::uint64_t>{2, 22}));
  EXPECT_EQ(contents(root() / "out" / "top"), "at the root");
  EXPECT_EQ(contents(root() / "out" / "a" / "f"), "in a folder");
}

// A link planted in a shared destination must not turn the copy into a write elsewhere: not as a
// folder on the way, not as the file itself.
TEST_F(UploadsTest, ALinkPlantedInTheDestinationFailsTheFileAndWritesNothingElsewhere) {
  in_folder("f", "unsent");
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "f") << "precious";
  for (const bool link_the_file : {false, true}) {
    const fs::path out = root() / (link_the_file ? "out-file" : "out-folder");
    fs::create_directory(out);
    if (link_the_file) {
      fs::create_directory(out / "a");
      fs::create_symlink(elsewhere / "f", out / "a" / "f");
    } else {
      fs::create_directory_symlink(elsewhere, out / "a");
    }
    auto done = run(e->export_unsent(out));
    ASSERT_FALSE(done) << link_the_file;
    EXPECT_TRUE(std::holds_alternative<EngineError::Io>(done.error().v)) << done.error().text();
    EXPECT_EQ(contents(elsewhere / "f"), "precious") << link_the_file;
  }
}

}  // namespace
}  // namespace vorn::engine
