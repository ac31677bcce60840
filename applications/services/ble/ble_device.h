/* The BLE device: the peripheral as the radio sees it. It advertises, takes one connection,
 * tunes it (2M PHY, data length, the processor's notification buffers), answers reads, hands
 * writes to the transport, runs pairing and encryption with the bond of ble_security.h and
 * advertises again when the phone leaves.
 *
 * Owned by the BLE worker and run on its thread, except what the BLE service thread calls
 * directly: ble_device_register_service, ble_device_set_name, ble_device_send_data,
 * ble_device_receive_confirm and ble_device_is_paired. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble/ble_service.h"
#include "ble_security.h"
#include "ble_service_registry.h"
#include "ble_transport.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/mutex.h"

KELO_EXTERN_C_BEGIN

#define BLE_DEVICE_TAG "BleDevice"
#define BLE_DEVICE_MTU_DEFAULT 240u
#define BLE_DEVICE_MTU_MIN 23u
#define BLE_DEVICE_NAME_MAX 29u
#define BLE_DEVICE_NAME_CUT 26u
#define BLE_DEVICE_ADDRESS_TEXT_SIZE 18u
#define BLE_DEVICE_UPDATE_RETRY_MS 500u
#define BLE_DEVICE_UPDATE_RETRY_MAX 10u
#define BLE_DEVICE_NOTIFY_BUFFERS 10u
#define BLE_DEVICE_DATA_LEN_TX_OCTETS 251u
#define BLE_DEVICE_DATA_LEN_TX_TIME 17040u
/* A disconnection asked for by a stop or a forget that the processor has not reported by
 * then is completed without it. */
#define BLE_DEVICE_DISCONNECT_TIMEOUT_MS 5000u
/* The maker's Bluetooth company identifier in the manufacturer data (0xFFFF: none
 * assigned, the value set aside for tests and development). */
#ifndef BLE_DEVICE_COMPANY_ID
#define BLE_DEVICE_COMPANY_ID 0xFFFFu
#endif

typedef enum {
    BleDeviceStateIdle = 0,
    BleDeviceStateAdvertising = 1,
    BleDeviceStateConnected = 2,
    BleDeviceStateStopping = 3,
    BleDeviceStateForgetting = 4,
    BleDeviceStateError = 5,
} BleDeviceState;

typedef enum {
    BleDeviceRoleUnknown = 0,
    BleDeviceRoleRemote = 1,
    BleDeviceRoleCentral = 2,
} BleDeviceRole;

typedef enum {
    BleDeviceAddressTypeUnknown = 0,
    BleDeviceAddressTypeOrigin = 1,
    BleDeviceAddressTypeResolvable = 2,
} BleDeviceAddressType;

typedef enum {
    BleDeviceFeaturesLEEncryption = 0,
    BleDeviceFeaturesConnectionParametersRequestProcedure = 1,
    BleDeviceFeaturesExtendedRejectIndication = 2,
    BleDeviceFeaturesPeripheralInitiatedFeaturesExchange = 3,
    BleDeviceFeaturesLEPing = 4,
    BleDeviceFeaturesLEDataPacketLengthExtension = 5,
    BleDeviceFeaturesLLPrivacy = 6,
    BleDeviceFeaturesExtendedScanningFilterPolicies = 7,
    BleDeviceFeaturesLE2MPhy = 8,
    BleDeviceFeaturesStableModulationIndexTransmitter = 9,
    BleDeviceFeaturesStableModulationIndexReceiver = 10,
    BleDeviceFeaturesLECodedPhy = 11,
    BleDeviceFeaturesLEExtendedAdvertising = 12,
    BleDeviceFeaturesLEPeriodicAdvertising = 13,
    BleDeviceFeaturesChannelSelectionAlgorithm2 = 14,
    BleDeviceFeaturesLEPowerClass1 = 15,
} BleDeviceFeatures;

typedef struct {
    BleDeviceRole role;
    BleDeviceAddressType addr_type;
    uint8_t dev_addr[6]; /* least significant byte first */
    uint8_t resolvable_addr[6];
    uint8_t features[8];
} BleDeviceBase;

typedef struct {
    uint16_t interval;
    uint16_t latency;
    uint16_t timeout;
} BleConnectionTimings;

typedef struct {
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
} BleConnectionDataLength;

/* BlePhy bits */
#define BLE_PHY_1M 0x01u
#define BLE_PHY_2M 0x02u
#define BLE_PHY_CODED 0x04u

/* BleConnectionUpdateStatus bits */
#define BLE_CONNECTION_PHY_2M_UPDATE_DONE 0x01u
#define BLE_CONNECTION_LENGTH_UPDATE_DONE 0x02u
#define BLE_CONNECTION_DLE_DONE 0x04u

typedef enum {
    BleConnectionCommandUpdatePhy = 0,
    BleConnectionCommandUpdateDataLength = 1,
    BleConnectionCommandEnableNwpDLE = 2,
} BleConnectionCommand;

/* Called once when the connection's tuning has finished. */
typedef void (*BleDeviceUpdateDoneCallback)(void* context);

