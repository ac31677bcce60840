/*
 * Hands out the controller's public address from the simulator's BLE model, which stores it most
 * significant byte first, and lets a simulation set that address or restore the model's settings.
 */
#include "rsi_bt_common_apis.h"

#include "rsi_bt_common_sim.h"
#include "si91x_nwp.h"
#include "sim_ble_controller.h"

#include <cstddef>

int32_t rsi_bt_get_local_device_address(uint8_t* local_dev_addr) {
    if(!si91x_nwp_is_running()) return (int32_t)SL_STATUS_NOT_INITIALIZED;
    if(!local_dev_addr) return (int32_t)SL_STATUS_NULL_POINTER;
    std::array<uint8_t, 6> address = sim_board::ble_public_address();
    // Reverses the order: address[5] goes to local_dev_addr[0].
    for(std::size_t i = 0; i < RSI_DEV_ADDR_LEN; i++) local_dev_addr[i] = address[RSI_DEV_ADDR_LEN - 1 - i];
    return 0;
}

namespace rsi_bt_sim {

void set_local_address(const std::array<uint8_t, 6>& address) {
    sim_board::ble_set_public_address(address);
}

void reset() {
    sim_board::ble_reset_settings();
}

}  // namespace rsi_bt_sim
