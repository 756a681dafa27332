// The finalize crash rounds with moto as the chunk store: the child is killed at random points of
// the real pipeline while its puts are on the wire; after each restart every answered write reads
// back and every chunk of a content-durable version is in moto (asked with the store's own HEAD).
// The bucket outlives the rounds, so each round writes bytes of its own. Skips when moto is not
// running (VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "vorn/base/check.h"
#include "vorn/engine/testing/finalize_rounds.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/testing/peer.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
namespace rounds = testing::finalize_rounds;

// The child and the reopened engine of a round reach the same bucket.
storage::SharedStore moto_for(const std::filesystem::path& root, const storage::SharedStore&) {
  auto m = testing::moto("engine-finalize-crash-" + root.filename().string());
  VORN_CHECK(m.has_value(), "moto's address is in the environment");
  return *m;
}

TEST(FinalizeCrashPeer, EveryAnsweredStepSurvivesAKillAnywhereInThePipelineOverMoto) {
  VORN_NEED_PEER(testing::moto("probe").has_value(), "moto (VORN_TEST_MOTO_URL)");
  testing::kill_and_reopen({.runs = 4, .seed = 20270103, .least = 4, .most = 30, .most_delay = 20ms},
                           [](const auto& root, auto& acks) { rounds::child(root, acks, moto_for); },
                           [](const auto& root, const auto& run) { rounds::check(root, run, moto_for); });
}

}  // namespace
}  // namespace vorn::engine
