/* The network processor's BLE interface: the GATT server database calls.
 *
 * The processor keeps the attribute database of its GATT server. The application core adds
 * primary services and their attributes one by one, giving each attribute's handle itself:
 *
 *   rsi_ble_resp_add_serv_t service;
 *   if(rsi_ble_add_service(uuid, &service) == RSI_SUCCESS) {
 *       rsi_ble_req_add_att_t attribute = {0};
 *       attribute.serv_handler = service.serv_handler;
 *       attribute.handle = service.start_handle + 1;   // then +2, +3 ... in order
 *       ...
 *       rsi_ble_add_attribute(&attribute);
 *   }
 *   rsi_ble_set_local_att_value(handle, size, value);  // a value attribute's new value
 *
 * A service starts at the handle after the last one used; its attributes take the handles
 * after its start handle, each once, before the next service is added. The database lives
 * as long as the processor runs (it is empty after a reset). Status 0 is success; the
 * failures are the negative RSI_ERROR_ codes below. Called from firmware threads, never from
 * interrupts. */
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_SUCCESS 0
/* a parameter the processor refuses: a handle outside the service or already used, a UUID
 * size other than 2, 4 or 16, a value longer than the attribute holds */
#define RSI_ERROR_INVALID_PARAM (-2)
/* the database has no room for another service or attribute */
#define RSI_ERROR_BLE_DB_FULL (-40)
/* no attribute has this handle */
#define RSI_ERROR_BLE_ATT_NOT_FOUND (-41)
/* the connection's buffers for notifications are all in use (rsi_ble_apis.h) */
#define RSI_ERROR_BLE_DEV_BUF_FULL (-31)
/* an ATT transaction is still in progress: the previous indication is unconfirmed */
#define RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS (-39)
/* no connection with the address given */
#define RSI_ERROR_BLE_NO_CONNECTION (-42)
/* not allowed in the controller's present state: nothing waits for this answer, the
 * advertising set is enabled, the resolving list is in use, ... */
#define RSI_ERROR_BLE_COMMAND_DISALLOWED (-43)
/* the network processor is not running */
#define RSI_ERROR_BLE_NOT_RUNNING (-44)

/* Attribute value bytes one request carries. */
#define RSI_BLE_ATT_DATA_MAX 240u

/* Property bits (Bluetooth characteristic properties). */
#define RSI_BLE_ATT_PROPERTY_READ 0x02u
#define RSI_BLE_ATT_PROPERTY_WRITE_NO_RESPONSE 0x04u
#define RSI_BLE_ATT_PROPERTY_WRITE 0x08u
#define RSI_BLE_ATT_PROPERTY_NOTIFY 0x10u
#define RSI_BLE_ATT_PROPERTY_INDICATE 0x20u

/* config_bitmap bits: the application core keeps the value (the processor reports reads and
 * writes as events instead of answering them), and the value's length may vary up to
 * data_len. */
#define RSI_BLE_ATT_MAINTAIN_IN_HOST 0x01u
#define RSI_BLE_ATT_VARIABLE_LENGTH 0x10u

typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} uuid128_t;

typedef uint16_t uuid16_t;
typedef uint32_t uuid32_t;

typedef struct {
    uint8_t size; /* 2, 4 or 16 */
    uint8_t reserved[3];
    union {
        uuid128_t val128;
        uuid32_t val32;
        uuid16_t val16;
    } val;
} uuid_t;

typedef struct {
    void* serv_handler; /* the processor's handle for the service, passed back on every attribute */
    uint16_t start_handle;
} rsi_ble_resp_add_serv_t;

typedef struct {
    void* serv_handler;
    uint16_t handle;
    uint16_t config_bitmap;
    uuid_t att_uuid;
    uint8_t property;
    uint16_t data_len; /* bytes of data: the value's length, also its maximum */
    uint8_t data[RSI_BLE_ATT_DATA_MAX];
} rsi_ble_req_add_att_t;

/* Creates a primary service; on success `response` gives its handler and start handle. */
int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response);
/* Adds one attribute to the service named by `attribute->serv_handler`. */
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* attribute);
/* Replaces the value of the attribute at `handle` (at most the length it was added with). */
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data);
/* Writes `value` as two little-endian bytes. */
void rsi_uint16_to_2bytes(uint8_t* destination, uint16_t value);

#ifdef __cplusplus
}
#endif
