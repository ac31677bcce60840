/* The GATT registry over the processor's database calls: a service takes its start handle,
 * then per characteristic a declaration and a value handle, and a CCCD handle after the
 * value when it can notify or indicate, consecutively. */
#include <string.h>

#include "ble_service_registry.h"
#include "kelo/core/check.h"
#include "kelo/core/containers.h"
#include "kelo/core/log.h"

// Turns service objects into attribute entries in the processor's database and keeps a map from
// handle back to service and characteristic slot. Registration asks the processor for a service,
// then walks its characteristics with a running handle, filling one request per attribute and
// recording each value and CCCD handle both in the characteristic and in the map. Later lookups
// and the CCCD reset work from that map alone. UUIDs pass through one conversion, so the service,
// the declaration and the value carry the same form.
#define TAG "BleRegistry"

namespace {

constexpr uint16_t kCharacteristicDeclaration = 0x2803;
constexpr uint16_t kClientCharacteristicConfiguration = 0x2902;
constexpr uint16_t kValueConfig = RSI_BLE_ATT_MAINTAIN_IN_HOST | RSI_BLE_ATT_VARIABLE_LENGTH;

uuid_t uuid16(uint16_t value) {
    uuid_t uuid;
    memset(&uuid, 0, sizeof(uuid));
    uuid.size = 2;
    uuid.val.val16 = value;
    return uuid;
}

// Folds the bytes in from the most significant end, so 6E 40 00 01 gives 0x6E400001. The result
// holds at most four bytes; a larger count would shift the first ones out.
uint32_t big_endian(const uint8_t* b, int count) {
    uint32_t value = 0;
    for(int i = 0; i < count; i++) value = (value << 8) | b[i];
    return value;
}

void add_attribute(rsi_ble_req_add_att_t& request) {
    // A refused attribute is only logged, so registration carries on with the next handle and
    // still returns true.
    int32_t status = rsi_ble_add_attribute(&request);
    if(status != RSI_SUCCESS) KELO_LOG_W(TAG, "Status: %04lX", (unsigned long)(uint32_t)status);
}

}  // namespace

struct BleServiceRegistry {
    KeloDict<uint16_t, BleServiceRegistryEntry> map;
};

uuid_t ble_service_registry_convert_uuid(const Char_UUID_t* uuid, uint8_t uuid_size) {
    kelo_check(uuid);
    uuid_t out;
    // Clearing first leaves the value zero for a size that neither branch below handles.
    memset(&out, 0, sizeof(out));
    out.size = uuid_size;
    if(uuid_size == 2) {
        out.val.val16 = uuid->Char_UUID_16;
    } else if(uuid_size == 16) {
        const uint8_t* b = uuid->Char_UUID_128;
        out.val.val128.data1 = big_endian(b, 4);
        out.val.val128.data2 = (uint16_t)big_endian(b + 4, 2);
        out.val.val128.data3 = (uint16_t)big_endian(b + 6, 2);
        // The last eight bytes are not copied straight: the first four are swapped within each
        // pair and the final four are fully reversed. Bytes E0 A9 E5 0E 24 DC CA 9E therefore
        // become A9 E0 0E E5 9E CA DC 24.
        static const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
        for(int i = 0; i < 8; i++) out.val.val128.data4[i] = b[order[i]];
    }
    return out;
}

BleServiceRegistry* ble_service_registry_alloc(void) {
    return new BleServiceRegistry();
}

void ble_service_registry_free(BleServiceRegistry* registry) {
    kelo_check(registry);
    // Frees the map only; the entries hold plain pointers, so the service objects stay with their
    // owner.
    delete registry;
}

