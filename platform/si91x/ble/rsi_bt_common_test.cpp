/*
 * Checks that the address call is refused while the processor is stopped and returns the set
 * address reversed once it runs.
 */
#include "rsi_bt_common_apis.h"

#include <gtest/gtest.h>

#include <cstring>

#include "rsi_bt_common_sim.h"
#include "si91x_nwp.h"

namespace {

TEST(RsiBtCommon, LocalAddressOnlyWhileTheProcessorRuns) {
    uint8_t address[RSI_DEV_ADDR_LEN] = {};
    si91x_nwp_set_running(false);
    EXPECT_EQ(rsi_bt_get_local_device_address(address), (int32_t)SL_STATUS_NOT_INITIALIZED);

    si91x_nwp_set_running(true);
    // Six different bytes, so a wrong order cannot pass.
    rsi_bt_sim::set_local_address({0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    ASSERT_EQ(rsi_bt_get_local_device_address(address), 0);
    const uint8_t least_significant_first[] = {0x60, 0x50, 0x40, 0x30, 0x20, 0x10};
    EXPECT_EQ(0, memcmp(address, least_significant_first, sizeof address));
    EXPECT_EQ(rsi_bt_get_local_device_address(nullptr), (int32_t)SL_STATUS_NULL_POINTER);
    // The settings and the running flag outlive the test.
    rsi_bt_sim::reset();
    si91x_nwp_set_running(false);
}

}  // namespace
