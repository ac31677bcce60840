/* The BLE worker: a thread with an event loop that owns the radio side of the peripheral.
 * The service hands it its requests as events and waits for them; the GATT registry is the
 * worker's so that the radio's reads and writes find their characteristics. */
#include "ble_worker_i.h"

#include <stdlib.h>
#include <string.h>

#include "ble_service_registry.h"
#include "kelo/core/check.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"

#define TAG "BleWorker"
#define TAG_ADVERTISE "BleAdvertise"

#define BLE_WORKER_STACK 3072u
#define BLE_WORKER_EVENT_QUEUE_SIZE 20u
#define BLE_WORKER_EVENT_PUT_TIMEOUT_MS 100u
#define BLE_WORKER_API_DONE 1u
#define BLE_DEVICE_NAME_MAX 29u
#define BLE_DEVICE_NAME_CUT 26u
#define BLE_DEFAULT_DEVICE_NAME "TAVO Bar"

typedef enum {
    BleWorkerEventExit = 1,
    BleWorkerEventForgetPaired = 2,
} BleWorkerEventType;

struct BleWorker {
    KeloThread* thread;
    KeloEventLoop* event_loop; /* the thread's, while it runs */
    KeloEventFlag* api_lock;   /* API_DONE: the thread started, or a forget is done */
    KeloMessageQueue* event_queue; /* BleWorkerEventType */
    BleServiceRegistry* registry;
    bool paired;
    bool forget_result;
    char name[BLE_DEVICE_NAME_MAX + 1];
    BleWorkerConnectionCallback on_connection_changed_cb;
    void* on_connection_changed_ctx;
};

BleWorker* ble_worker_instance = NULL;

static BleWorker* worker(void) {
    kelo_check(ble_worker_instance, "BLE worker not created");
    return ble_worker_instance;
}

/* Deleting the bond: without one there is nothing to delete. */
static bool ble_worker_do_forget(BleWorker* instance) {
    instance->paired = false;
    return true;
}

static void ble_worker_on_event(void* object, void* context) {
    BleWorker* instance = context;
    uint32_t type;
    if(kelo_message_queue_get(object, &type, 0) != KeloStatusOk) return;
    switch(type) {
    case BleWorkerEventExit:
        kelo_event_loop_stop(instance->event_loop);
        break;
    case BleWorkerEventForgetPaired:
        instance->forget_result = ble_worker_do_forget(instance);
        kelo_event_flag_set(instance->api_lock, BLE_WORKER_API_DONE);
        break;
    default:
        KELO_LOG_W("BleEvent", "Failed event: %d, sz: %d", (int)type, 0);
        break;
    }
}

static int32_t ble_worker_thread(void* context) {
    BleWorker* instance = context;
    KELO_LOG_I(TAG, "Worker Thread Start");
    instance->event_loop = kelo_event_loop_alloc();
    kelo_event_loop_subscribe_message_queue(instance->event_loop, instance->event_queue, KeloEventLoopEventIn,
                                            ble_worker_on_event, instance);
    kelo_event_flag_set(instance->api_lock, BLE_WORKER_API_DONE);
    kelo_event_loop_run(instance->event_loop);
    kelo_event_loop_unsubscribe(instance->event_loop, instance->event_queue);
    kelo_message_queue_reset(instance->event_queue);
    kelo_event_loop_free(instance->event_loop);
    instance->event_loop = NULL;
    return 0;
}

static void ble_worker_post(BleWorker* instance, BleWorkerEventType type) {
    uint32_t event = type;
    kelo_check(kelo_message_queue_put(instance->event_queue, &event, BLE_WORKER_EVENT_PUT_TIMEOUT_MS) == KeloStatusOk,
               "BLE worker event queue full");
}

