/* The network processor's Bluetooth calls common to its BLE and classic sides. They answer
 * only while the processor runs (si91x_nwp.h). */
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_DEV_ADDR_LEN 6

/* The controller's public device address, least significant byte first (as the controller
 * sends it). 0, or SL_STATUS_NOT_INITIALIZED while the processor is not running,
 * SL_STATUS_NULL_POINTER without a buffer. */
int32_t rsi_bt_get_local_device_address(uint8_t* local_dev_addr);

#ifdef __cplusplus
}
#endif
