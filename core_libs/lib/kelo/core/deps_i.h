/* Calls the core layer makes into the hardware layer. The hardware layer's
 * defaults (weak, in deps_shim.c) stand in until its units are linked; the board's own
 * definitions replace them. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* Hardware layer. */
uint32_t kelo_hal_cpu_get_cycle_count(void);
uint32_t kelo_hal_cpu_get_cycles_per_us(void);
void kelo_hal_debug_enable(void);
/* The interrupt table's name of an exception number, or NULL. */
const char* kelo_hal_interrupt_get_name(uint32_t exception_number);
/* KeloHalMemoryHeapTrackMode: None 0, Main 1, Tree 2, All 3. */
int kelo_hal_memory_get_heap_track_mode(void);

/* A memory region of the target; region 0 is the heap section. */
typedef struct {
    uint8_t* start;
    size_t size;
} KeloHalMemoryRegion;
const KeloHalMemoryRegion* kelo_hal_memory_get_region(uint32_t index);
/* The separate never-freed pool: NULL and 0 when the target has none. */
void* kelo_hal_memory_alloc(size_t size);
size_t kelo_hal_memory_get_free(void);
size_t kelo_hal_memory_max_pool_block(void);

KELO_EXTERN_C_END
