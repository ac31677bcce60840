/* The six GATT services: their UUIDs, characteristics, properties and initial sizes, fixed
 * in the firmware; the values belong to the host. */
#include <string.h>

#include "ble_service.h"
#include "ble_worker_i.h"

/* Holds the constant tables from which the service objects are built. The UUID macros fill in the
   rows of one characteristic table per service, and service_config ties each table to its
   service's UUID, index, name and init hook. ble_service_alloc makes one characteristic per row,
   and the hook runs on every Init. Only Generic Access has a hook with an effect: it routes the
   device name to the worker. */
#define UUID16(v) {.Char_UUID_16 = (v)}
/* 128-bit UUIDs, written as their text: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx */
#define UUID128(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) \
    {.Char_UUID_128 = {a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p}}
/* Only the fourth byte varies: 0x02 gives 6E400002-B5A3-F393-E0A9-E50E24DCCA9E. */
#define NORDIC_UUID(x) \
    UUID128(0x6E, 0x40, 0x00, x, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E)
/* The Bluetooth base UUID with a 16-bit number set in it: 0xE1 gives
   0000FFE1-0000-1000-8000-00805F9B34FB. It is kept in the 16-byte form, so its uuid_size is 16. */
#define HM10_UUID(x) \
    UUID128(0x00, 0x00, 0xFF, x, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB)

/* Short names for the properties column, combined by OR: READ | NOTIFY is 0x12. */
#define READ BLE_CHAR_PROP_READ
#define WRITE BLE_CHAR_PROP_WRITE
#define NOTIFY BLE_CHAR_PROP_NOTIFY
#define INDICATE BLE_CHAR_PROP_INDICATE

/* In these tables the first number must equal the row's position, which ble_service_alloc checks,
   so a new row goes at the end or the rest are renumbered. */
static const BleCharacteristicConfig generic_access_chars[] = {
    {0, UUID16(0x2A00), 2, READ, 0, "Device Name"},
    {1, UUID16(0x2A01), 2, READ, 0, "Appearance"},
};
/* The 4 bytes are the first and last handle of the changed range, 2 bytes each. */
static const BleCharacteristicConfig generic_attribute_chars[] = {
    {0, UUID16(0x2A05), 2, INDICATE, 4, "Service Changed"},
};
static const BleCharacteristicConfig device_info_chars[] = {
    {0, UUID16(0x2A25), 2, READ, 0, "Serial Number"},
    {1, UUID16(0x2A27), 2, READ, 0, "Hardware Revision"},
    {2, UUID16(0x2A26), 2, READ, 0, "Software Revision"},
};
static const BleCharacteristicConfig battery_chars[] = {
    {0, UUID16(0x2A19), 2, READ | NOTIFY, 1, "Battery Level"},
    {1, UUID16(0x2BED), 2, READ | NOTIFY, 3, "Battery Status"},
};
static const BleCharacteristicConfig nordic_uart_chars[] = {
    {0, NORDIC_UUID(0x02), 16, WRITE, 237, "Uart Rx"},
    {1, NORDIC_UUID(0x03), 16, READ | INDICATE, 237, "Uart Tx"},
    {2, NORDIC_UUID(0x04), 16, READ | WRITE, 4, "Uart Cnt"},
};
/* Slot order is independent of UUID order: slot 0 has the higher UUID, FFE2. The host addresses
   the slot. */
static const BleCharacteristicConfig hm10_uart_chars[] = {
    {0, HM10_UUID(0xE2), 16, READ | WRITE, 237, "HM10 Rx"},
    {1, HM10_UUID(0xE1), 16, READ | NOTIFY, 237, "HM10 Tx"},
};

/* The host sends the name with its terminating zero; the value need not hold one. */
static void ble_service_device_name_update(size_t data_size, const uint8_t* data, void* context) {
    (void)context;
    /* One byte more than the longest value, so 255 bytes still leave room for the zero. A value
       that brings its own zero just ends in two. */
    char name[BLE_CHARACTERISTIC_DATA_MAX + 1];
    size_t length = data_size < sizeof(name) - 1 ? data_size : sizeof(name) - 1;
    if(length) memcpy(name, data, length);
    name[length] = '\0';
    ble_worker_set_name(name);
}

static bool ble_service_generic_access_init(BleServiceObject* service) {
    /* Slot 0 is the device name. As this callback is in place first, ble_service_char_update is
       not installed there, and a new name goes to ble_worker_set_name instead of ble_worker_send. */
    ble_characteristic_register_update_callback(service->chars[0], ble_service_device_name_update, service);
    return true;
}

static bool ble_service_init_ok(BleServiceObject* service) {
    (void)service;
    return true;
}

/* Works on a real array only; a pointer would give a wrong count. */
#define COUNT(a) (uint16_t)(sizeof(a) / sizeof((a)[0]))

/* Rows are placed by position, so their order must follow BleServiceIndex. The index field repeats
   it because it is what goes into the frame headers. */
const BleServiceConfig service_config[BleServiceIndexCount] = {
    {UUID16(0x1800), 2, BleServiceIndexGenericAccess, COUNT(generic_access_chars), generic_access_chars,
     "Generic Access", ble_service_generic_access_init},
    {UUID16(0x1801), 2, BleServiceIndexGenericAttribute, COUNT(generic_attribute_chars), generic_attribute_chars,
     "Generic Attribute", ble_service_init_ok},
    {UUID16(0x180A), 2, BleServiceIndexDeviceInfo, COUNT(device_info_chars), device_info_chars, "Device Information",
     ble_service_init_ok},
    {UUID16(0x180F), 2, BleServiceIndexBattery, COUNT(battery_chars), battery_chars, "Battery Service",
     ble_service_init_ok},
    {NORDIC_UUID(0x01), 16, BleServiceIndexNordicUart, COUNT(nordic_uart_chars), nordic_uart_chars, "Nordic UART",
     ble_service_init_ok},
    {HM10_UUID(0xE0), 16, BleServiceIndexHm10Uart, COUNT(hm10_uart_chars), hm10_uart_chars, "HM10 UART",
     ble_service_init_ok},
};
