/* The firmware heap: first fit over one region, an address-ordered free list, coalescing on
 * free.
 *
 * Every block starts with an 8-byte header (BlockLink_t). A free block links to the next free
 * block by address; an allocated one has no link and bit 31 of its size set. The list runs
 * from a start marker outside the region (size 0) to an end marker in the region's last
 * 8-aligned 8 bytes (size 0, no next).
 *
 * Free memory is kept zero: free wipes the usable bytes, and merging wipes the header of the
 * block that is absorbed. So the bytes an allocation leaves unwritten beyond the requested
 * size (the slack of the 8-byte granularity and of blocks too small to split) are zero too,
 * and realloc, which copies the whole old usable size, never carries stale bytes.
 *
 * List operations run with the scheduler suspended (not interrupts masked); interrupt handlers
 * may not allocate. */
#include "kelo/core/memmgr.h"
#include "kelo/core/memmgr_heap.h"

#include <FreeRTOS.h>
#include <stdio.h>
#include <string.h>
#include <task.h>

#include "kelo/core/check.h"
#include "memmgr_i.h"

typedef struct BlockLink {
    struct BlockLink* pxNextFreeBlock; /* next free block by address while free; NULL while allocated */
    size_t xBlockSize;                 /* whole block, header included; bit 31 while allocated */
} BlockLink_t;

_Static_assert(sizeof(BlockLink_t) == 8, "block headers are 8 bytes, as on the device");

#define HEAP_ALIGNMENT 8u
#define HEADER_SIZE sizeof(BlockLink_t)
/* A block is split only when more than this is left over. */
#define MINIMUM_SPLIT_REMAINDER (HEADER_SIZE * 2u)

static BlockLink_t heap_start_marker;
static BlockLink_t* heap_end_marker;
static uint8_t* heap_region_start;
static uint8_t* heap_region_end;
static size_t heap_total;
static size_t heap_free_bytes;
static size_t heap_minimum_free_bytes;
static size_t heap_allocated_bit;
static bool heap_initialised;

static void heap_init(void) {
    uint8_t* start;
    size_t size;
    memmgr_platform_get_region(&start, &size);

    uintptr_t aligned = ((uintptr_t)start + HEAP_ALIGNMENT - 1) & ~(uintptr_t)(HEAP_ALIGNMENT - 1);
    uintptr_t end = ((uintptr_t)start + size - HEADER_SIZE) & ~(uintptr_t)(HEAP_ALIGNMENT - 1);
    kelo_check(end > aligned + HEADER_SIZE, "heap region too small");

    heap_region_start = start;
    heap_region_end = start + size;
    heap_total = size;

    heap_end_marker = (BlockLink_t*)end;
    heap_end_marker->xBlockSize = 0;
    heap_end_marker->pxNextFreeBlock = NULL;

    BlockLink_t* first = (BlockLink_t*)aligned;
    first->xBlockSize = end - aligned;
    first->pxNextFreeBlock = heap_end_marker;

    heap_start_marker.xBlockSize = 0;
    heap_start_marker.pxNextFreeBlock = first;

    heap_free_bytes = first->xBlockSize;
    heap_minimum_free_bytes = heap_free_bytes;
    heap_allocated_bit = (size_t)1 << (sizeof(size_t) * 8 - 1);
    heap_initialised = true;
}

static bool block_is_allocated(const BlockLink_t* block) {
    return (block->xBlockSize & heap_allocated_bit) && block->pxNextFreeBlock == NULL;
}

static void wipe_header(BlockLink_t* block) {
    block->pxNextFreeBlock = NULL;
    block->xBlockSize = 0;
}

/* Inserts a free block in address order, merging it with the neighbours it touches. */
static void insert_free_block(BlockLink_t* block) {
    BlockLink_t* before = &heap_start_marker;
    while(before->pxNextFreeBlock < block) before = before->pxNextFreeBlock;

    if((uint8_t*)before + before->xBlockSize == (uint8_t*)block) {
        before->xBlockSize += block->xBlockSize;
        wipe_header(block);
        block = before;
    }

    BlockLink_t* after = before->pxNextFreeBlock;
    if(after != heap_end_marker && (uint8_t*)block + block->xBlockSize == (uint8_t*)after) {
        block->xBlockSize += after->xBlockSize;
        block->pxNextFreeBlock = after->pxNextFreeBlock;
        wipe_header(after);
    } else {
        block->pxNextFreeBlock = after;
    }

    if(before != block) before->pxNextFreeBlock = block;
}

static void check_not_in_interrupt(void) {
    if(xPortIsInsideInterrupt()) kelo_crash("memmgt in ISR");
}

void* pvPortMalloc(size_t size) {
    check_not_in_interrupt();
    void* result = NULL;

    vTaskSuspendAll();
    if(!heap_initialised) heap_init();
    if(size != 0 && (size & heap_allocated_bit) == 0) {
        size_t wanted = size + HEADER_SIZE;
        if(wanted & (HEAP_ALIGNMENT - 1)) wanted += HEAP_ALIGNMENT - (wanted & (HEAP_ALIGNMENT - 1));
        if(wanted <= heap_free_bytes) {
            BlockLink_t* previous = &heap_start_marker;
            BlockLink_t* block = heap_start_marker.pxNextFreeBlock;
            while(block->xBlockSize < wanted && block->pxNextFreeBlock != NULL) {
                previous = block;
                block = block->pxNextFreeBlock;
            }
            if(block != heap_end_marker) {
                previous->pxNextFreeBlock = block->pxNextFreeBlock;
                if(block->xBlockSize - wanted > MINIMUM_SPLIT_REMAINDER) {
                    BlockLink_t* rest = (BlockLink_t*)((uint8_t*)block + wanted);
                    rest->xBlockSize = block->xBlockSize - wanted;
                    rest->pxNextFreeBlock = NULL;
                    block->xBlockSize = wanted;
                    insert_free_block(rest);
                }
                heap_free_bytes -= block->xBlockSize;
                if(heap_free_bytes < heap_minimum_free_bytes) heap_minimum_free_bytes = heap_free_bytes;
                block->xBlockSize |= heap_allocated_bit;
                block->pxNextFreeBlock = NULL;
                result = (uint8_t*)block + HEADER_SIZE;
                memmgr_trace_record(result, size);
            }
        }
    }
    (void)xTaskResumeAll();

    if(result == NULL) kelo_crash(size == 0 ? "malloc(0)" : "out of memory");
    memset(result, 0, size);
    return result;
}

