/* Memory: the firmware heap's allocation functions, its figures and the never-freed pool.
 *
 * Allocation never fails towards the caller: exhaustion crashes with "out of memory", a
 * zero-size request with "malloc(0)". Memory is aligned to 8 and zero-filled; freed memory is
 * wiped. Allocation and free suspend the scheduler and are refused in interrupt handlers
 * ("memmgt in ISR"). The heap sets itself up on first use.
 *
 * Binding: the heap defines malloc, calloc, realloc, free, strdup and the C++ operators new
 * and delete as on the device. Firmware archives get these symbols renamed to __q73_fw_* after
 * archiving (cmake/firmware_heap.syms), so firmware code allocates here while host code in the
 * same process (the C++ runtime, GoogleTest, the kernel's host threads) keeps the host
 * allocator. Host code that needs firmware memory calls pvPortMalloc / vPortFree, or the
 * __q73_fw_* names declared below. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The allocator proper (also the kernel's heap functions). */
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);

/* Bytes free now (headers of free blocks included). */
size_t xPortGetFreeHeapSize(void);
/* The size of the heap region. */
size_t xPortGetTotalHeapSize(void);
/* The lowest number of free bytes ever seen. */
size_t xPortGetMinimumEverFreeHeapSize(void);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);

/* Memory that is never freed: the platform pool, or the heap when the pool has nothing. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/* The firmware's C library allocation functions as host code sees them (the renamed
 * malloc & co. of firmware archives). */
void* __q73_fw_malloc(size_t size);
void* __q73_fw_calloc(size_t count, size_t size);
void* __q73_fw_realloc(void* pointer, size_t size);
void __q73_fw_free(void* pointer);
char* __q73_fw_strdup(const char* text);

KELO_EXTERN_C_END
