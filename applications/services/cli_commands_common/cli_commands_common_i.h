/* Internals of the simple diagnostic commands, visible to their tests. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The uptime line for a given tick count, without a line end. */
void cli_command_uptime_print(uint32_t tick);

KELO_EXTERN_C_END
