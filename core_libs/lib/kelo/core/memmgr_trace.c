/* Per-thread heap accounting: for every traced thread, the pointers it allocated and their
 * requested sizes. The records live on the heap themselves; a nesting counter keeps their own
 * allocations out of the accounting. */
#include <FreeRTOS.h>
#include <string.h>
#include <task.h>

#include "kelo/core/check.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/memmgr_heap.h"
#include "kelo/core/thread.h"
#include "memmgr_i.h"

/* Keeps a linked list of traced threads, each with a growing array of its allocations. The heap
   reports each allocation and free through memmgr_trace_record and memmgr_trace_forget, which look
   up the calling thread's entry. The list, the arrays and the nesting counter are shared, and are
   touched only while the scheduler is suspended. */
typedef struct {
    void* pointer;
    size_t size;
} TraceRecord;

typedef struct TraceThread {
    KeloThreadId id;
    TraceRecord* records;
    size_t count;
    size_t capacity;
    struct TraceThread* next;
} TraceThread;

static TraceThread* trace_threads;
static uint32_t trace_nesting;

static TraceThread* trace_find(KeloThreadId id) {
    for(TraceThread* thread = trace_threads; thread; thread = thread->next) {
        if(thread->id == id) return thread;
    }
    return NULL;
}

void memmgr_trace_record(void* pointer, size_t size) {
    if(trace_threads == NULL || trace_nesting) return;
    TraceThread* thread = trace_find(kelo_thread_get_current_id());
    if(thread == NULL) return;

    /* Growing the array calls back into this function through pvPortMalloc; without the counter it
       would find the array still full and recurse without end. */
    trace_nesting++;
    if(thread->count == thread->capacity) {
        /* The 17th live record doubles the room from 16 to 32 entries. */
        size_t capacity = thread->capacity ? thread->capacity * 2 : 16;
        TraceRecord* records = pvPortMalloc(capacity * sizeof(TraceRecord));
        if(thread->count) memcpy(records, thread->records, thread->count * sizeof(TraceRecord));
        vPortFree(thread->records);
        thread->records = records;
        thread->capacity = capacity;
    }
    thread->records[thread->count++] = (TraceRecord){.pointer = pointer, .size = size};
    trace_nesting--;
}

/* Searches only the calling thread's records; a pointer without one, such as a block allocated
   before tracing began, is ignored. */
void memmgr_trace_forget(void* pointer) {
    if(trace_threads == NULL || trace_nesting) return;
    TraceThread* thread = trace_find(kelo_thread_get_current_id());
    if(thread == NULL) return;
    for(size_t i = 0; i < thread->count; i++) {
        if(thread->records[i].pointer == pointer) {
            /* The last record fills the gap, so the records keep no order. */
            thread->records[i] = thread->records[--thread->count];
            return;
        }
    }
}

void memmgr_heap_enable_thread_trace(KeloThreadId thread_id) {
    vTaskSuspendAll();
    kelo_check(trace_find(thread_id) == NULL, "thread already traced");
    trace_nesting++;
    /* The heap's zero fill makes the new entry start with records NULL and count and capacity 0. */
    TraceThread* thread = pvPortMalloc(sizeof(TraceThread));
    trace_nesting--;
    thread->id = thread_id;
    thread->next = trace_threads;
    trace_threads = thread;
    (void)xTaskResumeAll();
}

void memmgr_heap_disable_thread_trace(KeloThreadId thread_id) {
    vTaskSuspendAll();
    /* Holds the address of the pointer to change, so unlinking the head needs no special case. */
    TraceThread** link = &trace_threads;
    while(*link && (*link)->id != thread_id) link = &(*link)->next;
    kelo_check(*link != NULL, "thread not traced");
    TraceThread* thread = *link;
    *link = thread->next;
    trace_nesting++;
    vPortFree(thread->records);
    vPortFree(thread);
    trace_nesting--;
    (void)xTaskResumeAll();
}

/* Adds up requested sizes, not block sizes: live requests of 10 and 20 bytes give 30, though their
   blocks take 24 and 32. */
size_t memmgr_heap_get_thread_memory(KeloThreadId thread_id) {
    size_t total = MEMMGR_HEAP_UNKNOWN;
    vTaskSuspendAll();
    TraceThread* thread = trace_find(thread_id);
    if(thread) {
        total = 0;
        /* Blocks freed by other threads stay in the records but no longer count. */
        for(size_t i = 0; i < thread->count; i++) {
            if(memmgr_heap_is_allocated(thread->records[i].pointer)) total += thread->records[i].size;
        }
    }
    (void)xTaskResumeAll();
    return total;
}
