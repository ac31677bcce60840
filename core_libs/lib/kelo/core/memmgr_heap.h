/* The firmware heap's inspection: free blocks and per-thread accounting.
 *
 * The heap is a first-fit allocator over one region with an address-ordered free list and
 * coalescing on free. Every block carries an 8-byte header (next free block, block size with
 * bit 31 set while allocated); block sizes are multiples of 8 and include the header. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

/* Result of memmgr_heap_get_thread_memory for a thread that is not traced. */
#define MEMMGR_HEAP_UNKNOWN ((size_t)-1)

/* Per-thread accounting: tracing a traced thread, or untracing one that is not traced, is a
 * check failure. */
void memmgr_heap_enable_thread_trace(KeloThreadId thread_id);
void memmgr_heap_disable_thread_trace(KeloThreadId thread_id);
/* Bytes the thread allocated that are still allocated, or MEMMGR_HEAP_UNKNOWN. */
size_t memmgr_heap_get_thread_memory(KeloThreadId thread_id);

/* Size (header included) of the largest free block. */
size_t memmgr_heap_get_max_free_block(void);

/* Prints "A <address> S <size>\n" per free block, in address order, to the calling thread's
 * standard output. */
void memmgr_heap_printf_free_blocks(void);

KELO_EXTERN_C_END
