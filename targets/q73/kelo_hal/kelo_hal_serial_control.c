/*
 * Runs changes of port ownership and log routing one after another on a service thread. The public
 * functions check their arguments, queue pointers to their own locals and block on an event flag;
 * the thread picks a handler by message type, lets it write the result, then sets the flag. The
 * handlers share one heap-allocated control block, where in_use marks ports held by an owner and
 * log_serial the port lent to the log. kelo_hal_serial_control_init must come before acquire,
 * release and busy queries, which otherwise fail a check.
 */
#include "kelo_hal/kelo_hal_serial_control.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/log.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_log.h"
#include "kelo_hal_vectors_i.h"

#define KELO_HAL_SERIAL_CONTROL_QUEUE_SIZE 8u
#define KELO_HAL_SERIAL_CONTROL_STACK 512u
#define KELO_HAL_SERIAL_CONTROL_DONE 1u
#define KELO_HAL_SERIAL_LOG_BAUD_MIN 9600u
#define KELO_HAL_SERIAL_LOG_BAUD_MAX 4000000u

typedef struct {
    KeloHalSerialId id;
    uint32_t baud_rate;
} KeloHalSerialControlMessageInputLogging;

typedef struct {
    KeloHalSerialControlMessageType type;
    KeloEventFlag* api_lock; /* the caller waits on it; NULL when nobody waits */
    const void* input;       /* in the caller's frame */
    void* output;            /* in the caller's frame */
} KeloHalSerialControlMessage;

typedef struct {
    KeloHalSerialHandle handles[KeloHalSerialIdMax];
    KeloMessageQueue* queue;
    KeloThread* thread;
    /* Stays set while an owner holds the port, so that release knows to give the port back to the
       log. KeloHalSerialIdMax matches no port. */
    KeloHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    /* Meaningful only while log_serial is not NULL; kept because removal needs the same value that
       was added. */
    KeloLogHandler log_handler;
    KeloHalSerialHandle* log_serial; /* the port that carries the log now, or NULL */
} KeloHalSerialControl;

static KeloHalSerialControl* kelo_hal_serial_control;

/* Must run before init, which checks that the pointer is NULL. */
void kelo_hal_serial_control_power_on(void) {
    kelo_hal_serial_control = NULL;
}

/* Writes straight to the port without going through the queue, so log output does not depend on
   the service thread. It blocks until the port has taken the bytes. */
static void serial_control_log_write(const uint8_t* data, size_t size, void* context) {
    if(size > 0) {
        kelo_hal_serial_tx(context, data, size, KeloWaitForever);
    }
}

/* Detaches the current log port, if there is one, then attaches `handle`; NULL only detaches. The
   handler is removed before the port is deinitialised and added after it is initialised, so the
   log is never routed to a port that is down. Passing the current port again restarts it at the
   stored baud rate. */
static void serial_control_set_log_handle(KeloHalSerialControl* control, KeloHalSerialHandle* handle) {
    if(control->log_serial) {
        kelo_log_remove_handler(control->log_handler);
        kelo_hal_serial_deinit(control->log_serial);
        control->log_serial = NULL;
    }
    if(handle) {
        control->log_serial = handle;
        kelo_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_handler = (KeloLogHandler){serial_control_log_write, handle};
        kelo_log_add_handler(control->log_handler);
    }
}

static bool serial_control_is_log_port(KeloHalSerialControl* control, KeloHalSerialId id) {
    return control->log_config_serial_id == id;
}

static bool serial_control_stop(KeloHalSerialControl* control, const void* input, void* output) {
    (void)control;
    (void)input;
    (void)output;
    return false;
}

static bool serial_control_acquire(KeloHalSerialControl* control, const void* input, void* output) {
    KeloHalSerialId id = *(const KeloHalSerialId*)input;
    KeloHalSerialHandle** result = output;
    KeloHalSerialHandle* handle = &control->handles[id];
    if(handle->in_use) {
        *result = NULL;
        return true;
    }
    /* The log leaves in_use false, so its port can be acquired like a free one. Detaching
       deinitialises it first, because kelo_hal_serial_init requires a port that is not
       initialised. */
    if(serial_control_is_log_port(control, id)) {
        serial_control_set_log_handle(control, NULL);
    }
    handle->in_use = true;
    *result = handle;
    return true;
}

static bool serial_control_release(KeloHalSerialControl* control, const void* input, void* output) {
    (void)output;
    KeloHalSerialHandle* handle = *(KeloHalSerialHandle* const*)input;
    kelo_check(handle->in_use, "Serial port released but not acquired");
    /* Has to precede the log handover below, which initialises the same port again. */
    kelo_hal_serial_deinit(handle);
    handle->in_use = false;
    if(serial_control_is_log_port(control, handle->id)) {
        serial_control_set_log_handle(control, handle);
    }
    return true;
}

static bool serial_control_is_busy(KeloHalSerialControl* control, const void* input, void* output) {
    KeloHalSerialId id = *(const KeloHalSerialId*)input;
    *(bool*)output = control->handles[id].in_use;
    return true;
}

static bool serial_control_logging(KeloHalSerialControl* control, const void* input, void* output) {
    (void)output;
    const KeloHalSerialControlMessageInputLogging* logging = input;
    /* Stored before the port is attached, since attaching reads the baud rate from here. If an
       owner holds the port, the log stays detached and release applies these values: UART1
       configured at 115200 while acquired starts logging at 115200 once released. */
    control->log_config_serial_id = logging->id;
    control->log_config_serial_baud_rate = logging->baud_rate;
    if(logging->id < KeloHalSerialIdMax && !control->handles[logging->id].in_use) {
        serial_control_set_log_handle(control, &control->handles[logging->id]);
    } else {
        serial_control_set_log_handle(control, NULL);
    }
    return true;
}