void vPortFree(void* pointer) {
    check_not_in_interrupt();
    if(pointer == NULL) return;

    BlockLink_t* block = (BlockLink_t*)((uint8_t*)pointer - HEADER_SIZE);
    /* Double free or a pointer the heap never gave out. */
    configASSERT((block->xBlockSize & heap_allocated_bit) != 0);
    configASSERT(block->pxNextFreeBlock == NULL);
    block->xBlockSize &= ~heap_allocated_bit;

    vTaskSuspendAll();
    configASSERT((uint8_t*)block >= heap_region_start && (uint8_t*)pointer < heap_region_end);
    configASSERT(block->xBlockSize >= HEADER_SIZE);
    configASSERT(block->xBlockSize - HEADER_SIZE < heap_total);
    heap_free_bytes += block->xBlockSize;
    memmgr_trace_forget(pointer);
    memset(pointer, 0, block->xBlockSize - HEADER_SIZE);
    insert_free_block(block);
    (void)xTaskResumeAll();
}

bool memmgr_heap_is_allocated(const void* pointer) {
    const BlockLink_t* block = (const BlockLink_t*)((const uint8_t*)pointer - HEADER_SIZE);
    return block_is_allocated(block);
}

size_t xPortGetFreeHeapSize(void) {
    return heap_free_bytes;
}

size_t xPortGetTotalHeapSize(void) {
    return heap_total;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return heap_minimum_free_bytes;
}

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_total_heap(void) {
    kelo_check(heap_initialised, "heap not initialised");
    return xPortGetTotalHeapSize();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

size_t memmgr_heap_get_max_free_block(void) {
    size_t largest = 0;
    vTaskSuspendAll();
    for(BlockLink_t* block = heap_start_marker.pxNextFreeBlock; block && block != heap_end_marker;
        block = block->pxNextFreeBlock) {
        if(block->xBlockSize > largest) largest = block->xBlockSize;
    }
    (void)xTaskResumeAll();
    return largest;
}

typedef struct {
    void* address;
    size_t size;
} FreeBlockEntry;

void memmgr_heap_printf_free_blocks(void) {
    size_t count = 0;
    vTaskSuspendAll();
    for(BlockLink_t* block = heap_start_marker.pxNextFreeBlock; block && block != heap_end_marker;
        block = block->pxNextFreeBlock) {
        count++;
    }
    (void)xTaskResumeAll();

    /* One spare entry: allocating the array itself may change the list. */
    FreeBlockEntry* entries = pvPortMalloc((count + 1) * sizeof(FreeBlockEntry));
    size_t taken = 0;
    vTaskSuspendAll();
    for(BlockLink_t* block = heap_start_marker.pxNextFreeBlock;
        block && block != heap_end_marker && taken < count + 1; block = block->pxNextFreeBlock) {
        entries[taken].address = block;
        entries[taken].size = block->xBlockSize;
        taken++;
    }
    (void)xTaskResumeAll();

    for(size_t i = 0; i < taken; i++) printf("A %p S %lu\n", entries[i].address, (unsigned long)entries[i].size);
    vPortFree(entries);
}

/* The C library's allocation functions. */

void* malloc(size_t size) {
    return pvPortMalloc(size);
}

void free(void* pointer) {
    vPortFree(pointer);
}

/* The C library's reentrant hooks (newlib); the reentrancy argument is not needed. */
void* __wrap__malloc_r(void* reent, size_t size) {
    (void)reent;
    return pvPortMalloc(size);
}

void __wrap__free_r(void* reent, void* pointer) {
    (void)reent;
    vPortFree(pointer);
}

void* calloc(size_t count, size_t size) {
    size_t total;
    if(__builtin_mul_overflow(count, size, &total)) kelo_crash("out of memory");
    /* Heap memory is zero-filled already. */
    return pvPortMalloc(total);
}

void* realloc(void* pointer, size_t size) {
    if(size == 0) {
        vPortFree(pointer);
        return NULL;
    }
    void* moved = pvPortMalloc(size);
    if(pointer) {
        const BlockLink_t* block = (const BlockLink_t*)((uint8_t*)pointer - HEADER_SIZE);
        size_t usable = (block->xBlockSize & ~heap_allocated_bit) - HEADER_SIZE;
        memcpy(moved, pointer, usable < size ? usable : size);
        vPortFree(pointer);
    }
    return moved;
}

char* strdup(const char* text) {
    /* The C library declares the argument non-null; hide that from the optimiser so that the
     * check stays. */
    __asm__("" : "+r"(text));
    kelo_check(text);
    size_t size = strlen(text) + 1;
    char* copy = pvPortMalloc(size);
    memcpy(copy, text, size);
    return copy;
}

/* The never-freed pool. */

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = memmgr_platform_pool_alloc(size);
    return memory ? memory : malloc(size);
}

size_t memmgr_pool_get_free(void) {
    return memmgr_platform_pool_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return memmgr_platform_pool_get_max_block();
}
