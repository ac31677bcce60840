/* The start-up DFU indication: Start/Pause held at power-up asks for a firmware-update start.
 * The LED blinks orange for up to 3 seconds (releasing the button cancels), then stays red
 * until the host link synchronises; then it goes dark and the host takes the LED over. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The first row of the start-up hooks: runs once per boot in its own hook thread. */
void startup_dfu_hook_on_system_start(void);

KELO_EXTERN_C_END
