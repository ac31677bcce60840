/* The BLE service's instance and its command engine. Private to the BLE service. */
#pragma once

#include "ble.h"
#include "ble_service.h"
#include "ble_worker_i.h"
#include "intercom/intercom.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/mutex.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/state.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

#define TAG_BLE "BLE"
#define TAG_BLE_CMD_ENGINE "BleCmdEng"

#define BLE_SERVICE_QUEUE_SIZE 6u
#define BLE_COMMAND_QUEUE_SIZE 10u
#define BLE_LOST_QUEUE_SIZE 4u
#define BLE_LOCK_TIMEOUT_MS 100u
#define BLE_MAILBOX_TIMEOUT_MS 100u
#define BLE_COMMAND_TIMEOUT_MS 100u
#define BLE_COMMAND_DONE 1u

/* Custom events of the service loop. */
typedef enum {
    BleEventTypeFrameReceived = 1,
    BleEventTypeFrameLost = 2,
    BleEventTypeIntercomInit = 4,
    BleEventTypeIntercomDeinit = 8,
} BleEventType;

/* A system command handler: (frame, the service); the frame is the engine's or the
 * mailbox, writable during the call. */
typedef bool (*BleCommandHandler)(BleIntercomFrameHeader* frame, Ble* ble);

typedef struct {
    BleCommandHandler request;
    BleCommandHandler response;
} BleCommandItem;

extern const BleCommandItem ble_commands[BleCommandCount];

/* One command of the co-processor's own. */
typedef struct {
    uint8_t command_code; /* BleSystemCommand 1 to 7 */
    KeloEventFlag* lock;  /* for a waiting caller; NULL when internal */
    uint32_t data_size;
    uint8_t* data; /* private copy; NULL when the size is 0 */
    bool result;
    bool internal; /* nobody waits: the engine frees it */
} BleCommand;

typedef struct {
    uint32_t commands_count;
    const BleCommandItem* commands;
    Ble* ble;
    KeloMessageQueue* command_queue; /* BleCommand* */
    KeloMutex* current_command_lock; /* held from a command's start until it is finished */
    BleCommand* current_command;
    uint8_t* frame; /* scratch frame, grows to 15 bytes more than the largest payload */
    size_t frame_size;
} BleCommandEngine;

typedef void (*BleServicePostProcessCallback)(BleServiceObject* service, bool result, Ble* ble);

struct Ble {
    BleServiceStatus status;
    KeloMutex* ble_lock;
    KeloSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    /* headers of system frames dropped while the mailbox was busy, to be answered */
    KeloMessageQueue* lost_queue;
    BleCommandEngine* engine;
    KeloMessageQueue* service_queue; /* BleServiceObjectMessage*, shared by the six */
    KeloEventLoop* event_loop;
    Intercom* intercom;
    KeloStateSub* intercom_sub;
    IntercomChannel* intercom_ch;
    KeloString* error;
    BleServiceObject* services[BleServiceIndexCount];
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
    BleWorker* worker;
    BleServicePostProcessCallback service_post_process_callback;
};

Ble* ble_alloc(void);
void ble_intercom_rx_callback(const void* data, size_t size, void* context);
void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback);
void ble_connection_changed_callback(void* context, bool connected, const char* remote_dev_address);
void ble_service_init_wait_callback(BleServiceObject* service, bool result, Ble* ble);

BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandItem* commands, uint32_t commands_count,
                                           KeloEventLoop* event_loop);
bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameHeader* frame);
void ble_command_engine_put_command_no_wait(BleCommandEngine* engine, uint8_t code, const void* data,
                                            uint32_t data_size);
void ble_command_engine_unblock_with_result(BleCommandEngine* engine, const void* data, uint32_t data_size,
                                            bool result);
/* The own command being run, or NULL. */
const BleCommand* ble_command_engine_current(const BleCommandEngine* engine);

/* Stamp source System and type Request / Response; send 14 + data_size bytes. */
bool ble_command_request_process(BleIntercomFrameHeader* frame, Ble* ble);
bool ble_command_response_process(BleIntercomFrameHeader* frame, Ble* ble);
bool ble_command_deinit_process(Ble* ble);

KELO_EXTERN_C_END
