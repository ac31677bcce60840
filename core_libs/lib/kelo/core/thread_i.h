/* Thread internals. */
#pragma once

#include <FreeRTOS.h>
#include <task.h>

#include "kelo/core/string.h"
#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

/* Thread-local slot of the task that names its KeloThread. */
#define KELO_THREAD_TLS_INDEX 2
/* Notification slot of the thread flags (0 belongs to stream buffers, 2 to the event loop). */
#define KELO_THREAD_FLAGS_NOTIFY_INDEX 1

typedef struct {
    KeloThreadStdoutWriteCallback write_callback;
    KeloString* buffer; /* the current unfinished line */
    void* context;
} KeloThreadStdout;

typedef struct {
    KeloThreadStdinReadCallback read_callback;
    KeloString* unread_buffer; /* bytes returned before new input */
    void* context;
} KeloThreadStdin;

struct KeloThread {
    StaticTask_t container; /* first: the thread object is the task handle */
    StackType_t* stack_buffer;
    volatile KeloThreadState state;
    int32_t ret;
    KeloThreadCallback callback;
    void* context;
    KeloThreadStateCallback state_callback;
    void* state_context;
    KeloThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    KeloThreadPriority priority;
    size_t stack_size;
    size_t heap_size;
    KeloThreadStdout output;
    KeloThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

KELO_EXTERN_C_END
