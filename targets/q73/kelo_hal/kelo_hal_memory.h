/* Memory regions of the target: the heap section and the (absent) separate pool. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* start; /* first byte of the region (8-aligned on this target) */
    size_t size;    /* bytes */
} KeloHalMemoryRegion;

/* Heap section size of the target. */
#define KELO_HAL_MEMORY_HEAP_SIZE 205172u

typedef enum {
    KeloHalMemoryHeapTrackModeNone = 0,
    KeloHalMemoryHeapTrackModeMain = 1,
    KeloHalMemoryHeapTrackModeTree = 2,
    KeloHalMemoryHeapTrackModeAll = 3,
} KeloHalMemoryHeapTrackMode;

/* Nothing to prepare on this target. */
void kelo_hal_memory_init(void);
/* Region 0 is the heap section; any other index is a check failure. */
const KeloHalMemoryRegion* kelo_hal_memory_get_region(uint32_t index);
/* The separate never-freed pool: this target has none, so NULL and 0. */
void* kelo_hal_memory_alloc(size_t size);
size_t kelo_hal_memory_get_free(void);
size_t kelo_hal_memory_max_pool_block(void);
/* Declared as int for the core layer's use; the value is a KeloHalMemoryHeapTrackMode. */
int kelo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
