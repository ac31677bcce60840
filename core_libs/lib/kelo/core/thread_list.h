/* Thread list: a reusable snapshot of every scheduler task (each KeloThread and the kernel's
 * own tasks) with identity, priority, stack figures, state and the share of processor time it
 * used between the last two refreshes, plus the share spent in interrupt handlers.
 *
 *   KeloThreadList* list = kelo_thread_list_alloc();
 *   kelo_thread_enumerate(list);          // first refresh: every share is 0
 *   ...
 *   kelo_thread_enumerate(list);          // shares of the time since the first refresh
 *   for(size_t i = 0; i < kelo_thread_list_size(list); i++) {
 *       const KeloThreadListItem* item = kelo_thread_list_get_at(list, i);
 *   }
 *   kelo_thread_list_free(list);
 *
 * Items keep the order in which their tasks were first seen; tasks that ended are dropped at
 * the next refresh. Names and application ids are copied into the items, so an item stays
 * readable after its thread was freed. Processor time is counted in processor cycles. The list
 * belongs to its caller and has no lock. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

/* Room for a task name (31 characters and the terminator); application ids are cut to fit. */
#define KELO_THREAD_LIST_TEXT_SIZE 32

/* `stack_min_free` where the kernel's port cannot measure the device's stack use (the
 * simulator runs tasks on host stacks). */
#define KELO_THREAD_LIST_NOT_MEASURED UINT32_MAX

typedef struct {
    KeloThreadId thread;                     /* the task; also the search key */
    char app_id[KELO_THREAD_LIST_TEXT_SIZE]; /* copy of kelo_thread_get_appid ("system" if no KeloThread) */
    char name[KELO_THREAD_LIST_TEXT_SIZE];   /* copy of the task name */
    KeloThreadPriority priority;             /* current priority */
    uint32_t stack_address;                  /* lowest address of the stack */
    size_t heap;                             /* heap still allocated by the thread, 0 when not traced */
    uint32_t stack_size;                     /* bytes */
    uint32_t stack_min_free;                 /* stack bytes never used, or KELO_THREAD_LIST_NOT_MEASURED */
    const char* state;                       /* "Running", "Ready", "Blocked", "Suspended", ... */
    float cpu;                               /* percent of processor time between the last two refreshes */
    uint32_t counter_previous;               /* the task's run-time counter at the previous refresh */
    uint32_t counter_current;                /* ... and at the latest one */
    uint32_t tick;                           /* tick of the refresh that last saw the task */
} KeloThreadListItem;

typedef struct KeloThreadList KeloThreadList;

KeloThreadList* kelo_thread_list_alloc(void);
/* Frees every item too. */
void kelo_thread_list_free(KeloThreadList* list);

size_t kelo_thread_list_size(KeloThreadList* list);
/* `position` must be below the size. Valid until the next refresh. */
KeloThreadListItem* kelo_thread_list_get_at(KeloThreadList* list, size_t position);
/* The item of `thread`, or a new zero-filled one appended at the end. */
KeloThreadListItem* kelo_thread_list_get_or_insert(KeloThreadList* list, KeloThreadId thread);
/* Ends a refresh: shifts the run-time and interrupt-time counters, drops the items whose
 * `tick` is not `tick` (their tasks are gone) and computes every share. */
void kelo_thread_list_process(KeloThreadList* list, uint32_t runtime, uint32_t tick);
/* Fraction (0 to 1) of the run time between the last two refreshes spent in interrupts. */
float kelo_thread_list_get_isr_time(KeloThreadList* list);

/* Refreshes the list from the scheduler (not from interrupts); returns true. */
bool kelo_thread_enumerate(KeloThreadList* list);

KELO_EXTERN_C_END
