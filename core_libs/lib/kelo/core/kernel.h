/* Kernel services: scheduler state and lock, tick, delays. The delay and lock calls check
 * the calling context (a failed check crashes). */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* True in an interrupt handler; also with interrupts masked once the scheduler runs. */
bool kelo_kernel_is_irq_or_masked(void);
bool kelo_kernel_is_running(void);

/* Suspends the scheduler. Returns 1 if it was suspended already, 0 if it was running, -1
 * before the scheduler starts. Pass the result to kelo_kernel_restore_lock. */
int32_t kelo_kernel_lock(void);
/* Restores the state that kelo_kernel_lock found: 1 leaves the scheduler suspended (by the
 * outer holder) and returns 1; 0 resumes it and returns 0 (-1 if it is then not running);
 * anything else returns -1, as does any call before the scheduler starts. */
int32_t kelo_kernel_restore_lock(int32_t lock);

uint32_t kelo_kernel_get_tick_frequency(void);
uint32_t kelo_get_tick(void);
uint32_t kelo_ms_to_ticks(uint32_t ms);

/* 0 yields; otherwise blocks for `ticks`. Not from interrupts or the idle thread. */
void kelo_delay_tick(uint32_t ticks);
/* Blocks at least `ms` full milliseconds (ms + 1 ticks) from a thread; spins from an
 * interrupt, with interrupts masked or before the scheduler runs. */
void kelo_delay_ms(uint32_t ms);
/* Spins on the cycle counter. */
void kelo_delay_us(uint32_t us);

KELO_EXTERN_C_END