BleWorker* ble_worker_init(BleWorkerConnectionCallback callback, void* context) {
    if(!ble_worker_instance) {
        BleWorker* instance = malloc(sizeof(BleWorker));
        instance->thread = kelo_thread_alloc_ex("BleWorker", BLE_WORKER_STACK, ble_worker_thread, instance);
        instance->api_lock = kelo_event_flag_alloc();
        instance->event_queue = kelo_message_queue_alloc(BLE_WORKER_EVENT_QUEUE_SIZE, sizeof(uint32_t));
        instance->registry = ble_service_registry_alloc();
        ble_worker_instance = instance;
        ble_worker_set_name(BLE_DEFAULT_DEVICE_NAME);
    }
    ble_worker_instance->on_connection_changed_cb = callback;
    ble_worker_instance->on_connection_changed_ctx = context;
    return ble_worker_instance;
}

bool ble_worker_is_running(void) {
    return ble_worker_instance && kelo_thread_get_state(ble_worker_instance->thread) != KeloThreadStateStopped;
}

void ble_worker_start(void) {
    BleWorker* instance = worker();
    if(ble_worker_is_running()) return;
    kelo_event_flag_clear(instance->api_lock, BLE_WORKER_API_DONE);
    kelo_thread_start(instance->thread);
    kelo_event_flag_wait(instance->api_lock, BLE_WORKER_API_DONE, KeloFlagWaitAny, KeloWaitForever);
}

void ble_worker_stop(void) {
    if(!ble_worker_is_running()) return;
    BleWorker* instance = ble_worker_instance;
    ble_worker_post(instance, BleWorkerEventExit);
    kelo_thread_join(instance->thread);
    KELO_LOG_I(TAG, "BLE Stopped");
}

bool ble_worker_forget_pairing(void) {
    BleWorker* instance = worker();
    if(!ble_worker_is_running()) {
        /* nobody would take the event: the bond goes here and now */
        return ble_worker_do_forget(instance);
    }
    kelo_event_flag_clear(instance->api_lock, BLE_WORKER_API_DONE);
    ble_worker_post(instance, BleWorkerEventForgetPaired);
    kelo_event_flag_wait(instance->api_lock, BLE_WORKER_API_DONE, KeloFlagWaitAny, KeloWaitForever);
    return instance->forget_result;
}

bool ble_worker_pairing_exists(void) {
    return worker()->paired;
}

void ble_worker_set_name(const char* new_name) {
    kelo_check(new_name);
    BleWorker* instance = worker();
    size_t length = strlen(new_name);
    if(length > BLE_DEVICE_NAME_MAX) {
        memcpy(instance->name, new_name, BLE_DEVICE_NAME_CUT);
        memcpy(instance->name + BLE_DEVICE_NAME_CUT, "...", 4);
    } else {
        memcpy(instance->name, new_name, length + 1);
    }
    KELO_LOG_I(TAG_ADVERTISE, "New device name: %s, size: %d", instance->name, (int)strlen(instance->name));
}

const char* ble_worker_get_name(void) {
    return worker()->name;
}

bool ble_worker_register_service(BleServiceObject* service) {
    kelo_check(service);
    if(!ble_worker_instance) {
        KELO_LOG_W(TAG, "%s - no worker yet: initialise the peripheral (system Init) first", service->config->name);
        return false;
    }
    return ble_service_registry_add_service_entry(ble_worker_instance->registry, service);
}

bool ble_worker_send(uint16_t handle, size_t data_size, const uint8_t* data, uint8_t cccd_value) {
    (void)cccd_value;
    if(!ble_worker_instance || handle == 0) return false;
    /* the processor's copy of the value follows the host's, for the next read */
    uint16_t length = data_size > RSI_BLE_ATT_DATA_MAX ? RSI_BLE_ATT_DATA_MAX : (uint16_t)data_size;
    int32_t status = rsi_ble_set_local_att_value(handle, length, data);
    if(status != RSI_SUCCESS) KELO_LOG_W(TAG, "[%04X] - value update failed: %ld", handle, (long)status);
    return status == RSI_SUCCESS;
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    (void)handle;
    (void)cccd_value;
}