bool ble_service_registry_add_service_entry(BleServiceRegistry* registry, BleServiceObject* service) {
    kelo_check(registry && service);
    const BleServiceConfig* config = service->config;
    rsi_ble_resp_add_serv_t response;
    memset(&response, 0, sizeof(response));
    if(rsi_ble_add_service(ble_service_registry_convert_uuid(&config->uuid, config->uuid_size), &response) !=
       RSI_SUCCESS) {
        return false;
    }
    // A nonzero handle marks a service as already registered, so registering the same object again
    // stops here.
    kelo_check(service->handle == 0, "Service registered twice");
    service->service_handler = response.serv_handler;
    service->handle = response.start_handle;

    // h is the last handle used so far. With a start of 1, a read-only characteristic takes 2 and
    // 3, and a notifying one after it takes 4, 5 and 6.
    uint16_t h = response.start_handle;
    rsi_ble_req_add_att_t request;
    for(uint16_t i = 0; i < config->char_count; i++) {
        BleCharacteristicObject* ch = service->chars[i];
        const BleCharacteristicConfig* cc = ch->config;
        uuid_t value_uuid = ble_service_registry_convert_uuid(&cc->uuid, cc->uuid_size);
        uint16_t v = (uint16_t)(h + 2);

        // The request is reused for each attribute, so it is cleared to keep flags and data of the
        // previous one out.
        memset(&request, 0, sizeof(request));
        request.serv_handler = service->service_handler;
        request.handle = (uint16_t)(h + 1);
        request.att_uuid = uuid16(kCharacteristicDeclaration);
        request.property = BLE_CHAR_PROP_READ;
        // The declaration's data is the properties, a zero byte, the value handle in bytes 2 and
        // 3, then the UUID from byte 4: 6 bytes with a short UUID, 20 with a long one.
        request.data[0] = cc->char_properties;
        request.data[1] = 0;
        rsi_uint16_to_2bytes(&request.data[2], v);
        if(cc->uuid_size == 2) {
            rsi_uint16_to_2bytes(&request.data[4], value_uuid.val.val16);
            request.data_len = 6;
        } else {
            memcpy(&request.data[4], &value_uuid.val.val128, 16);
            request.data_len = 20;
        }
        add_attribute(request);

        ble_characteristic_set_handle(ch, v);
        memset(&request, 0, sizeof(request));
        request.serv_handler = service->service_handler;
        request.handle = v;
        request.att_uuid = value_uuid;
        request.property = cc->char_properties;
        request.config_bitmap = kValueConfig;
        uint16_t length = ble_characteristic_get_data_size(ch);
        // Only the initial value is cut to what a request can hold; the characteristic keeps its
        // own size.
        if(length > RSI_BLE_ATT_DATA_MAX) length = RSI_BLE_ATT_DATA_MAX;
        if(length) memcpy(request.data, ble_characteristic_get_data(ch), length);
        request.data_len = length;
        add_attribute(request);

        // The index stored is the configured one, not i, and the CCCD reset uses it to index the
        // service's slots, so the two must agree.
        BleServiceRegistryEntry entry = {service, cc->intercom_index};
        *registry->map.get_or_insert(v) = entry;
        h = v;
        if(cc->char_properties & BLE_CHAR_PROP_NOTIFY_OR_INDICATE) {
            memset(&request, 0, sizeof(request));
            request.serv_handler = service->service_handler;
            request.handle = (uint16_t)(v + 1);
            request.att_uuid = uuid16(kClientCharacteristicConfiguration);
            request.property = BLE_CHAR_PROP_READ | BLE_CHAR_PROP_WRITE;
            request.config_bitmap = kValueConfig;
            // The data was zeroed above, so the CCCD starts with notifications and indications
            // off.
            request.data_len = 2;
            add_attribute(request);
            ble_characteristic_set_cccd_handle(ch, (uint16_t)(v + 1));
            *registry->map.get_or_insert((uint16_t)(v + 1)) = entry;
            h = (uint16_t)(v + 1);
        }
    }
    return true;
}

const BleServiceRegistryEntry* ble_service_registry_get_service_entry(BleServiceRegistry* registry, uint16_t handle) {
    kelo_check(registry);
    return registry->map.find(handle);
}

void ble_service_registry_reset_cccds(BleServiceRegistry* registry) {
    kelo_check(registry);
    // A characteristic with a CCCD has two entries and is cleared twice, which changes nothing.
    // The service lock is taken per entry, and an entry whose service cannot be locked is skipped.
    registry->map.for_each([](uint16_t, BleServiceRegistryEntry& entry) {
        if(!ble_service_lock(entry.service)) return;
        ble_characteristic_set_cccd_value(entry.service->chars[entry.char_index], 0);
        ble_service_unlock(entry.service);
    });
}
