/* Whether the network processor runs. Its flash commands, crypto engine and radio answer only
 * while it does. The one who starts the processor (the Wi-Fi driver's initialisation; a test
 * or a board that has none) sets it running; a reset of the device stops it. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool si91x_nwp_is_running(void);
void si91x_nwp_set_running(bool running);

#ifdef __cplusplus
}
#endif
