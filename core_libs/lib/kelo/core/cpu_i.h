/* The processor registers the core layer reads and writes (interrupt state, masks, debug
 * status, halt), through the Cortex-M4 core names (core_cm4.h; on the simulator the stand-in
 * in platform/cmsis, backed by the simulated CPU). */
#pragma once

#include <core_cm4.h>

#include "kelo/core/base.h"

/* Mask register value of the kernel's system-call level (interrupts at or below it are held). */
#define KELO_CPU_SYSCALL_MASK_LEVEL 20u

static inline bool kelo_cpu_in_isr(void) {
    return __get_IPSR() != 0;
}

static inline uint32_t kelo_cpu_exception_number(void) {
    return __get_IPSR();
}

static inline bool kelo_cpu_is_masked(void) {
    return __get_PRIMASK() != 0;
}

static inline uint32_t kelo_cpu_mask_all(void) {
    uint32_t old = __get_PRIMASK();
    __disable_irq();
    return old;
}

static inline void kelo_cpu_restore_primask(uint32_t primask) {
    __set_PRIMASK(primask);
}

static inline uint32_t kelo_cpu_raise_basepri(uint32_t level) {
    uint32_t old = __get_BASEPRI();
    __set_BASEPRI(level);
    return old;
}

static inline void kelo_cpu_restore_basepri(uint32_t level) {
    __set_BASEPRI(level);
}

/* The core's debug-enabled status: a debugger is connected. */
static inline bool kelo_cpu_debugger_attached(void) {
    return (CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk) != 0;
}

/* Stops for good, interrupts masked: with a debugger attached in a loop of breakpoint and
 * wait-for-interrupt, otherwise waiting for an interrupt for ever. */
KELO_NORETURN static inline void kelo_cpu_halt(bool debugger_attached) {
    __disable_irq();
    for(;;) {
        if(debugger_attached) __BKPT(0);
        __WFI();
    }
}
