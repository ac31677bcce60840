/*
 * Stands in for the network service in the tests: both thread hooks expect the address of one
 * shared dummy integer, whose value goes unused.
 */
#include <gtest/gtest.h>

#include "testing/matter_platform_vyk_testing.h"

namespace matter_platform_testing {
namespace {
int network_stand_in;
}
void* network_record() {
    return &network_stand_in;
}
}  // namespace matter_platform_testing

extern "C" void network_init_current_thread(void* instance) {
    EXPECT_EQ(instance, matter_platform_testing::network_record());
}

extern "C" void network_deinit_current_thread(void* instance) {
    EXPECT_EQ(instance, matter_platform_testing::network_record());
}
