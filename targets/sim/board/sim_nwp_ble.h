/* The network processor's BLE controller on the simulated board: its GATT server database,
 * as the BLE stand-in (platform/si91x/ble) fills it and as a phone would discover it; the
 * rest of the controller (advertising, the connection, ATT server, SMP, privacy) is
 * sim_ble_controller.h.
 *
 * The database is a list of primary services, each a run of consecutive attribute handles:
 * the service declaration at its start handle, then the attributes the application core adds
 * with handles of its choosing, each inside its service, each once, in rising order. A
 * service starts at the handle after the last one used; the first at handle 1. Every
 * attribute keeps its UUID (16- or 128-bit), properties, configuration bits, the length it
 * was added with (its maximum) and its current value. The database is part of the
 * processor's volatile state: every power-on empties it.
 *
 * The C calls are made on the simulated CPU (firmware threads, never interrupts); the C++
 * view is for tests and for the models that play a phone, with the CPU paused or from the
 * same thread. Later pieces of this controller (connections, advertising, the phone's
 * requests) deliver their events from a task of their own, never from inside one of these
 * calls. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A UUID as the Bluetooth textual form orders it: `bytes` most significant first for a
 * 128-bit UUID (size 16); `value16` for size 2, `value32` for size 4. */
typedef struct {
    uint8_t size;
    uint16_t value16;
    uint32_t value32;
    uint8_t bytes[16];
} SimBleUuid;

#define SIM_BLE_MAX_SERVICES 16u
#define SIM_BLE_MAX_ATTRIBUTES 128u

/* Status codes: those of the processor's interface (rsi_ble.h). */
int32_t sim_nwp_ble_add_service(const SimBleUuid* uuid, uint32_t* service_id, uint16_t* start_handle);
int32_t sim_nwp_ble_add_attribute(uint32_t service_id, uint16_t handle, const SimBleUuid* uuid, uint8_t property,
                                  uint16_t config_bitmap, const uint8_t* data, uint16_t data_len);
int32_t sim_nwp_ble_set_value(uint16_t handle, const uint8_t* data, uint16_t data_len);

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <vector>

namespace sim_board {

struct GattAttribute {
    uint16_t handle;
    std::string uuid;  // "0x2803", or "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"
    uint8_t property;
    uint16_t config_bitmap;
    uint16_t max_length;
    std::vector<uint8_t> value;
};

struct GattService {
    uint16_t start_handle;
    uint16_t end_handle;  // the last handle of its attributes (the start handle when it has none)
    std::string uuid;
    std::vector<GattAttribute> attributes;  // in handle order, the declaration not included
};

// The database as a phone would discover it, services in handle order.
std::vector<GattService> gatt_database();
// The attribute at `handle`, if any.
std::optional<GattAttribute> gatt_attribute(uint16_t handle);
// Text form of a UUID, as in GattAttribute::uuid.
std::string gatt_uuid_text(const SimBleUuid& uuid);
// The UUID of the attribute at `handle` as it goes over the air (2 or 16 bytes, little-endian),
// the service declarations (0x2800) included; empty when there is none.
std::vector<uint8_t> gatt_air_uuid(uint16_t handle);
// The handle that follows the last one used (1 on an empty database).
uint16_t gatt_next_handle();

}  // namespace sim_board
#endif
