/* Bring-up of the core OS layer: what must exist before the scheduler starts, the scheduler's
 * start, and the reaper loop that the initial thread runs for the rest of the firmware's
 * life. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* Initialises, in this order, the thread layer (reaper queue), logging (level Info) and the
 * record registry. Only before the scheduler starts and outside interrupts (check). */
void kelo_init(void);

/* Starts the scheduler (same preconditions as kelo_init). Returns only if it stops. */
void kelo_run(void);

/* Reaps finished threads for ever. */
KELO_NORETURN void kelo_background(void);

KELO_EXTERN_C_END
