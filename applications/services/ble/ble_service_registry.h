/* The GATT registry: enters service objects into the network processor's attribute database
 * and maps every attribute handle a phone may read or write back to its service and
 * characteristic. Entries are never removed. It has no lock: services are registered (BLE
 * service thread) before the peripheral is enabled, and looked up afterwards (worker). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ble/ble_service.h"
#include "rsi_ble.h" /* uuid_t */

KELO_EXTERN_C_BEGIN

typedef struct {
    BleServiceObject* service;
    uint16_t char_index; /* the characteristic's intercom_index, its slot in the service */
} BleServiceRegistryEntry;

typedef struct BleServiceRegistry BleServiceRegistry;

BleServiceRegistry* ble_service_registry_alloc(void);
void ble_service_registry_free(BleServiceRegistry* registry);
/* Registers the service and all its characteristics; false when the processor refused the
 * service itself. */
bool ble_service_registry_add_service_entry(BleServiceRegistry* registry, BleServiceObject* service);
/* The entry of a value or CCCD handle; NULL for any other handle. */
const BleServiceRegistryEntry* ble_service_registry_get_service_entry(BleServiceRegistry* registry, uint16_t handle);
/* Clears the stored CCCD value of every registered characteristic. */
void ble_service_registry_reset_cccds(BleServiceRegistry* registry);
/* The processor's form of a firmware UUID (size 2 or 16; any other size sets only `size`). */
uuid_t ble_service_registry_convert_uuid(const Char_UUID_t* uuid, uint8_t uuid_size);

KELO_EXTERN_C_END
