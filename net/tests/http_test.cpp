#include "vorn/net/http.h"
#include <gtest/gtest.h>
TEST(Http, Builds) { EXPECT_EQ(vorn::net::method_name(vorn::net::Method::Put), "PUT"); }
