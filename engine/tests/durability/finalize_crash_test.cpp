// The finalize crash rounds over the local-directory store (the rounds themselves, and what each
// checks after the kill, are in finalize_rounds.h; the same rounds run over moto in the peer tests).
#include <gtest/gtest.h>

#include <chrono>

#include "vorn/engine/testing/finalize_rounds.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
namespace rounds = testing::finalize_rounds;

TEST(FinalizeCrash, EveryAnsweredStepSurvivesAKillAnywhereInThePipeline) {
  testing::kill_and_reopen({.runs = 5, .seed = 20270102, .least = 4, .most = 40, .most_delay = 15ms},
                           [](const auto& root, auto& acks) { rounds::child(root, acks); },
                           [](const auto& root, const auto& run) { rounds::check(root, run); });
}

}  // namespace
}  // namespace vorn::engine
