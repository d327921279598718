/*
 * Checks that the linked kvoDummy2 function returns exactly zero.
 */
#include <gtest/gtest.h>
float kvoDummy2();
TEST(Dummy, Works) { EXPECT_EQ(kvoDummy2(), 0.0f); }