typedef struct {
    BleConnectionTimings timings;
    BleConnectionDataLength data_length_params;
    uint8_t TxPhy;
    uint8_t RxPhy;
    BleDeviceBase peer;
    uint8_t current_status;
    uint8_t expected_status;
    BleConnectionCommand next_update_command;
    uint8_t update_param_retry_count;
    KeloEventLoopTimer* update_param_timer;
    BleDeviceUpdateDoneCallback done_cb;
    void* done_ctx;
    bool encrypted;    /* encryption has started on this connection */
    bool update_done;  /* the tuning has finished */
} BleConnectionContext;

typedef struct {
    KeloMutex* lock;       /* the advertising data */
    uint8_t local_name[31]; /* length, 0x09, up to 29 name bytes */
} BleAdvertiseContext;

typedef struct {
    BleDeviceBase base;
    volatile BleDeviceState state;
    uint16_t mtu_size;
    uint16_t max_payload_size;
    BleConnectionContext* connection;
    BleDeviceBase* peer; /* the connection's, while connected */
    BleServiceRegistry* registry;
    BleSecurityData* security_data;
    BleAdvertiseContext* advertise;
    BleTransmitter* transmitter;
    BleReceiverContext* receiver;
    BleDeviceUpdateDoneCallback update_done_cb;
    void* update_done_context;
    KeloEventLoop* event_loop;              /* the worker's, while it runs */
    KeloEventLoopTimer* disconnect_timer;   /* a stop's or forget's disconnection */
    void (*disconnect_timeout_cb)(void* context);
    void* disconnect_timeout_ctx;
} BleDevice;

BleDevice* ble_device_alloc(BleTransmitter* transmitter);
/* Worker thread start and end: the loop that runs the tuning and disconnection timers. */
void ble_device_attach_loop(BleDevice* device, KeloEventLoop* event_loop);
void ble_device_detach_loop(BleDevice* device);
/* Called when a stop's or forget's disconnection is not reported in time (after the device
 * closed the connection itself). */
void ble_device_set_disconnect_timeout_callback(BleDevice* device, void (*callback)(void* context), void* context);
bool ble_device_start(BleDevice* device);
bool ble_device_stop(BleDevice* device);
BleDeviceState ble_device_get_state(const BleDevice* device);
void ble_device_set_name(BleDevice* device, const char* name);
/* The advertised name, NUL-terminated, into `name` (30 bytes). */
void ble_device_get_name(BleDevice* device, char* name, size_t size);
void ble_device_set_mtu(BleDevice* device, uint16_t mtu);
bool ble_device_register_service(BleDevice* device, BleServiceObject* service);
bool ble_device_connection_open(BleDevice* device, uint8_t type, const uint8_t* peer_addr,
                                const uint8_t* resolvable_addr, const BleConnectionTimings* timings);
bool ble_device_connection_close(BleDevice* device);
void ble_device_connection_update(BleDevice* device, KeloEventLoop* event_loop, BleDeviceUpdateDoneCallback done_cb,
                                  void* ctx);
bool ble_device_disconnect(BleDevice* device);
BleConnectionContext* ble_device_get_connection_context(BleDevice* device);
/* The peer's address text (18 bytes with the terminator), most significant byte first. */
void ble_device_format_address(const uint8_t* dev_addr, char* text);
bool ble_device_process_read_request(BleDevice* device, const uint8_t* addr, uint8_t type, uint16_t handle,
                                     uint16_t offset);
bool ble_device_process_write_request(BleDevice* device, const uint8_t* remote_addr, uint16_t handle,
                                      uint16_t data_size, const uint8_t* data);
bool ble_device_send_data(BleDevice* device, uint16_t handle, size_t data_size, const uint8_t* data,
                          uint8_t cccd_value);
void ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value);
bool ble_device_is_paired(const BleDevice* device);
bool ble_device_forget_paired(BleDevice* device);
bool ble_device_response_pairing_capabilities(BleDevice* device);
bool ble_device_request_pairing(BleDevice* device);
/* The controller asks for the key of the link (the phone's key request). */
bool ble_device_send_encryption_response(BleDevice* device, const rsi_bt_event_le_ltk_request_t* request);
/* Whether this start is the connection's first (the tuning starts only then). */
bool ble_device_handle_encryption_start(BleDevice* device, const rsi_bt_event_encryption_enabled_t* event);
bool ble_device_handle_security_keys(BleDevice* device, const rsi_bt_event_le_security_keys_t* event);
void ble_device_set_phy(BleDevice* device, uint8_t tx_phy, uint8_t rx_phy);
void ble_device_set_data_length(BleDevice* device, const BleConnectionDataLength* length);
void ble_device_set_timings(BleDevice* device, const BleConnectionTimings* timings);
void ble_device_set_remote_features(BleDevice* device, const uint8_t* features);
/* Whether the peer supports feature number `feature`. */
bool ble_device_feature_supported(const BleDeviceBase* base, BleDeviceFeatures feature);

KELO_EXTERN_C_END
