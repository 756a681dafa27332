/*
 * Sends calls of different kinds through MeteredStore to a fake store and compares the whole
 * counter sample once at the end.
 */
#include "vorn/storage/metered.h"

#include <gtest/gtest.h>

#include "vorn/storage/testing/fake_store.h"
#include "vorn/storage/testing/run.h"

namespace vorn::storage {
namespace {

using testing::run;

TEST(MeteredStore, CountsRequestsBytesMissesAndErrors) {
  auto inner = std::make_shared<testing::FakeStore>();
  MeteredStore m(inner);
  const auto k = inner->add(model::Bytes(100));
  ASSERT_TRUE(run(m.get(k)));
  ASSERT_TRUE(run(m.get_origin(k)));
  ASSERT_TRUE(run(m.head(k)));
  ASSERT_TRUE(run(m.head_origin(k)));
  ASSERT_TRUE(run(m.prefetch(k)));
  EXPECT_FALSE(run(m.get(model::ShardKey{})));  // a miss, no bytes
  auto b = std::make_shared<const model::Bytes>(40);
  inner->fail_with(StorageError::config("refused"));
  EXPECT_FALSE(run(m.put(model::ShardKey::for_stored_bytes(*b), b)));  // its bytes still count
  EXPECT_FALSE(run(m.delete_(k)));
  // 200 is two 100-byte reads, get and get_origin; 40 is the refused put's body; the 2 errors are
  // that put and the delete, the miss being counted apart.
  const metered::Sample want{1, 3, 2, 1, 40, 200, 1, 2};
  EXPECT_EQ(m.counters()->sample(), want);
}

}  // namespace
}  // namespace vorn::storage
