// How a peer test meets a missing peer, the same in every room. scripts/test starts every peer and
// puts its address in the environment, so in CI a missing address is a broken setup and the test
// fails: a run must never pass by skipping its peers. A developer's plain ctest run without the
// peers sets VORN_ALLOW_PEER_SKIP=1 to skip them instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorn::testing {

inline bool peer_skip_allowed() {
  const char* v = std::getenv("VORN_ALLOW_PEER_SKIP");
  return v != nullptr && *v != '\0';
}

}  // namespace vorn::testing

// In a test body or SetUp: when `present` is false, skips (VORN_ALLOW_PEER_SKIP set) or fails,
// with `what` saying which peer is missing.
#define VORN_NEED_PEER(present, what)                                                              \
  do {                                                                                             \
    if (!(present)) {                                                                              \
      if (::vorn::testing::peer_skip_allowed()) GTEST_SKIP() << what;                              \
      FAIL() << what << "; scripts/test starts it (VORN_ALLOW_PEER_SKIP=1 skips peer tests)";     \
    }                                                                                              \
  } while (false)
