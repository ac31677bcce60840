/* Defaults of the hardware-layer calls the core layer needs, for builds without the board's
 * units (the core layer's own tests). The board's strong definitions take precedence. */
#include <sim_cpu.h>

#include "deps_i.h"

KELO_WEAK uint32_t kelo_hal_cpu_get_cycle_count(void) {
    return sim_cpu_cycle_counter();
}

KELO_WEAK uint32_t kelo_hal_cpu_get_cycles_per_us(void) {
    return SIM_CYCLES_PER_US;
}

KELO_WEAK void kelo_hal_debug_enable(void) {
}

KELO_WEAK const char* kelo_hal_interrupt_get_name(uint32_t exception_number) {
    (void)exception_number;
    return NULL;
}

KELO_WEAK int kelo_hal_memory_get_heap_track_mode(void) {
    return 0;
}
