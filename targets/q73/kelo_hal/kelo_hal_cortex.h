/* The processor core: cycle counter, system reset, debug support and the kernel tick. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enables the trace and debug monitor and the cycle counter, and zeroes the counter. */
void kelo_hal_cortex_init_early(void);

/* The core's free-running 32-bit cycle counter (wraps). */
uint32_t kelo_hal_cpu_get_cycle_count(void);
/* Core clock in Hz / 1000000: 180 once the clock tree runs at 180 MHz. */
uint32_t kelo_hal_cpu_get_cycles_per_us(void);

/* Request a system reset through the core's reset control; never return. */
__attribute__((noreturn)) void kelo_hal_cortex_system_reset(void);
__attribute__((noreturn)) void kelo_hal_power_reset(void);

/* Called by the crash report; nothing to do on this target. */
void kelo_hal_debug_enable(void);

/* Logs "Init OK" (tag "KeloHalOs"). */
void kelo_hal_os_init(void);
/* From the SysTick interrupt every millisecond: passes the tick to the kernel once the
 * scheduler has been started. */
void kelo_hal_os_tick(void);

#ifdef __cplusplus
}
#endif
