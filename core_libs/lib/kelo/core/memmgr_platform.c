/* Where the heap's memory comes from. Until the hardware layer's memory region is linked in,
 * the region is a static array of the device's heap size. */
#include "memmgr_i.h"

#define MEMMGR_REGION_SIZE 205172u

static uint8_t memmgr_region[MEMMGR_REGION_SIZE] __attribute__((aligned(8)));

void memmgr_platform_get_region(uint8_t** start, size_t* size) {
    *start = memmgr_region;
    *size = sizeof(memmgr_region);
}

void* memmgr_platform_pool_alloc(size_t size) {
    (void)size;
    return NULL;
}

size_t memmgr_platform_pool_get_free(void) {
    return 0;
}

size_t memmgr_platform_pool_get_max_block(void) {
    return 0;
}