typedef bool (*SerialControlHandler)(KeloHalSerialControl* control, const void* input, void* output);

/* Indexed by message type; the thread's range check relies on Logging being the last entry. */
static const SerialControlHandler serial_control_handlers[] = {
    [KeloHalSerialControlMessageTypeStop] = serial_control_stop,
    [KeloHalSerialControlMessageTypeAcquire] = serial_control_acquire,
    [KeloHalSerialControlMessageTypeRelease] = serial_control_release,
    [KeloHalSerialControlMessageTypeIsBusy] = serial_control_is_busy,
    [KeloHalSerialControlMessageTypeLogging] = serial_control_logging,
};

static int32_t serial_control_thread(void* context) {
    KeloHalSerialControl* control = context;
    bool should_continue = true;
    /* After a handler returns false, the loop still serves requests left in the queue, so their
       callers are not left blocked. */
    while(should_continue || kelo_message_queue_get_count(control->queue) > 0) {
        KeloHalSerialControlMessage message;
        memset(&message, 0, sizeof(message));
        kelo_check(kelo_message_queue_get(control->queue, &message, KeloWaitForever) == KeloStatusOk);
        kelo_check(message.type <= KeloHalSerialControlMessageTypeLogging);
        bool result = serial_control_handlers[message.type](control, message.input, message.output);
        should_continue = result;
        if(message.api_lock) {
            /* Comes after the handler because the woken caller returns, ending the lifetime of the
               input and output locals, and frees the flag. */
            kelo_event_flag_set(message.api_lock, KELO_HAL_SERIAL_CONTROL_DONE);
        }
    }
    return 0;
}

/* Must not be called from the service thread, which would wait for itself forever. Each request
   has its own flag, so concurrent callers wake only for their own result. */
static void serial_control_request(KeloHalSerialControlMessageType type, const void* input, void* output) {
    kelo_check(kelo_hal_serial_control, "Serial control not initialised");
    KeloHalSerialControlMessage message = {type, kelo_event_flag_alloc(), input, output};
    kelo_check(kelo_message_queue_put(kelo_hal_serial_control->queue, &message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message.api_lock, KELO_HAL_SERIAL_CONTROL_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message.api_lock);
}

void kelo_hal_serial_control_init(void) {
    kelo_check(kelo_hal_serial_control == NULL, "Serial control already initialised");
    KeloHalSerialControl* control = malloc(sizeof(KeloHalSerialControl));
    for(uint32_t i = 0; i < KeloHalSerialIdMax; i++) {
        control->handles[i] = (KeloHalSerialHandle){(KeloHalSerialId)i, false};
    }
    control->queue = kelo_message_queue_alloc(KELO_HAL_SERIAL_CONTROL_QUEUE_SIZE, sizeof(KeloHalSerialControlMessage));
    control->thread = kelo_thread_alloc_service("SerialControlDriver", KELO_HAL_SERIAL_CONTROL_STACK,
                                                serial_control_thread, control);
    kelo_thread_set_priority(control->thread, KeloThreadPriorityHighest);
    control->log_config_serial_id = KeloHalSerialIdMax;
    control->log_serial = NULL;
    /* Published before the logging call below, which returns without effect while this is NULL.
       The thread must also be running by then, as that call blocks for its answer. */
    kelo_hal_serial_control = control;
    kelo_hal_log_raw_handover();
    kelo_thread_start(control->thread);
    kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUlpuart, 230400);
}

KeloHalSerialHandle* kelo_hal_serial_control_acquire(KeloHalSerialId id) {
    kelo_check(kelo_hal_serial_control, "Serial control not initialised");
    kelo_check(id < KeloHalSerialIdMax, "Invalid serial id");
    KeloHalSerialHandle* handle = NULL;
    serial_control_request(KeloHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void kelo_hal_serial_control_release(KeloHalSerialHandle* handle) {
    kelo_check(handle);
    /* Checked again on the service thread, which catches a second release queued before the first
       was handled. */
    kelo_check(handle->in_use, "Serial port released but not acquired");
    serial_control_request(KeloHalSerialControlMessageTypeRelease, &handle, NULL);
}

/* False for a port that carries only the log. The answer can be outdated on return, so acquire and
   test for NULL to claim a port. */
bool kelo_hal_serial_control_is_busy(KeloHalSerialId id) {
    kelo_check(id < KeloHalSerialIdMax, "Invalid serial id");
    bool busy = false;
    serial_control_request(KeloHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void kelo_hal_serial_control_set_logging_config(KeloHalSerialId id, uint32_t baud) {
    kelo_check(id <= KeloHalSerialIdMax, "Invalid log serial id");
    kelo_check(baud >= KELO_HAL_SERIAL_LOG_BAUD_MIN && baud <= KELO_HAL_SERIAL_LOG_BAUD_MAX,
               "Log baud rate must be 9600 to 4000000");
    if(!kelo_hal_serial_control) {
        return;
    }
    if(id < KeloHalSerialIdMax) {
        kelo_check(kelo_hal_serial_is_baud_rate_supported(&kelo_hal_serial_control->handles[id], baud),
                   "Baud rate not supported");
    }
    KeloHalSerialControlMessageInputLogging input = {id, baud};
    serial_control_request(KeloHalSerialControlMessageTypeLogging, &input, NULL);
}
