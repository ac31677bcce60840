/* Where the heap's memory comes from: the platform's memory region 0 and its never-freed
 * pool (empty on this target). */
#include "kelo_hal/kelo_hal_memory.h"
#include "memmgr_i.h"

void memmgr_platform_get_region(uint8_t** start, size_t* size) {
    const KeloHalMemoryRegion* region = kelo_hal_memory_get_region(0);
    *start = region->start;
    *size = region->size;
}

void* memmgr_platform_pool_alloc(size_t size) {
    return kelo_hal_memory_alloc(size);
}

size_t memmgr_platform_pool_get_free(void) {
    return kelo_hal_memory_get_free();
}

size_t memmgr_platform_pool_get_max_block(void) {
    return kelo_hal_memory_max_pool_block();
}
