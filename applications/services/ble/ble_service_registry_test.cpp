// The GATT registry's handle layout, UUID conversion and map, against the processor's
// database model.
#include "kelo_test.h"
#include <sim_nwp_ble.h>

#include <cstring>

#include "ble/ble_service_registry.h"

namespace {

// Checks the registry from three sides: the byte order of converted UUIDs, the handles given to a
// service with two characteristics, and a service the processor refuses. The conversion test calls
// the function directly, while the other two run inside the simulated firmware and compare the
// registry's answers with the service objects and the simulated database.
TEST(BleServiceRegistry, ConvertsA128BitUuidToTheProcessorsLayout) {
    // 6E400001-B5A3-F393-E0A9-E50E24DCCA9E
    Char_UUID_t uuid{};
    const uint8_t text[16] = {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                              0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
    std::memcpy(uuid.Char_UUID_128, text, 16);
    uuid_t out = ble_service_registry_convert_uuid(&uuid, 16);
    EXPECT_EQ(out.size, 16);
    EXPECT_EQ(out.val.val128.data1, 0x6E400001u);
    EXPECT_EQ(out.val.val128.data2, 0xB5A3);
    EXPECT_EQ(out.val.val128.data3, 0xF393);
    // Expected order is source bytes 9, 8, 11, 10, 15, 14, 13, 12.
    const uint8_t data4[8] = {0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24};
    EXPECT_EQ(std::memcmp(out.val.val128.data4, data4, 8), 0);
    uuid.Char_UUID_16 = 0x2A19;
    EXPECT_EQ(ble_service_registry_convert_uuid(&uuid, 2).val.val16, 0x2A19);
    // The source still holds 0x2A19, so a zero value shows that nothing was copied for size 5.
    uuid_t odd = ble_service_registry_convert_uuid(&uuid, 5);
    EXPECT_EQ(odd.size, 5);
    EXPECT_EQ(odd.val.val16, 0) << "only the size for any other size";
}

// The first entry gets no CCCD and the second does, so both handle layouts are covered. The second
// is also 250 bytes long, more than one attribute request can carry.
const BleCharacteristicConfig kChars[] = {
    {0, {.Char_UUID_16 = 0x2A25}, 2, BLE_CHAR_PROP_READ, 0, "Plain"},
    {1, {.Char_UUID_16 = 0x2A19}, 2, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_NOTIFY, 250, "Long"},
};
const BleServiceConfig kService = {{.Char_UUID_16 = 0x180F}, 2, BleServiceIndexBattery, 2, kChars, "Two", nullptr};

TEST(BleServiceRegistry, LaysOutHandlesAndMapsValuesAndCccds) {
    kelo_test::run_firmware([] {
        KeloMessageQueue* queue = kelo_message_queue_alloc(2, sizeof(void*));
        BleServiceObject* service = ble_service_alloc(&kService, queue, nullptr);
        BleServiceRegistry* registry = ble_service_registry_alloc();
        ASSERT_TRUE(ble_service_registry_add_service_entry(registry, service));
        uint16_t s = service->handle;
        // The database is empty at this point, so the service starts at handle 1 and the checks
        // below cover handles 0 to 7.
        EXPECT_EQ(s, 1);
        EXPECT_EQ(ble_characteristic_get_handle(service->chars[0]), s + 2);
        EXPECT_EQ(ble_characteristic_get_handle(service->chars[1]), s + 4);
        EXPECT_TRUE(ble_characteristic_is_cccd_handle(service->chars[1], s + 5));
        for(uint16_t h = 0; h <= s + 6; h++) {
            const BleServiceRegistryEntry* e = ble_service_registry_get_service_entry(registry, h);
            // The service handle itself and the declarations at s + 1 and s + 3 must stay
            // unmapped, as must the handles on either side of the service.
            bool mapped = h == s + 2 || h == s + 4 || h == s + 5;
            EXPECT_EQ(e != nullptr, mapped) << "handle " << h;
            if(e) {
                EXPECT_EQ(e->service, service);
                EXPECT_EQ(e->char_index, h == s + 2 ? 0 : 1);
            }
        }
        std::optional<sim_board::GattAttribute> value = sim_board::gatt_attribute(s + 4);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->value.size(), 240u) << "a 250-byte value is registered with its first 240 bytes";

        // Set to a nonzero value first, so the zero read afterwards can only come from the reset.
        ble_characteristic_set_cccd_value(service->chars[1], BLE_CCCD_NOTIFY);
        ble_service_registry_reset_cccds(registry);
        EXPECT_EQ(ble_characteristic_get_cccd_value(service->chars[1]), 0);
        // The objects live as long as the firmware: their memory is not checked here.
    }, {.check_heap = false});
}

TEST(BleServiceRegistry, RefusedServiceRegistersNothing) {
    kelo_test::run_firmware([] {
        KeloMessageQueue* queue = kelo_message_queue_alloc(2, sizeof(void*));
        BleServiceConfig bad = kService;
        bad.uuid_size = 5;  // the processor takes 2, 4 or 16
        BleServiceObject* service = ble_service_alloc(&bad, queue, nullptr);
        BleServiceRegistry* registry = ble_service_registry_alloc();
        EXPECT_FALSE(ble_service_registry_add_service_entry(registry, service));
        // Handles still at 0 show that the refusal returned before anything was stored in the
        // objects.
        EXPECT_EQ(service->handle, 0);
        EXPECT_EQ(ble_characteristic_get_handle(service->chars[0]), 0);
        EXPECT_TRUE(sim_board::gatt_database().empty());
    }, {.check_heap = false});
}

}  // namespace
