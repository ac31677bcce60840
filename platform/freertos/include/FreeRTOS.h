/*
 * The kernel's base header: configuration, port types, common constants and the static
 * control blocks. Our own kernel with the FreeRTOS API's names and documented behaviour,
 * running on one simulated CPU (sim_cpu.h).
 *
 * Creation is static only: the kernel never allocates. A handle is the address of the static
 * block given at creation, which is why the Static*_t types below are the real control blocks.
 * Their fields belong to the kernel; read them only through the API.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdFALSE_SIGNED ((BaseType_t)0)
#define pdTRUE_SIGNED ((BaseType_t)1)
#define pdFALSE_UNSIGNED ((UBaseType_t)0)
#define pdTRUE_UNSIGNED ((UBaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errQUEUE_BLOCKED (-4)
#define errQUEUE_YIELD (-5)

#define pdMS_TO_TICKS(ms) ((TickType_t)(((uint64_t)(ms) * (uint64_t)configTICK_RATE_HZ) / 1000u))
#define pdTICKS_TO_MS(t) ((TickType_t)(((uint64_t)(t) * 1000u) / (uint64_t)configTICK_RATE_HZ))

/* Heap functions: supplied by the firmware's heap manager, not by the kernel. */
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

/* ---- Kernel lists (internal) ---- */
struct SimKList;
typedef struct SimKListItem {
    struct SimKListItem* next;
    struct SimKListItem* prev;
    struct SimKList* container;
    void* owner;
    uint64_t key; /* sort key: wake tick, expiry tick, or inverted priority */
} SimKListItem;

typedef struct SimKList {
    SimKListItem* head;
    SimKListItem* tail;
    uint32_t count;
} SimKList;

struct SimTaskHost; /* host-side thread of a task (kernel internal) */
struct QueueDefinition;
struct tmrTimerControl;

/* ---- Task control block ---- */
typedef struct tskTaskControlBlock {
    SimKListItem state_item;   /* ready, delayed or suspended list */
    SimKListItem event_item;   /* waiters of a queue, semaphore, mutex or event group */
    SimKListItem all_item;     /* every task, in creation order */
    UBaseType_t priority;      /* effective priority (with inheritance) */
    UBaseType_t base_priority; /* priority set by the application */
    uint8_t state;             /* internal state code */
    uint8_t wake_reason;       /* why the last block ended */
    uint8_t notify_wait_index; /* notification slot being waited on, or 0xff */
    uint8_t delay_aborted;
    char name[configMAX_TASK_NAME_LEN];
    StackType_t* stack_base;
    uint32_t stack_depth; /* words */
    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    struct QueueDefinition* mutexes_held; /* singly linked through next_held */
    struct QueueDefinition* blocked_on;   /* mutex this task waits for (inheritance) */
    uint32_t event_wait_bits;  /* event group wait: bits, options and result */
    uint32_t event_wait_options;
    uint32_t event_result;
    void* wait_object;        /* stream buffer waited on */
    uint32_t run_time;        /* cycles spent running (wraps) */
    UBaseType_t task_number;  /* creation number, from 1 */
    struct SimTaskHost* host; /* host thread */
    uint32_t magic;
} StaticTask_t;

/* ---- Queue, semaphore and mutex control block ---- */
typedef struct QueueDefinition {
    SimKList send_waiters;
    SimKList receive_waiters;
    uint8_t* storage;
    UBaseType_t length;
    UBaseType_t item_size;
    UBaseType_t count;
    UBaseType_t read_index;
    UBaseType_t write_index;
    uint8_t type;
    struct tskTaskControlBlock* holder; /* mutexes */
    UBaseType_t recursion;              /* recursive mutexes */
    struct QueueDefinition* next_held;  /* in the holder's list of mutexes */
    uint32_t magic;
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

/* ---- Event group control block ---- */
typedef struct EventGroupDef_t {
    SimKList waiters;
    uint32_t bits;
    uint32_t magic;
} StaticEventGroup_t;

/* ---- Stream buffer control block ---- */
typedef struct StreamBufferDef_t {
    uint8_t* storage;
    size_t length; /* storage size: capacity + 1 */
    size_t head;   /* next byte to write */
    size_t tail;   /* next byte to read */
    size_t trigger;
    struct tskTaskControlBlock* waiting_reader;
    struct tskTaskControlBlock* waiting_writer;
    uint32_t magic;
} StaticStreamBuffer_t;

/* ---- Software timer control block ---- */
typedef void (*TimerCallbackFunction_t)(struct tmrTimerControl* timer);
typedef struct tmrTimerControl {
    SimKListItem item; /* active list, sorted by expiry */
    const char* name;
    TickType_t period;
    void* id;
    TimerCallbackFunction_t callback;
    uint8_t active;
    uint8_t auto_reload;
    uint64_t expiry; /* absolute tick of the next expiry */
    uint32_t magic;
} StaticTimer_t;

#ifdef __cplusplus
}
#endif
