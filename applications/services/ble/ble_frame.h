/* The BLE channel's wire format (host-link channel 5), shared by the firmware's BLE service and
 * the host tool: the 14-byte frame header, its enumerations, the 19-byte status record and
 * the service-data entries that carry characteristic values.
 *
 * Every payload on the channel, in both directions, is one frame: a header and `data_size`
 * bytes of data, 1004 bytes at most. System frames (source System) drive the peripheral as a
 * whole; service frames (source Service) carry the values of one GATT service. Everything is
 * packed and little-endian. Pure data: no kernel, no allocation, so host code links it
 * unchanged. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_INTERCOM_FRAME_HEADER_SIZE 14u
#define BLE_INTERCOM_FRAME_SIZE_MAX 1004u
/* Data bytes the receiving copy of a system frame holds. */
#define BLE_INTERCOM_FRAME_DATA_SIZE_MAX 1005u
#define BLE_REMOTE_DEVICE_ADDRESS_SIZE 18u

typedef enum {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandDeinit = 2,
    BleCommandEnable = 3,
    BleCommandDisable = 4,
    BleCommandGetStatus = 5,
    BleCommandSetStatus = 6,
    BleCommandForgetPairing = 7,
    BleCommandCount = 8,
} BleSystemCommand;

typedef enum {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
    BleServiceStatusCount = 7,
} BleServiceStatus;

typedef enum {
    BleServiceIndexGenericAccess = 0,
    BleServiceIndexGenericAttribute = 1,
    BleServiceIndexDeviceInfo = 2,
    BleServiceIndexBattery = 3,
    BleServiceIndexNordicUart = 4,
    BleServiceIndexHm10Uart = 5,
    BleServiceIndexCount = 6,
} BleServiceIndex;

/* The `command` byte of service frames. */
typedef enum {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandDeinit = 2,
    BleServiceCommandRun = 3,
    BleServiceCommandUpdate = 4,
    BleServiceCommandCount = 5,
} BleServiceCommandEnum;

typedef struct __attribute__((packed)) {
    uint8_t result;         /* 1 success / valid, 0 failure */
    uint8_t command;        /* BleSystemCommand or BleServiceCommandEnum, by source */
    uint16_t service_index; /* service frames: BleServiceIndex */
    uint32_t num;           /* service frames: the sender's frame sequence number */
    uint8_t source;         /* BleIntercomFrameSource */
    uint8_t frame_type;     /* BleIntercomFrameType */
    uint32_t data_size;     /* data bytes that follow */
} BleIntercomFrameHeader;

/* The receiving copy of a system frame (the service's mailbox). */
typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_INTERCOM_FRAME_DATA_SIZE_MAX];
} BleIntercomFrameGeneric;

/* The status record of GetStatus and SetStatus. */
typedef struct __attribute__((packed)) {
    uint8_t status; /* BleServiceStatus */
    /* "AA:BB:CC:DD:EE:FF" and a zero byte, most significant byte first; all zero when no
     * phone is connected */
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
} BleState;

/* Service data: a 32-bit count of entries, then the entries back to back. */
#define BLE_SERVICE_DATA_HEADER_SIZE 4u
typedef struct __attribute__((packed)) {
    uint16_t index;     /* the characteristic's number within its service */
    uint16_t data_size; /* value bytes in this entry */
    uint8_t frame_type; /* Request: a new value; Response: an acknowledgement without value */
    uint32_t seq_num;   /* the characteristic's sequence number */
} BleCharacteristicDataHeader;
#define BLE_CHARACTERISTIC_DATA_HEADER_SIZE 9u

#ifdef __cplusplus
static_assert(sizeof(BleIntercomFrameHeader) == BLE_INTERCOM_FRAME_HEADER_SIZE, "header is 14 bytes");
static_assert(sizeof(BleState) == 19, "status record is 19 bytes");
static_assert(sizeof(BleCharacteristicDataHeader) == BLE_CHARACTERISTIC_DATA_HEADER_SIZE, "entry header is 9 bytes");
#else
_Static_assert(sizeof(BleIntercomFrameHeader) == BLE_INTERCOM_FRAME_HEADER_SIZE, "header is 14 bytes");
_Static_assert(sizeof(BleState) == 19, "status record is 19 bytes");
_Static_assert(sizeof(BleCharacteristicDataHeader) == BLE_CHARACTERISTIC_DATA_HEADER_SIZE, "entry header is 9 bytes");
#endif

#ifdef __cplusplus
}
#endif
