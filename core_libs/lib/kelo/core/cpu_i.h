/* The processor registers the core layer reads and writes (interrupt state, masks, debug
 * status, halt). On the simulator they are those of the simulated CPU. */
#pragma once

#include <sim_cpu.h>

#include "kelo/core/base.h"

/* Mask register value of the kernel's system-call level (interrupts at or below it are held). */
#define KELO_CPU_SYSCALL_MASK_LEVEL 20u

static inline bool kelo_cpu_in_isr(void) {
    return sim_cpu_in_isr();
}

static inline uint32_t kelo_cpu_exception_number(void) {
    return sim_cpu_ipsr();
}

static inline bool kelo_cpu_is_masked(void) {
    return sim_cpu_get_primask() != 0;
}

static inline uint32_t kelo_cpu_mask_all(void) {
    uint32_t old = sim_cpu_get_primask();
    sim_cpu_set_primask(1);
    return old;
}

static inline void kelo_cpu_restore_primask(uint32_t primask) {
    sim_cpu_set_primask(primask);
}

static inline uint32_t kelo_cpu_raise_basepri(uint32_t level) {
    uint32_t old = sim_cpu_get_basepri();
    sim_cpu_set_basepri(level);
    return old;
}

static inline void kelo_cpu_restore_basepri(uint32_t level) {
    sim_cpu_set_basepri(level);
}

static inline bool kelo_cpu_debugger_attached(void) {
    return sim_cpu_debugger_attached();
}

KELO_NORETURN static inline void kelo_cpu_halt(void) {
    sim_cpu_halt();
}
