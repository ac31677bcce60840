#include <gtest/gtest.h>

// The simulator is 32-bit code, like the Cortex-M4 target.
TEST(Toolchain, BuildsIlp32LikeTheTarget) {
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(unsigned long), sizeof(uint32_t));
}
