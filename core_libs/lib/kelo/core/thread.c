/*
 * Runs callbacks as FreeRTOS tasks whose control block is the first member of the thread object,
 * so object address, task handle and thread id are the same pointer. kelo_thread_start creates the
 * task, kelo_thread_body runs the callback and posts the thread to the scrub queue, and
 * kelo_thread_scrub deletes the task and marks the thread Stopped, which kelo_thread_join polls
 * for. The queue from kelo_thread_init must exist before a thread finishes, and one thread has to
 * run the scrub loop. A thread-local slot leads from a task back to its thread; the flag and
 * standard stream calls build on that task and thread.
 */
#include "kelo/core/thread.h"

#include <stdlib.h>
#include <string.h>

#include <FreeRTOS.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo_hal/kelo_hal_memory.h"
#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/memmgr_heap.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/string.h"
#include "thread_i.h"

#define TAG "KeloThread"

#define KELO_THREAD_STACK_SIZE_MAX 262140u /* 65535 words */
/* Finished threads that can wait for the reaper at once. With 8 queued, a ninth blocks at the end
   of kelo_thread_body until the reaper takes one out. */
#define KELO_THREAD_SCRUB_QUEUE_LENGTH 8
#define KELO_THREAD_HEAP_SETTLE_MS 33 /* lets other threads free memory on the thread's behalf */
#define KELO_THREAD_JOIN_POLL_TICKS 2

/* Compared by value with the result of kelo_hal_memory_get_heap_track_mode, so the numbers must
   match what it returns. None and Main both leave tracing off for threads initialised here. */
enum {
    KeloHeapTrackModeNone = 0,
    KeloHeapTrackModeMain = 1,
    KeloHeapTrackModeTree = 2,
    KeloHeapTrackModeAll = 3,
};

/* Each message is a pointer to a finished thread, sent by kelo_thread_body and received by
   kelo_thread_scrub. */
static KeloMessageQueue* kelo_thread_scrub_message_queue;

/* Once per boot. The simulator boots many times in one process: a queue of an earlier boot
 * belonged to the kernel of that boot, so it is freed and made anew. */
void kelo_thread_init(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    if(kelo_thread_scrub_message_queue) kelo_message_queue_free(kelo_thread_scrub_message_queue);
    kelo_thread_scrub_message_queue =
        kelo_message_queue_alloc(KELO_THREAD_SCRUB_QUEUE_LENGTH, sizeof(KeloThread*));
}

/* Gives NULL for a task that never stored a KeloThread in the slot, such as the scheduler's idle
   task, so callers have to handle that result. */
static KeloThread* kelo_thread_of_task(TaskHandle_t task) {
    if(task == NULL) return NULL;
    return (KeloThread*)pvTaskGetThreadLocalStoragePointer(task, KELO_THREAD_TLS_INDEX);
}

/* The new state is stored before the callback runs, so the callback can already read it. On
   Stopped the callback may free the thread, hence nothing here may touch the object after that
   call. */
