#include "rsi_bt_common_apis.h"

#include "rsi_bt_common_sim.h"
#include "si91x_nwp.h"

#include <cstddef>

namespace {

constexpr std::array<uint8_t, 6> kDefaultAddress = {0x02, 0x17, 0x91, 0x00, 0x00, 0x02};
std::array<uint8_t, 6> g_address = kDefaultAddress;

}  // namespace

int32_t rsi_bt_get_local_device_address(uint8_t* local_dev_addr) {
    if(!si91x_nwp_is_running()) return (int32_t)SL_STATUS_NOT_INITIALIZED;
    if(!local_dev_addr) return (int32_t)SL_STATUS_NULL_POINTER;
    for(std::size_t i = 0; i < RSI_DEV_ADDR_LEN; i++) local_dev_addr[i] = g_address[RSI_DEV_ADDR_LEN - 1 - i];
    return 0;
}

namespace rsi_bt_sim {

void set_local_address(const std::array<uint8_t, 6>& address) {
    g_address = address;
}

void reset() {
    g_address = kDefaultAddress;
}

}  // namespace rsi_bt_sim
