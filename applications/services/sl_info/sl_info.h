/* The radio-firmware information report: once per boot, the device's properties
 * (kelo_hal_info_get) go to the host on channel 9, one SlInfoIntercomFrame each. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The last start-up hook: waits for the host link, sends the report, returns. */
void sl_info_on_system_start(void);

KELO_EXTERN_C_END
