/* The six GATT services as the host sees them: their fixed composition, the service objects
 * that turn the host's service frames into value changes, and the characteristic objects
 * that hold each value with its sequencing. Used by the BLE service and its worker. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble/ble_frame.h"
#include "intercom/intercom.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/mutex.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

/* Bluetooth characteristic property bits. */
#define BLE_CHAR_PROP_READ 0x02u
#define BLE_CHAR_PROP_WRITE 0x08u
#define BLE_CHAR_PROP_NOTIFY 0x10u
#define BLE_CHAR_PROP_INDICATE 0x20u
#define BLE_CHAR_PROP_NOTIFY_OR_INDICATE 0x30u

/* CCCD bits as the phone writes them. */
#define BLE_CCCD_NOTIFY 0x01u
#define BLE_CCCD_INDICATE 0x02u

/* A value is at most this long (its size is one byte). */
#define BLE_CHARACTERISTIC_DATA_MAX 255u

#define BLE_SERVICE_LOCK_TIMEOUT_MS 5000u
#define BLE_CHARACTERISTIC_LOCK_TIMEOUT_MS 250u
#define BLE_SERVICE_FRAME_LOCK_TIMEOUT_MS 500u
#define BLE_SERVICE_ENQUEUE_TIMEOUT_MS 100u
#define BLE_INTERCOM_TX_TIMEOUT_MS 1000u

typedef union {
    uint16_t Char_UUID_16;
    uint8_t Char_UUID_128[16]; /* most significant byte first, as in the textual form */
} Char_UUID_t;

typedef struct BleServiceObject BleServiceObject;
typedef struct BleCharacteristicObject BleCharacteristicObject;

typedef struct {
    uint16_t intercom_index; /* number within the service on the channel, and slot */
    Char_UUID_t uuid;
    uint8_t uuid_size; /* 2 or 16 */
    uint8_t char_properties;
    uint8_t initial_data_size; /* 0: sized by the first value */
    const char* name;
} BleCharacteristicConfig;

typedef struct {
    Char_UUID_t uuid;
    uint8_t uuid_size;
    BleServiceIndex index;
    uint16_t char_count;
    const BleCharacteristicConfig* char_configs;
    const char* name;
    /* run on every Init before the data are parsed; NULL: none */
    bool (*init)(BleServiceObject* service);
} BleServiceConfig;

/* The six services, indexed by BleServiceIndex. */
extern const BleServiceConfig service_config[BleServiceIndexCount];

/* ---- characteristics ------------------------------------------------------------------- */

typedef enum {
    BleCharacteristicStateInit = 0,
    BleCharacteristicStateIdle = 1,
    BleCharacteristicStateModifiedLocal = 2,
    BleCharacteristicStateModifiedRemote = 3,
    BleCharacteristicStateWaitResponse = 4,
} BleCharacteristicState;

/* The host set a new value; `data` is valid only during the call. */
typedef void (*BleCharacteristicUpdateCallback)(size_t data_size, const uint8_t* data, void* context);
/* The host acknowledged the value the phone wrote. */
typedef void (*BleCharacteristicTxDoneCallback)(void* context);

struct BleCharacteristicObject {
    /* taken by every accepted change until it is acknowledged: one unacknowledged change at
     * a time; a semaphore, as it is released on a later event, maybe by another thread */
    KeloSemaphore* lock;
    BleCharacteristicState state;
    uint32_t sequence_num;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t cccd_value;
    uint16_t cccd_handle;
    uint16_t handle;
    uint8_t* data; /* NULL until the first value when the initial size is 0 */
    BleCharacteristicUpdateCallback update_cb;
    void* update_ctx;
    BleCharacteristicTxDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicConfig* config;
    BleServiceObject* service;
};

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicConfig* config, BleServiceObject* parent);
void ble_characteristic_free(BleCharacteristicObject* instance);
/* A value from the phone / from the host; false when refused (logged). */
bool ble_characteristic_set_data(BleCharacteristicObject* instance, const uint8_t* data, size_t data_size);
bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* instance, const uint8_t* data,
                                             size_t data_size);
/* Whether the state has an entry to send: Init, ModifiedLocal, ModifiedRemote. */
bool ble_characteristic_has_encoding(const BleCharacteristicObject* instance);
/* Writes one service-data entry at `output` (room for 9 + the value); returns its length, 0
 * when the state has no entry. */
