/* Defaults of the hardware-layer calls the core layer needs, for builds without the board's
 * units (the core layer's own tests). The board's strong definitions take precedence. */
#include <sim_cpu.h>

#include "deps_i.h"
#include "kelo/core/check.h"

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

/* The heap section of the target, and no separate pool. */
#define KELO_SHIM_HEAP_SIZE 205172u

static uint8_t kelo_shim_heap[KELO_SHIM_HEAP_SIZE] __attribute__((aligned(8)));
static const KeloHalMemoryRegion kelo_shim_regions[] = {{kelo_shim_heap, sizeof(kelo_shim_heap)}};

KELO_WEAK const KeloHalMemoryRegion* kelo_hal_memory_get_region(uint32_t index) {
    kelo_check(index < sizeof(kelo_shim_regions) / sizeof(kelo_shim_regions[0]));
    return &kelo_shim_regions[index];
}

KELO_WEAK void* kelo_hal_memory_alloc(size_t size) {
    (void)size;
    return NULL;
}

KELO_WEAK size_t kelo_hal_memory_get_free(void) {
    return 0;
}

KELO_WEAK size_t kelo_hal_memory_max_pool_block(void) {
    return 0;
}
