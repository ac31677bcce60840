/* Inside the heap module: the platform's memory calls and the per-thread accounting. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* Memory region 0 of the platform, where the heap lives. */
void memmgr_platform_get_region(uint8_t** start, size_t* size);
/* The platform's never-freed pool (none on this target). */
void* memmgr_platform_pool_alloc(size_t size);
size_t memmgr_platform_pool_get_free(void);
size_t memmgr_platform_pool_get_max_block(void);

/* True while the block of `pointer` is allocated. */
bool memmgr_heap_is_allocated(const void* pointer);

/* Per-thread accounting, called by the heap with the scheduler suspended. */
void memmgr_trace_record(void* pointer, size_t size);
void memmgr_trace_forget(void* pointer);

KELO_EXTERN_C_END
