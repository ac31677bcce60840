/* The radio's boot configuration: what the network processor is started with (station mode
 * beside BLE, 2.4 GHz, world regulatory domain), in the platform's own encodings. */
#pragma once

#include "sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const sl_wifi_device_configuration_t wifi_config_client;

#ifdef __cplusplus
}
#endif
