// The Matter channel (8) as the host speaks it: the 538-byte frames of both directions, their
// names, and the host's checks of what it sends. Shared by the hostlink tool and the
// firmware's whole-system tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matter/matter_frame.h"

namespace hostlink::matter {

constexpr uint8_t kChannel = 8;  // IntercomChannelIdMatter

// A frame of `type` with `value` as its first payload byte (SwitchState, SwitchStartupMode,
// CommissionStatus, FabricCountUpdate), everything else 0.
std::vector<uint8_t> encode(MatterIntercomFrameType type, uint8_t value = 0);

// The host's Initialization frame. False (and `error`) when a value does not fit: a
// hardware-version text of more than 19 characters, a declaration of more than 512 bytes.
bool encode_initialization(uint8_t hardware_version, const std::string& hardware_version_text,
                           const std::vector<uint8_t>& declaration, std::vector<uint8_t>& frame, std::string* error);

// A payload as a frame; nullopt (and `error`) when it is not 538 bytes or of no known type.
std::optional<MatterIntercomFrame> decode(const uint8_t* payload, size_t size, std::string* error = nullptr);
inline std::optional<MatterIntercomFrame> decode(const std::vector<uint8_t>& payload, std::string* error = nullptr) {
    return decode(payload.data(), payload.size(), error);
}

struct PairingCodes {
    bool success = false;
    std::string qr_code;      // "MT:..."
    std::string manual_code;  // "3497-011-2332"
};
// The texts end at their terminator or at their field's end, whichever comes first.
PairingCodes pairing_codes(const MatterIntercomFrame& frame);

// "Initialization", "BackendReady", ... ("type N" beyond the table).
std::string type_name(uint8_t type);
// "Unknown", "Off", "On"; "NeverStarted", "Started", "Complete", "Failed"; "off", "on",
// "toggle", "last" (the start-up modes as the tool's words).
std::string switch_state_name(uint8_t state);
std::string commissioning_status_name(uint8_t status);
std::string startup_mode_name(uint8_t mode);

// One line for a frame from the device, as `hostlink matter watch` prints it: "switch On",
// "commissioning Started", "fabrics 1", "backend ready", "pairing codes 3497-011-2332".
std::string describe(const MatterIntercomFrame& frame);

}  // namespace hostlink::matter
