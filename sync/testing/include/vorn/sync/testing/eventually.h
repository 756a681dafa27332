// Waiting for a client's own threads to reach a state: polled in real time, with a generous bound
// that only a stuck client reaches (no test measures how long it takes).
#pragma once

#include <chrono>
#include <thread>

namespace vorn::sync::testing {

template <class F>
bool eventually(F done, int tries = 3000) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vorn::sync::testing
