// The engine following the drive's root .gitignore: the size limit, and the back-off of a file
// that cannot be read, on a driven clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vorn/engine/local_only.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/model/encoder.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

class LocalRulesTest : public EngineFixture {
 protected:
  LocalRulesTest() { clock = manual; }

  // An engine with local-only rules (no patterns of its own) and no task running, so only the
  // test ticks the rules.
  std::shared_ptr<Engine> open() {
    auto c = config();
    c.paused = true;
    c.cache.reset();
    c.local_only = LocalOnlyConfig{.mirror_dir = root() / "drive" / "local", .patterns = {}};
    auto e = open_engine(std::move(c));
    if (!e) return nullptr;
    for (std::size_t i = 0; i < slot_count; ++i) run(EngineProbe::stop_slot(*e, static_cast<Slot>(i)));
    return e;
  }

  meta::NodeId gitignore(Engine& e, const std::string& text) {
    auto id = e.create(meta::NodeId::ROOT, ".gitignore");
    EXPECT_TRUE(id) << id.error().text();
    auto w = run(e.write(*id, 0, base::Bytes(text.begin(), text.end())));
    EXPECT_TRUE(w) << w.error().text();
    return *id;
  }

  // Ticks, then waits until the refresh the tick may have started is over.
  void tick(Engine& e) {
    e.tick_local_rules();
    for (int i = 0; i < 2000 && const_cast<LocalOnly*>(EngineProbe::local_only(e))->refreshing().load(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
};

TEST_F(LocalRulesTest, AGitignoreOfOneMebibyteIsReadAndOneByteMoreIsNot) {
  auto e = open();
  ASSERT_TRUE(e);
  // One rule, then a comment that fills the file to exactly 1,048,576 bytes.
  std::string text = "*.log\n#";
  text.append(1048576 - text.size() - 1, 'x');
  text += '\n';
  ASSERT_EQ(text.size(), 1048576u);
  const auto id = gitignore(*e, text);
  run(e->refresh_local_rules());
  EXPECT_EQ(e->local_only_stats()->rules, 1u);
  EXPECT_TRUE(EngineProbe::local_only(*e)->matches("a.log", false));

  ASSERT_TRUE(run(e->write(id, text.size(), base::Bytes{'\n'})));
  tick(*e);  // a new identity is refreshed at once
  EXPECT_EQ(e->local_only_stats()->rules, 0u);
  EXPECT_FALSE(EngineProbe::local_only(*e)->matches("a.log", false));
}

TEST_F(LocalRulesTest, AnUnreadableGitignoreKeepsTheRulesAndIsTriedAgainLaterAndLater) {
  auto e = open();
  ASSERT_TRUE(e);
  const auto id = gitignore(*e, "*.log\n");
  run(e->refresh_local_rules());
  ASSERT_EQ(e->local_only_stats()->rules, 1u);

  // New content recorded but never stored: the file cannot be read now.
  const std::string next = "*.tmp\n*.bak\n";  // another size: another identity
  e->discard_staging(id, ".gitignore", 0644);
  testing::seed_version(rt, *e, id, base::Bytes(next.begin(), next.end()),
                        {.chunk_size = 1 << 20, .state = model::WriteState::RecordDurable});
  ASSERT_FALSE(HasFailure());

  tick(*e);
  auto failure = EngineProbe::local_only(*e)->failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->delay, 1s);
  EXPECT_TRUE(EngineProbe::local_only(*e)->matches("a.log", false)) << "the last rules stay";

  // Each attempt waits out the delay of the one before, which doubles up to 300 s.
  const std::chrono::seconds expected[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (const auto delay : expected) {
    const auto before = EngineProbe::local_only(*e)->failure();
    manual->advance(before->delay - 1ms);
    tick(*e);
    EXPECT_EQ(EngineProbe::local_only(*e)->failure()->at, before->at) << "tried before its delay was out";
    manual->advance(1ms);
    tick(*e);
    EXPECT_EQ(EngineProbe::local_only(*e)->failure()->delay, delay);
    EXPECT_EQ(EngineProbe::local_only(*e)->failure()->at, manual->now());
  }

  // No attempt while the network is down, at once when it is back and the delay is out.
  e->set_network(false);
  const auto before = EngineProbe::local_only(*e)->failure();
  manual->advance(before->delay);
  tick(*e);
  EXPECT_EQ(EngineProbe::local_only(*e)->failure()->at, before->at);
  e->set_network(true);
  tick(*e);
  EXPECT_EQ(EngineProbe::local_only(*e)->failure()->at, manual->now());
  EXPECT_TRUE(EngineProbe::local_only(*e)->matches("a.log", false));
}

}  // namespace
}  // namespace vorn::engine
