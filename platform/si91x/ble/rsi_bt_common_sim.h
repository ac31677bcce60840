/* The simulator's handle on the Bluetooth controller's identity (not part of the chip's
 * interface). Set before the boot or while the CPU is paused. */
#pragma once

#include <array>
#include <cstdint>

namespace rsi_bt_sim {

/* The public device address as it is written, most significant byte first (default
 * 02:17:91:00:00:02); the controller hands it out least significant byte first. */
void set_local_address(const std::array<uint8_t, 6>& address);
/* The default address again (and every other setting of the BLE controller model,
 * sim_ble_controller.h). */
void reset();

}  // namespace rsi_bt_sim
