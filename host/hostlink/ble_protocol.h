// The BLE channel (5) as the host speaks it: frames with their 14-byte header, the service
// data of characteristic entries, and the names of the six GATT services and their
// characteristics. Shared by the hostlink tool and the firmware's whole-system tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_frame.h"

namespace hostlink::ble {

constexpr uint8_t kChannel = 5;  // IntercomChannelIdBle

struct Frame {
    BleIntercomFrameHeader header{};
    std::vector<uint8_t> data;
};

// Header and data as one payload (data_size set from `data`).
std::vector<uint8_t> encode(Frame frame);
// A payload as a frame; nullopt (and `error`) when it is not one.
std::optional<Frame> decode(const uint8_t* payload, size_t size, std::string* error = nullptr);
inline std::optional<Frame> decode(const std::vector<uint8_t>& payload, std::string* error = nullptr) {
    return decode(payload.data(), payload.size(), error);
}

// A system request (source System, type Request, result 1).
Frame system_request(BleSystemCommand command, std::vector<uint8_t> data = {});

struct Entry {
    uint16_t index = 0;
    uint8_t frame_type = BleIntercomFrameTypeRequest;
    uint32_t seq_num = 0;
    std::vector<uint8_t> data;
};

// Count, then the entries back to back.
std::vector<uint8_t> encode_entries(const std::vector<Entry>& entries);
// Reads `count` entries; false (and `error`) when they run past the data.
bool decode_entries(const std::vector<uint8_t>& data, std::vector<Entry>& entries, std::string* error = nullptr);

// A service frame (source Service, result 1).
Frame service_frame(uint16_t service, BleServiceCommandEnum command, BleIntercomFrameType type, uint32_t num,
                    const std::vector<Entry>& entries);

// The status record of GetStatus and SetStatus.
struct State {
    BleServiceStatus status = BleServiceStatusReset;
    std::string address;  // "" when no phone is connected
};
std::optional<State> decode_state(const std::vector<uint8_t>& data);

// "Reset", "Initialization", "Ready", "Advertising", "Connectable", "Connected", "Error".
std::string status_name(uint8_t status);
// "Init", "Deinit", ... for system commands; "Init", "Deinit", "Run", "Update" for services.
std::string system_command_name(uint8_t command);
std::string service_command_name(uint8_t command);

struct CharacteristicInfo {
    const char* name;
    uint8_t properties;  // 0x02 read, 0x08 write, 0x10 notify, 0x20 indicate
    uint8_t size;        // fixed size; 0: set by the first value
};
struct ServiceInfo {
    const char* name;
    std::vector<CharacteristicInfo> characteristics;
};
// The six services in index order, as the device defines them.
const std::vector<ServiceInfo>& services();
// A service by name or number ("Battery Service", "battery", "3"), case-insensitive; a
// name may be given by its first word alone when that is unambiguous.
std::optional<uint16_t> find_service(const std::string& text);
std::optional<uint16_t> find_characteristic(uint16_t service, const std::string& text);

// A value as text when every byte is printable (a final zero byte ignored), else hex.
std::string describe_value(const std::vector<uint8_t>& value);
// "0x" and two hexadecimal digits per byte; "(empty)" for no bytes.
std::string hex_value(const std::vector<uint8_t>& value);

}  // namespace hostlink::ble
