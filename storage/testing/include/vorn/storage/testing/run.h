// The shared test runner under the name storage's tests know it by.
#pragma once

#include "vorn/testing/run.h"

namespace vorn::storage::testing {

using vorn::testing::run;
using vorn::testing::test_io;

}  // namespace vorn::storage::testing
