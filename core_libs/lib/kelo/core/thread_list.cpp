/*
 * Keeps a table of the system's tasks that is refreshed by repeated snapshots, so that CPU shares
 * can be derived from the difference between two of them. kelo_thread_enumerate copies each task's
 * figures into an item and stamps it with the current tick; kelo_thread_list_process then drops
 * items without that stamp and computes the shares. Items are separate heap objects owned by the
 * list, so a pointer from kelo_thread_list_get_at stays valid until its item is dropped or the
 * list is freed.
 */
#include "kelo/core/thread_list.h"

#include <stdlib.h>
#include <string.h>

#include <FreeRTOS.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo/core/check.h"
#include "kelo/core/containers.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr_heap.h"
#include "kelo_hal/kelo_hal_interrupt.h"

/* A port that runs tasks on the stacks they declare measures their use. */
#ifndef portSTACK_HIGH_WATER_MARK_MEASURED
#define portSTACK_HIGH_WATER_MARK_MEASURED 1
#endif

/* Shares above this are a counter wrap or a first sample, not a measurement. */
#define KELO_THREAD_LIST_CPU_MAX 200.0f

// Both containers hold the same item pointers, one for access by position and one for lookup by
// thread id, so an item must enter and leave them together.
struct KeloThreadList {
    KeloArray<KeloThreadListItem*> items; /* in order of first appearance */
    KeloDict<KeloThreadId, KeloThreadListItem*> index;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

// strncpy leaves no terminator when the text fills the space, so the last byte is set explicitly;
// longer text is cut.
static void kelo_thread_list_copy_text(char* destination, const char* text) {
    strncpy(destination, text ? text : "", KELO_THREAD_LIST_TEXT_SIZE - 1);
    destination[KELO_THREAD_LIST_TEXT_SIZE - 1] = '\0';
}

KeloThreadList* kelo_thread_list_alloc(void) {
    return new KeloThreadList();
}

void kelo_thread_list_free(KeloThreadList* list) {
    kelo_check(list);
    for(size_t i = 0; i < list->items.size(); i++) free(list->items.at(i));
    delete list;
}

size_t kelo_thread_list_size(KeloThreadList* list) {
    kelo_check(list);
    return list->items.size();
}

KeloThreadListItem* kelo_thread_list_get_at(KeloThreadList* list, size_t position) {
    kelo_check(list);
    kelo_check(position < list->items.size());
    return list->items.at(position);
}

KeloThreadListItem* kelo_thread_list_get_or_insert(KeloThreadList* list, KeloThreadId thread) {
    kelo_check(list);
    KeloThreadListItem** slot = list->index.get_or_insert(thread);
    // A null slot means the id is new. The zeroed item has a counter of 0, which
    // kelo_thread_list_process takes as "no earlier sample".
    if(*slot == NULL) {
        KeloThreadListItem* item = static_cast<KeloThreadListItem*>(calloc(1, sizeof(KeloThreadListItem)));
        item->thread = thread;
        *slot = item;
        list->items.push_back(item);
    }
    return *slot;
}

void kelo_thread_list_process(KeloThreadList* list, uint32_t runtime, uint32_t tick) {
    kelo_check(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = kelo_hal_interrupt_get_time_in_isr_total();

    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    for(size_t i = 0; i < list->items.size();) {
        KeloThreadListItem* item = list->items.at(i);
        // The item was not in this snapshot, so its thread is gone. The index entry goes before
        // the item is freed because the key is read from it, and i stays put since the next item
        // moves into this position.
        if(item->tick != tick) {
            list->items.erase_at(i);
            list->index.erase(item->thread);
            free(item);
            continue;
        }
        const uint32_t task_delta = item->counter_current - item->counter_previous;
        // A share needs two samples, so a thread seen for the first time shows 0.
        if(task_delta == 0 || item->counter_previous == 0 || item->counter_current == 0) {
            item->cpu = 0.0f;
        } else {
            // A task that ran 250 of 1000 counts gets 25.0. If its counter restarted, say from
            // 5000 to 100, the unsigned difference is huge and the limit below turns the share
            // into 0, as it does for a runtime difference of 0.
            item->cpu = (float)task_delta / (float)runtime_delta * 100.0f;
            if(item->cpu > KELO_THREAD_LIST_CPU_MAX) item->cpu = 0.0f;
        }
        i++;
    }
}

// A fraction rather than a percentage, taken between the last two snapshots: 50 of 1000 counts
// give 0.05.
float kelo_thread_list_get_isr_time(KeloThreadList* list) {
    kelo_check(list);
    return (float)(list->isr_current - list->isr_previous) /
           (float)(list->runtime_current - list->runtime_previous);
}

bool kelo_thread_enumerate(KeloThreadList* list) {
    kelo_check(list);
    kelo_check(!kelo_cpu_in_isr());

    // With the scheduler suspended no task can appear or be deleted, so the count fits the array
    // and the handles stay valid while their control blocks are read.
    vTaskSuspendAll();
    const uint32_t tick = kelo_get_tick();
    const UBaseType_t count = uxTaskGetNumberOfTasks();
    TaskStatus_t* tasks = static_cast<TaskStatus_t*>(calloc(count, sizeof(TaskStatus_t)));
    uint32_t runtime = 0;
    const UBaseType_t filled = uxTaskGetSystemState(tasks, count, &runtime);

    for(UBaseType_t i = 0; i < filled; i++) {
        const TaskStatus_t* task = &tasks[i];
        KeloThreadListItem* item = kelo_thread_list_get_or_insert(list, task->xHandle);
        /* Copies: a finished thread's object is freed (and wiped) while the item lives on. */
        kelo_thread_list_copy_text(item->app_id, kelo_thread_get_appid(task->xHandle));
        kelo_thread_list_copy_text(item->name, task->pcTaskName);
        item->priority = (KeloThreadPriority)task->uxCurrentPriority;
        item->stack_address = (uint32_t)(uintptr_t)task->pxStackBase;
        const size_t heap = memmgr_heap_get_thread_memory(task->xHandle);
        item->heap = heap == MEMMGR_HEAP_UNKNOWN ? 0 : heap;
        /* The kernel's control block is the static task buffer; it records the stack depth. */
        item->stack_size = ((const StaticTask_t*)task->xHandle)->stack_depth * sizeof(StackType_t);
#if portSTACK_HIGH_WATER_MARK_MEASURED
        item->stack_min_free = task->usStackHighWaterMark * sizeof(StackType_t);
#else
        item->stack_min_free = KELO_THREAD_LIST_NOT_MEASURED;
#endif
        item->state = kelo_thread_state_name(task->eCurrentState);
        // Moves the last sample back before storing the new one; kelo_thread_list_process works on
        // this pair.
        item->counter_previous = item->counter_current;
        item->counter_current = task->ulRunTimeCounter;
        item->tick = tick;
    }

    free(tasks);
    // Uses the same tick as the stamps above; a newly read one could differ and would drop live
    // items.
    kelo_thread_list_process(list, runtime, tick);
    (void)xTaskResumeAll();
    return true;
}
