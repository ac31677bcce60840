/* Threads: a kernel task whose control block, stack, name, application id, state, standard
 * input and output and callbacks are owned by one heap object.
 *
 * States: Stopped -> (kelo_thread_start) Starting -> (the task runs) Running -> (the body
 * returns) Stopping -> (the reaper deleted the task) Stopped. Only a Stopped thread may be
 * configured, started again or freed. Every change calls the state callback, in the context
 * that makes it: the starter (Starting), the thread (Running, Stopping), the reaper (Stopped).
 *
 * Misuse (configuring a running thread, bad stack sizes, joining oneself ...) is a check
 * failure. Thread flags return the flag error values of base.h instead. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloThread KeloThread;
/* Opaque task handle; for a KeloThread it is the address of the thread object. */
typedef void* KeloThreadId;

typedef enum __attribute__((packed)) {
    KeloThreadStateStopped = 0,  /* not started, or finished and reaped */
    KeloThreadStateStopping = 1, /* the body returned; waits for the reaper */
    KeloThreadStateStarting = 2, /* started, the task has not run yet */
    KeloThreadStateRunning = 3,  /* the body runs */
} KeloThreadState;

/* Kernel priorities 0..31, higher runs first; any value up to 31 is accepted. */
typedef enum __attribute__((packed)) {
    KeloThreadPriorityIdle = 0,
    KeloThreadPriorityInit = 4,
    KeloThreadPriorityLowest = 14,
    KeloThreadPriorityLow = 15,
    KeloThreadPriorityNormal = 16, /* default of every thread */
    KeloThreadPriorityHigh = 17,
    KeloThreadPriorityHighest = 18,
    KeloThreadPriorityIsr = 31,
} KeloThreadPriority;

/* The body; its result is kept in the thread. */
typedef int32_t (*KeloThreadCallback)(void* context);
/* Called on every state change, in the context that makes the change. On Stopped the task no
 * longer exists, so the callback may free the thread. */
typedef void (*KeloThreadStateCallback)(KeloThread* thread, KeloThreadState state, void* context);
/* Signal handler slot (used by the event loop); true if the signal was consumed. */
typedef bool (*KeloThreadSignalCallback)(uint32_t signal, void* arg, void* context);
/* Standard output route; `data` is valid only during the call. */
typedef void (*KeloThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
/* Standard input source: reads up to `size` bytes, waiting at most `timeout`; returns the
 * number of bytes read. */
typedef size_t (*KeloThreadStdinReadCallback)(char* buffer, size_t size, KeloWait timeout, void* context);

/* Creates the reaper queue. Once, before the scheduler starts. */
void kelo_thread_init(void);

/* Creation and configuration (all configuration calls need a Stopped thread). */
KeloThread* kelo_thread_alloc(void);
KeloThread* kelo_thread_alloc_ex(const char* name, uint32_t stack_size, KeloThreadCallback callback, void* context);
/* Object and stack from the never-freed memory pool; the body must never return. */
KeloThread* kelo_thread_alloc_service(const char* name, uint32_t stack_size, KeloThreadCallback callback, void* context);
void kelo_thread_free(KeloThread* thread);

void kelo_thread_set_name(KeloThread* thread, const char* name);
void kelo_thread_set_appid(KeloThread* thread, const char* appid);
/* Not 0, at most 262140, a multiple of 4. */
void kelo_thread_set_stack_size(KeloThread* thread, size_t stack_size);
void kelo_thread_set_callback(KeloThread* thread, KeloThreadCallback callback);
void kelo_thread_set_context(KeloThread* thread, void* context);
void kelo_thread_set_state_callback(KeloThread* thread, KeloThreadStateCallback callback);
void kelo_thread_set_priority(KeloThread* thread, KeloThreadPriority priority);
/* On a stopped thread, or on the current thread. */
void kelo_thread_set_signal_callback(KeloThread* thread, KeloThreadSignalCallback callback, void* context);
KeloThreadSignalCallback kelo_thread_get_signal_callback(KeloThread* thread);
KeloThreadState kelo_thread_get_state(KeloThread* thread);

/* Running. */
void kelo_thread_start(KeloThread* thread);
/* Waits until the thread is Stopped (its task deleted); always true. */
bool kelo_thread_join(KeloThread* thread);
KeloThreadId kelo_thread_get_id(KeloThread* thread);
KeloThreadId kelo_thread_get_current_id(void);
/* The running KeloThread, or NULL in a task that is not one. */
KeloThread* kelo_thread_get_current(void);
/* "system" from an interrupt, for NULL or for a task that is no KeloThread. */
const char* kelo_thread_get_appid(KeloThreadId thread_id);
/* Stack bytes never used; 0 from an interrupt or for NULL. */
uint32_t kelo_thread_get_stack_space(KeloThreadId thread_id);
void kelo_thread_suspend(KeloThreadId thread_id);
/* Text of a kernel task state (eTaskState value). */
const char* kelo_thread_state_name(int task_state);
/* The reaper: deletes finished tasks for ever (run by the "Init" thread). */
KELO_NORETURN void kelo_thread_scrub(void);

/* Thread flags: a 31-bit flag word per task. Returns the word after setting, or
 * KeloFlagErrorParameter. Usable from interrupts. */
uint32_t kelo_thread_flags_set(KeloThreadId thread_id, uint32_t flags);
/* Waits for any (or all, KeloFlagWaitAll) of `flags` on the current task; clears them on
 * success unless KeloFlagNoClear. Returns the accumulated flag word, or KeloFlagErrorISR,
 * KeloFlagErrorParameter, KeloFlagErrorResource (timeout 0), KeloFlagErrorTimeout. */
uint32_t kelo_thread_flags_wait(uint32_t flags, uint32_t options, KeloWait timeout);

/* Standard input and output of the current thread (the caller must be a KeloThread).
 * Output is line-buffered; without a callback it goes to the log transmitter. */
void kelo_thread_set_stdout_callback(KeloThreadStdoutWriteCallback callback, void* context);
void kelo_thread_set_stdin_callback(KeloThreadStdinReadCallback callback, void* context);
size_t kelo_thread_stdout_write(const char* data, size_t size);
void kelo_thread_stdout_flush(void);
size_t kelo_thread_stdin_read(char* buffer, size_t size, KeloWait timeout);

KELO_EXTERN_C_END
