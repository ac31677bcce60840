/*
 * Hands the core layer its RAM as a table of regions with one entry, a static array of 205,172
 * bytes aligned to 8; the separate pool has no storage behind it, so its calls give NULL or 0.
 */
#include "kelo_hal/kelo_hal_memory.h"

#include "kelo/core/check.h"

/* The heap section of the target's linker script. */
static uint8_t kelo_hal_memory_heap[KELO_HAL_MEMORY_HEAP_SIZE] __attribute__((aligned(8)));

static const KeloHalMemoryRegion kelo_hal_memory_regions[] = {
    {kelo_hal_memory_heap, sizeof(kelo_hal_memory_heap)},
};

void kelo_hal_memory_init(void) {
}

const KeloHalMemoryRegion* kelo_hal_memory_get_region(uint32_t index) {
    /* The bound comes from the table's length, so index 1 already fails. */
    kelo_check(index < sizeof(kelo_hal_memory_regions) / sizeof(kelo_hal_memory_regions[0]));
    return &kelo_hal_memory_regions[index];
}

void* kelo_hal_memory_alloc(size_t size) {
    (void)size;
    return NULL;
}

size_t kelo_hal_memory_get_free(void) {
    return 0;
}

size_t kelo_hal_memory_max_pool_block(void) {
    return 0;
}

int kelo_hal_memory_get_heap_track_mode(void) {
    return KeloHalMemoryHeapTrackModeNone;
}