size_t ble_characteristic_encode(BleCharacteristicObject* instance, uint8_t* output);
/* Takes one entry from the host (`data` its value, `entry->data_size` bytes); false when
 * the entry does not fit the state. */
bool ble_characteristic_decode(BleCharacteristicObject* instance, const BleCharacteristicDataHeader* entry,
                               const uint8_t* data);
bool ble_characteristic_is_modified(const BleCharacteristicObject* instance);
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* instance);
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* instance);
const BleCharacteristicConfig* ble_characteristic_get_config(const BleCharacteristicObject* instance);
/* Each handle can be set once (a second non-zero handle is a check failure). */
void ble_characteristic_set_handle(BleCharacteristicObject* instance, uint16_t handle);
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* instance);
void ble_characteristic_set_cccd_handle(BleCharacteristicObject* instance, uint16_t handle);
bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* instance, uint16_t handle);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* instance, uint8_t value);
uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* instance);
/* Installs only when none is installed; NULL clears. */
void ble_characteristic_register_update_callback(BleCharacteristicObject* instance,
                                                 BleCharacteristicUpdateCallback callback, void* context);
/* Installs or replaces; NULL clears. */
void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* instance,
                                                  BleCharacteristicTxDoneCallback callback, void* context);
/* At the service's deinit: any unacknowledged change is given up (lock released, state
 * Idle) and the numbering starts again at 0. */
void ble_characteristic_reset(BleCharacteristicObject* instance);

/* ---- service objects -------------------------------------------------------------------- */

/* The send buffer of one service: one frame built and sent at a time. */
typedef struct {
    bool pending;
    KeloSemaphore* lock;
    size_t size; /* capacity */
    uint8_t* buf;
    size_t free_offset;
} BleServiceFrame;

struct BleServiceObject {
    bool ready;
    const BleServiceConfig* config;
    BleCharacteristicObject** chars; /* char_count, slot = intercom_index */
    KeloMessageQueue* message_queue; /* shared by the six (BleServiceObjectMessage*) */
    KeloMutex* service_lock;
    IntercomChannel* intercom_ch;
    BleServiceFrame output_frame;
    KeloString* error;
    uint32_t sequence_num;
    void* service_handler; /* the processor's, set at registration */
    uint16_t handle;       /* start handle, set at registration */
};

/* One frame for a service, copied off the host link. */
typedef struct {
    BleServiceObject* service;
    size_t data_size; /* of the frame: header + data */
    BleIntercomFrameHeader frame;
    /* the frame's data follow */
} BleServiceObjectMessage;

typedef struct {
    bool result;
    BleServiceObject* service;
} BleServiceObjectResult;

BleServiceObject* ble_service_alloc(const BleServiceConfig* config, KeloMessageQueue* message_queue,
                                    IntercomChannel* intercom_ch);
/* Host link thread: queues a copy of one whole, checked frame (header + data_size bytes). */
void ble_service_process_mailbox(BleServiceObject* service, const BleIntercomFrameHeader* frame);
/* Service thread: processes and frees one message. */
BleServiceObjectResult ble_service_process(BleServiceObjectMessage* message);
bool ble_service_is_ready(BleServiceObject* service);
void ble_service_deinit(BleServiceObject* service);
void ble_service_enqueue_run(BleServiceObject* service);
/* What became of a phone's write. */
typedef enum {
    BleServiceWriteRefused = 0, /* not applied: wrong handle or length, or a change in flight */
    BleServiceWriteValue = 1,   /* the value was taken; the host acknowledges it later */
    BleServiceWriteCccd = 2,    /* the subscription was stored */
} BleServiceWriteResult;

/* Worker thread: a phone's write to the characteristic's value or CCCD. A CCCD takes
 * exactly 2 bytes, little-endian. */
BleServiceWriteResult ble_service_write_char_data_or_cccd_by_handle(BleServiceObject* service, uint16_t char_index, uint16_t handle,
                                                   const uint8_t* data, size_t data_size);
void ble_service_set_error(BleServiceObject* service, const char* format, ...) KELO_PRINTF_FORMAT(2, 3);
bool ble_service_lock(BleServiceObject* service);
void ble_service_unlock(BleServiceObject* service);
/* The last error text ("" when none). */
const char* ble_service_get_error(BleServiceObject* service);

KELO_EXTERN_C_END
