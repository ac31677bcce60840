/* The network processor's BLE controller: its GATT server database (sim_nwp_ble.h). */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board_i.h"
#include "sim_nwp_ble.h"

namespace sim_board {

namespace {

// Results handed to the C callers below: 0 for success, negative for a refusal.
constexpr int32_t kSuccess = 0;
constexpr int32_t kInvalidParam = -2;
constexpr int32_t kDatabaseFull = -40;
constexpr int32_t kNotFound = -41;

// The lock guards both fields. last_handle is the highest handle in use; 0 means none yet, so the
// first service starts at handle 1.
struct Database {
    std::mutex lock;
    std::vector<GattService> services;
    uint16_t last_handle = 0;
};

Database db;

// Sizes are in bytes: 16-, 32- and 128-bit UUIDs.
bool valid_size(uint8_t size) {
    return size == 2 || size == 4 || size == 16;
}

// Call with db.lock held, and use the pointer only while holding it, since adding attributes can
// move them. Service declarations are not searched, so a service's start handle gives null.
GattAttribute* find_locked(uint16_t handle) {
    for(GattService& s : db.services) {
        for(GattAttribute& a : s.attributes) {
            if(a.handle == handle) return &a;
        }
    }
    return nullptr;
}

}  // namespace

void ble_power_on() {
    {
        std::lock_guard<std::mutex> guard(db.lock);
        // A power-on forgets all services and starts handles at 1 again, before the controller
        // itself is started with the lock released.
        db.services.clear();
        db.last_handle = 0;
    }
    ble_controller_power_on();
}

namespace {

/* A UUID's text form back to its bytes on the air (little-endian). */
std::vector<uint8_t> air_uuid_of_text(const std::string& text) {
    std::vector<uint8_t> out;
    if(text.rfind("0x", 0) == 0) {
        unsigned long v = std::strtoul(text.c_str() + 2, nullptr, 16);
        // Six characters are "0x" and four digits, so two bytes: "0x180F" becomes 0F 18. The
        // longer form gives four bytes.
        size_t bytes = text.size() == 6 ? 2 : 4;
        for(size_t i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
        return out;
    }
    std::string hex;
    for(char ch : text) {
        if(ch != '-') hex += ch;
    }
    // Two digits make one byte; without its dashes the 36-character form has 32 digits, so 16
    // bytes. The text has the most significant byte first, hence the reversal.
    for(size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

// A service's start handle gives the service's own UUID, other handles their attribute's. An
// unknown handle gives an empty vector.
std::vector<uint8_t> gatt_air_uuid(uint16_t handle) {
    std::lock_guard<std::mutex> guard(db.lock);
    for(const GattService& s : db.services) {
        if(s.start_handle == handle) return air_uuid_of_text(s.uuid);
        for(const GattAttribute& a : s.attributes) {
            if(a.handle == handle) return air_uuid_of_text(a.uuid);
        }
    }
    return {};
}

uint16_t gatt_next_handle() {
    std::lock_guard<std::mutex> guard(db.lock);
    // When 0xFFFF is already in use the sum wraps to 0, which is not a valid handle.
    return (uint16_t)(db.last_handle + 1);
}

std::string gatt_uuid_text(const SimBleUuid& uuid) {
    // The longest form takes 36 characters and a terminator.
    char text[40];
    if(uuid.size == 2) {
        snprintf(text, sizeof(text), "0x%04X", uuid.value16);
    } else if(uuid.size == 4) {
        snprintf(text, sizeof(text), "0x%08X", uuid.value32);
    } else {
        const uint8_t* b = uuid.bytes;
        snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
    return text;
}

std::vector<GattService> gatt_database() {
    std::lock_guard<std::mutex> guard(db.lock);
    // Returns a copy, so the caller can walk it without the lock while the database changes.
    return db.services;
}

std::optional<GattAttribute> gatt_attribute(uint16_t handle) {
    std::lock_guard<std::mutex> guard(db.lock);
    GattAttribute* a = find_locked(handle);
    if(!a) return std::nullopt;
    return *a;
}

}  // namespace sim_board

using namespace sim_board;

extern "C" {

int32_t sim_nwp_ble_add_service(const SimBleUuid* uuid, uint32_t* service_id, uint16_t* start_handle) {
    if(!uuid || !valid_size(uuid->size) || !service_id || !start_handle) return kInvalidParam;
    std::lock_guard<std::mutex> guard(db.lock);
    // The second test keeps the next handle from wrapping to 0.
    if(db.services.size() >= SIM_BLE_MAX_SERVICES || db.last_handle == 0xFFFF) return kDatabaseFull;
    uint16_t start = (uint16_t)(db.last_handle + 1);
    // The declaration itself takes one handle, so an empty service starts and ends at the same
    // one.
    db.services.push_back(GattService{start, start, gatt_uuid_text(*uuid), {}});
    db.last_handle = start;
    /* 0 is no handler at all */
    *service_id = (uint32_t)db.services.size();
    *start_handle = start;
    return kSuccess;
}

int32_t sim_nwp_ble_add_attribute(uint32_t service_id, uint16_t handle, const SimBleUuid* uuid, uint8_t property,
                                  uint16_t config_bitmap, const uint8_t* data, uint16_t data_len) {
    if(!uuid || !valid_size(uuid->size) || (data_len > 0 && !data)) return kInvalidParam;
    std::lock_guard<std::mutex> guard(db.lock);
    // Ids are positions counted from 1: the first service has id 1 and sits at index 0.
    if(service_id == 0 || service_id > db.services.size()) return kInvalidParam;
    GattService& service = db.services[service_id - 1];
    /* only the newest service grows, and only upwards: handles stay consecutive runs */
    if(service_id != db.services.size() || handle <= service.end_handle) return kInvalidParam;
    size_t count = 0;
    // The limit applies to the attributes of all services together; declarations do not count.
    for(const GattService& s : db.services) count += s.attributes.size();
    if(count >= SIM_BLE_MAX_ATTRIBUTES) return kDatabaseFull;
    // The initial length also becomes max_length, the most that sim_nwp_ble_set_value will accept
    // later.
    GattAttribute attribute{handle, gatt_uuid_text(*uuid), property, config_bitmap, data_len,
                            std::vector<uint8_t>(data, data + data_len)};
    service.attributes.push_back(std::move(attribute));
    service.end_handle = handle;
    // Moves along with the service's end, so the next service starts right after: with attributes
    // at 2 and 3 it gets 4.
    db.last_handle = handle;
    return kSuccess;
}

int32_t sim_nwp_ble_set_value(uint16_t handle, const uint8_t* data, uint16_t data_len) {
    std::lock_guard<std::mutex> guard(db.lock);
    GattAttribute* a = find_locked(handle);
    if(!a) return kNotFound;
    if(data_len > a->max_length || (data_len > 0 && !data)) return kInvalidParam;
    // Replaces the whole value. A shorter one leaves max_length alone, so a later write can be
    // longer again.
    a->value.assign(data, data + data_len);
    return kSuccess;
}

}  // extern "C"
