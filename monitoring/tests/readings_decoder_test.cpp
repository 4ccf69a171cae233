#include "monitoring/readings_decoder.h"
#include <gtest/gtest.h>
TEST(X, Y) { EXPECT_TRUE(orv::decodeReadings({}).ok()); }