static void kelo_thread_set_state(KeloThread* thread, KeloThreadState state) {
    thread->state = state;
    if(thread->state_callback) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

/* Guards the configuration calls: in the other states the task may be using the fields they
   replace. */
static void kelo_thread_check_stopped(KeloThread* thread) {
    kelo_check(thread);
    kelo_check(thread->state == KeloThreadStateStopped);
}

static char* kelo_thread_copy_text(const char* text) {
    return text ? strdup(text) : NULL;
}

static void kelo_thread_init_object(KeloThread* thread) {
    thread->output.buffer = kelo_string_alloc();
    thread->input.unread_buffer = kelo_string_alloc();
    thread->priority = KeloThreadPriorityNormal;

    KeloThread* parent = NULL;
    /* Before the scheduler starts there is no running thread to inherit from, so such threads are
       labelled "driver" and have no parent. Later ones take over the creator's application id, or
       "unknown" if the creator has none. */
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        thread->appid = strdup("driver");
    } else {
        parent = kelo_thread_get_current();
        thread->appid = strdup(parent && parent->appid ? parent->appid : "unknown");
    }

    switch(kelo_hal_memory_get_heap_track_mode()) {
    case KeloHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    /* Tracing passes from creator to child. Without a parent there is nothing to inherit and the
       thread starts untraced. */
    case KeloHeapTrackModeTree:
        thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

KeloThread* kelo_thread_alloc(void) {
    KeloThread* thread = malloc(sizeof(KeloThread));
    kelo_thread_init_object(thread);
    return thread;
}

/* Goes through the public setters, so their checks apply: a stack_size of 1022 fails here because
   it is not a whole number of 4-byte words. */
KeloThread* kelo_thread_alloc_ex(const char* name, uint32_t stack_size, KeloThreadCallback callback, void* context) {
    KeloThread* thread = kelo_thread_alloc();
    kelo_thread_set_name(thread, name);
    kelo_thread_set_stack_size(thread, stack_size);
    kelo_thread_set_callback(thread, callback);
    kelo_thread_set_context(thread, context);
    return thread;
}

KeloThread* kelo_thread_alloc_service(const char* name, uint32_t stack_size, KeloThreadCallback callback, void* context) {
    KeloThread* thread = memmgr_alloc_from_pool(sizeof(KeloThread));
    kelo_thread_init_object(thread);
    kelo_thread_set_name(thread, name);
    /* Assigned directly, because kelo_thread_set_stack_size would take the stack from the heap
       instead of the pool. */
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    kelo_thread_set_callback(thread, callback);
    kelo_thread_set_context(thread, context);
    thread->is_service = true;
    return thread;
}

void kelo_thread_free(KeloThread* thread) {
    kelo_check(thread);
    /* A service's object and stack come from the pool, which is never freed, so they must not
       reach free(). */
    kelo_check(!thread->is_service);
    kelo_check(thread->state == KeloThreadStateStopped);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    kelo_string_free(thread->output.buffer);
    kelo_string_free(thread->input.unread_buffer);
    free(thread);
}

/* Keeps its own copy, so the caller's string need not outlive the call. NULL is accepted and
   leaves the thread unnamed; kelo_thread_start then gives the kernel an empty name. */
void kelo_thread_set_name(KeloThread* thread, const char* name) {
    kelo_thread_check_stopped(thread);
    free(thread->name);
    thread->name = kelo_thread_copy_text(name);
}

/* Replaces the id inherited at creation. After NULL, kelo_thread_get_appid reports "system" for
   this thread. */
void kelo_thread_set_appid(KeloThread* thread, const char* appid) {
    kelo_thread_check_stopped(thread);
    free(thread->appid);
    thread->appid = kelo_thread_copy_text(appid);
}

void kelo_thread_set_stack_size(KeloThread* thread, size_t stack_size) {
    kelo_thread_check_stopped(thread);
    kelo_check(stack_size != 0);
    kelo_check(stack_size <= KELO_THREAD_STACK_SIZE_MAX);
    kelo_check(stack_size % sizeof(StackType_t) == 0);
    kelo_check(!thread->is_service);
    /* The old contents are not needed, so the buffer is replaced rather than resized; on the first
       call the pointer is NULL and free() does nothing. */
    free(thread->stack_buffer);
    thread->stack_buffer = malloc(stack_size);
    thread->stack_size = stack_size;
}

void kelo_thread_set_callback(KeloThread* thread, KeloThreadCallback callback) {
    kelo_thread_check_stopped(thread);
    thread->callback = callback;
}

void kelo_thread_set_context(KeloThread* thread, void* context) {
    kelo_thread_check_stopped(thread);
    thread->context = context;
}

void kelo_thread_set_state_callback(KeloThread* thread, KeloThreadStateCallback callback) {
    kelo_thread_check_stopped(thread);
    thread->state_callback = callback;
}

void kelo_thread_set_priority(KeloThread* thread, KeloThreadPriority priority) {
    kelo_thread_check_stopped(thread);
    kelo_check(priority <= KeloThreadPriorityIsr);
    thread->priority = priority;
}

void kelo_thread_set_signal_callback(KeloThread* thread, KeloThreadSignalCallback callback, void* context) {
    kelo_check(thread);
    /* A running thread may change its own handler, but no other thread may do so while it is
       active. */
    kelo_check(thread->state == KeloThreadStateStopped || thread == kelo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

KeloThreadSignalCallback kelo_thread_get_signal_callback(KeloThread* thread) {
    kelo_check(thread);
    return thread->signal_callback;
}

KeloThreadState kelo_thread_get_state(KeloThread* thread) {
    kelo_check(thread);
    return thread->state;
}

/* The task entry of every KeloThread. */
static void kelo_thread_body(void* context) {
    kelo_check(context);
    KeloThread* thread = context;
    /* A new task starts with an empty slot. It is filled before the first state callback, so that
       kelo_thread_get_current already works inside that callback and in the body. */
    kelo_check(pvTaskGetThreadLocalStoragePointer(NULL, KELO_THREAD_TLS_INDEX) == NULL);
    vTaskSetThreadLocalStoragePointer(NULL, KELO_THREAD_TLS_INDEX, thread);

    kelo_check(thread->state == KeloThreadStateStarting);
    kelo_thread_set_state(thread, KeloThreadStateRunning);

    /* Tracing starts after the Running callback, so what that callback allocates is not part of
       the balance. */
    if(thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace((KeloThreadId)thread);
    }

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) {
        kelo_crash("Service threads MUST NOT return");
    }

    /* The balance is read while tracing is still on. Anything other than 0 is logged as an error,
       since the body left memory allocated. */
    if(thread->heap_trace_enabled) {
        kelo_delay_ms(KELO_THREAD_HEAP_SETTLE_MS);
        thread->heap_size = memmgr_heap_get_thread_memory((KeloThreadId)thread);
        kelo_log_print_format(
            thread->heap_size ? KeloLogLevelError : KeloLogLevelInfo,
            TAG,
            "%s allocation balance: %zu",
            thread->name ? thread->name : "Thread",
            thread->heap_size);
        memmgr_heap_disable_thread_trace((KeloThreadId)thread);
    }

    kelo_check(thread->state == KeloThreadStateRunning);
    /* Sends the last unfinished line while the task can still run the output callback; afterwards
       only the reaper handles this thread. */
    kelo_thread_stdout_flush();
    kelo_thread_set_state(thread, KeloThreadStateStopping);

    /* The message is the pointer itself, hence the address of the local variable. Stopping is set
       first, so the reaper cannot announce Stopped before it. */
    kelo_check(
        kelo_message_queue_put(kelo_thread_scrub_message_queue, &thread, KeloWaitForever) == KeloStatusOk);
    /* A FreeRTOS task function must not return, and a task cannot release the stack it is running
       on, so it parks here until the reaper deletes it. */
    vTaskSuspend(NULL);
    kelo_crash("You are doing it wrong");
}

void kelo_thread_start(KeloThread* thread) {
    kelo_check(thread);
    kelo_check(thread->callback);
    kelo_check(thread->state == KeloThreadStateStopped);
    kelo_check(thread->stack_buffer);

    /* Set before the task exists: a new task of higher priority can run before xTaskCreateStatic
       returns, and kelo_thread_body checks for Starting. */
    kelo_thread_set_state(thread, KeloThreadStateStarting);
    TaskHandle_t task = xTaskCreateStatic(
        kelo_thread_body,
        thread->name ? thread->name : "",
        thread->stack_size / sizeof(StackType_t),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container);
    /* Holds only while container is the first member of KeloThread; the casts between thread, id
       and task handle all depend on it. Only addresses are compared, as the thread may already
       have run. */
    kelo_check(task == (TaskHandle_t)thread);
}

bool kelo_thread_join(KeloThread* thread) {
    kelo_check(thread);
    kelo_check(!thread->is_service);
    kelo_check(thread != kelo_thread_get_current());
    /* Sleeping between polls matters: a busy loop in a high-priority joiner would starve a
       lower-priority reaper and never end. There is no time limit, and a thread that was never
       started counts as finished at once. */
    while(thread->state != KeloThreadStateStopped) {
        kelo_delay_tick(KELO_THREAD_JOIN_POLL_TICKS);
    }
    return true;
}

KeloThreadId kelo_thread_get_id(KeloThread* thread) {
    kelo_check(thread);
    return (KeloThreadId)thread;
}

/* Returns the raw task handle, so it also yields an id in tasks that are not KeloThreads, where
   kelo_thread_get_current gives NULL. */
KeloThreadId kelo_thread_get_current_id(void) {
    return (KeloThreadId)xTaskGetCurrentTaskHandle();
}

KeloThread* kelo_thread_get_current(void) {
    /* In an interrupt the current task is merely the one that was interrupted, so it must not be
       taken for the caller. */
    if(kelo_cpu_in_isr()) return NULL;
    return kelo_thread_of_task(xTaskGetCurrentTaskHandle());
}

/* The returned text belongs to the thread and ends with it; copy it to keep it longer, as the
   thread list does. */
const char* kelo_thread_get_appid(KeloThreadId thread_id) {
    if(kelo_cpu_in_isr() || thread_id == NULL) return "system";
    KeloThread* thread = kelo_thread_of_task((TaskHandle_t)thread_id);
    if(thread == NULL || thread->appid == NULL) return "system";
    return thread->appid;
}

uint32_t kelo_thread_get_stack_space(KeloThreadId thread_id) {
    if(kelo_cpu_in_isr() || thread_id == NULL) return 0;
    /* The kernel counts in stack words: 100 untouched 4-byte words are reported as 400 bytes. */
    return (uint32_t)uxTaskGetStackHighWaterMark((TaskHandle_t)thread_id) * sizeof(StackType_t);
}

void kelo_thread_suspend(KeloThreadId thread_id) {
    kelo_check(thread_id);
    vTaskSuspend((TaskHandle_t)thread_id);
}

const char* kelo_thread_state_name(int task_state) {
    switch(task_state) {
    case eRunning:
        return "Running";
    case eReady:
        return "Ready";
    case eBlocked:
        return "Blocked";
    case eSuspended:
        return "Suspended";
    case eDeleted:
        return "Deleted";
    case eInvalid:
        return "Invalid";
    default:
        return "?";
    }
}

void kelo_thread_scrub(void) {
    for(;;) {
        KeloThread* thread = NULL;
        kelo_check(
            kelo_message_queue_get(kelo_thread_scrub_message_queue, &thread, KeloWaitForever) == KeloStatusOk);
        kelo_check(thread);
        TaskHandle_t task = (TaskHandle_t)thread;
        /* the task is suspended for good: its slot can be read and cleared before deletion */
        kelo_check(kelo_thread_of_task(task) == thread);
        vTaskSetThreadLocalStoragePointer(task, KELO_THREAD_TLS_INDEX, NULL);
        /* Deletion has to precede Stopped, because from that state on the owner may free the
           object, and the control block and stack with it. */
        vTaskDelete(task);
        kelo_thread_set_state(thread, KeloThreadStateStopped);
    }
}

/* Thread flags */

#define KELO_THREAD_FLAGS_INVALID_BITS 0x80000000u

/* Sets bits without removing any: a word of 0x1 with flags 0x4 returns 0x5. The result is computed
   from the value before the call, so a waiter that woke in between may already have cleared bits
   that it shows. */
uint32_t kelo_thread_flags_set(KeloThreadId thread_id, uint32_t flags) {
    if(thread_id == NULL || (flags & KELO_THREAD_FLAGS_INVALID_BITS)) {
        return KeloFlagErrorParameter;
    }
    uint32_t previous = 0;
    TaskHandle_t task = (TaskHandle_t)thread_id;
    if(kelo_cpu_in_isr()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyAndQueryIndexedFromISR(
            task, KELO_THREAD_FLAGS_NOTIFY_INDEX, flags, eSetBits, &previous, &woken);
        /* Switches on leaving the interrupt if the notification woke a task of higher priority
           than the interrupted one. */
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyAndQueryIndexed(task, KELO_THREAD_FLAGS_NOTIFY_INDEX, flags, eSetBits, &previous);
    }
    return previous | flags;
}

/* With flags 0x3 and word 0x1, the default wait-any is satisfied while KeloFlagWaitAll is not. */
static bool kelo_thread_flags_satisfied(uint32_t word, uint32_t flags, uint32_t options) {
    if(options & KeloFlagWaitAll) return (word & flags) == flags;
    return (word & flags) != 0;
}

/* Bits stay in the notification word while the wait goes on and are cleared only once the
 * condition is met, so a wait-all that times out loses none of the bits that did arrive.
 * The remaining time is always counted from the start of the call. */
uint32_t kelo_thread_flags_wait(uint32_t flags, uint32_t options, KeloWait timeout) {
    if(kelo_cpu_in_isr()) return KeloFlagErrorISR;
    if(flags & KELO_THREAD_FLAGS_INVALID_BITS) return KeloFlagErrorParameter;

    uint32_t clear = (options & KeloFlagNoClear) ? 0 : flags;
    TickType_t start = xTaskGetTickCount();

    /* bits that are already there (left by an earlier wait) count at once */
    uint32_t result = ulTaskNotifyValueClearIndexed(NULL, KELO_THREAD_FLAGS_NOTIFY_INDEX, 0);
    while(!kelo_thread_flags_satisfied(result, flags, options)) {
        TickType_t remaining = timeout;
        if(timeout != KeloWaitForever) {
            /* Unsigned subtraction stays correct when the tick counter wraps. With a timeout of 10
               and an unrelated flag arriving after 4 ticks, the next round waits 6, so wake-ups
               cannot stretch the total. */
            TickType_t elapsed = xTaskGetTickCount() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        if(timeout != 0 && remaining == 0) return KeloFlagErrorTimeout;

        uint32_t received = 0;
        /* Both clear masks are 0, so the kernel leaves the bits in place. The call also returns
           for bits that were not asked for, which is why the condition is tested again. */
        if(xTaskNotifyWaitIndexed(KELO_THREAD_FLAGS_NOTIFY_INDEX, 0, 0, &received, remaining) != pdTRUE) {
            return timeout == 0 ? KeloFlagErrorResource : KeloFlagErrorTimeout;
        }
        result = (result & flags) | received;
        if(!kelo_thread_flags_satisfied(result, flags, options) && timeout == 0) {
            return KeloFlagErrorResource;
        }
    }
    if(clear) {
        /* Only the requested bits are removed; others stay for a later wait. */
        ulTaskNotifyValueClearIndexed(NULL, KELO_THREAD_FLAGS_NOTIFY_INDEX, clear);
    }
    return result;
}

/* Standard input and output */

static KeloThread* kelo_thread_current_checked(void) {
    KeloThread* thread = kelo_thread_get_current();
    kelo_check(thread);
    return thread;
}

static void kelo_thread_output(KeloThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        kelo_log_tx((const uint8_t*)data, size);
    }
}

static void kelo_thread_flush(KeloThread* thread) {
    /* An empty buffer causes no call, so output callbacks are not invoked with size 0 from here. */
    size_t size = kelo_string_size(thread->output.buffer);
    if(size == 0) return;
    kelo_thread_output(thread, kelo_string_get_cstr(thread->output.buffer), size);
    kelo_string_reset(thread->output.buffer);
}

void kelo_thread_set_stdout_callback(KeloThreadStdoutWriteCallback callback, void* context) {
    KeloThread* thread = kelo_thread_current_checked();
    /* Text buffered so far belongs to the old route and is sent there before the callback changes. */
    kelo_thread_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void kelo_thread_set_stdin_callback(KeloThreadStdinReadCallback callback, void* context) {
    KeloThread* thread = kelo_thread_current_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

size_t kelo_thread_stdout_write(const char* data, size_t size) {
    KeloThread* thread = kelo_thread_current_checked();
    if(data == NULL || size == 0) {
        kelo_thread_flush(thread);
        return 0;
    }
    /* Data ending in a newline skips the buffer: after "ab", writing "c\n" produces two outputs,
       "ab" and "c\n". Otherwise each newline inside flushes, so "a\nb" sends "a\n" and keeps "b". */
    if(data[size - 1] == '\n') {
        kelo_thread_flush(thread);
        kelo_thread_output(thread, data, size);
    } else {
        for(size_t i = 0; i < size; i++) {
            kelo_string_push_back(thread->output.buffer, data[i]);
            if(data[i] == '\n') kelo_thread_flush(thread);
        }
    }
    return size;
}

void kelo_thread_stdout_flush(void) {
    kelo_thread_flush(kelo_thread_current_checked());
}

size_t kelo_thread_stdin_read(char* buffer, size_t size, KeloWait timeout) {
    KeloThread* thread = kelo_thread_current_checked();
    kelo_check(buffer || size == 0);
    /* Unread bytes come first and the callback fills the space behind them: with 3 unread and size
       10 it gets buffer + 3 and room for 7. If the unread bytes fill the request, the callback is
       still called, with size 0. */
    size_t unread = kelo_string_size(thread->input.unread_buffer);
    size_t n = unread < size ? unread : size;

    size_t delivered = 0;
    if(thread->input.read_callback) {
        delivered = thread->input.read_callback(buffer + n, size - n, timeout, thread->input.context);
    }
    if(n > 0) {
        memcpy(buffer, kelo_string_get_cstr(thread->input.unread_buffer), n);
        kelo_string_right(thread->input.unread_buffer, n);
    }
    return n + delivered;
}

/* Memory of the scheduler's own threads, from the never-freed pool: taken once, and handed
 * again to the scheduler of any later boot of the simulated CPU. */

#define KELO_THREAD_SYSTEM_STACK_BYTES 2048u

typedef struct {
    StaticTask_t* task;
    StackType_t* stack;
} KeloThreadSystemMemory;

/* A null task pointer marks the first use; later calls return the same memory. The depth is given
   in words: 2048 bytes are 512 words of 4 bytes. */
static void kelo_thread_system_memory(
    KeloThreadSystemMemory* memory, StaticTask_t** task, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    if(memory->task == NULL) {
        memory->task = memmgr_alloc_from_pool(sizeof(StaticTask_t));
        memory->stack = memmgr_alloc_from_pool(KELO_THREAD_SYSTEM_STACK_BYTES);
    }
    *task = memory->task;
    *stack = memory->stack;
    *depth = KELO_THREAD_SYSTEM_STACK_BYTES / sizeof(StackType_t);
}

/* FreeRTOS calls this hook when the scheduler starts. Idle and timer task each keep a static
   record of their own, since they exist side by side and cannot share a stack. */
void vApplicationGetIdleTaskMemory(StaticTask_t** task, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    static KeloThreadSystemMemory idle;
    kelo_thread_system_memory(&idle, task, stack, depth);
}

void vApplicationGetTimerTaskMemory(StaticTask_t** task, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    static KeloThreadSystemMemory timer;
    kelo_thread_system_memory(&timer, task, stack, depth);
}
