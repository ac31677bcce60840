/*
 * Converts between raw channel payloads and MatterIntercomFrame, and turns the values inside into
 * text for people. Outgoing frames are zeroed, filled in and copied out as whole structs. Incoming
 * bytes pass through decode(), which checks size and type, before describe() or pairing_codes()
 * reads their fields. The functions keep no state between calls, and those that can fail explain
 * why through an error pointer, which may be null.
 */
#include "hostlink/matter_protocol.h"

#include <cstring>

namespace hostlink::matter {
namespace {

// A value beyond the table is still shown, as its label and number: state 7 becomes "state 7".
std::string name_in(const char* const* names, size_t count, uint8_t value, const char* what) {
    if(value < count) return names[value];
    return std::string(what) + " " + std::to_string(value);
}

std::string bounded_text(const char* field, size_t size) {
    // Stops at the first zero byte or at the field's end, so a field filled completely, without a
    // terminator, is not read past.
    return std::string(field, strnlen(field, size));
}

}  // namespace

std::vector<uint8_t> encode(MatterIntercomFrameType type, uint8_t value) {
    MatterIntercomFrame frame;
    // Clears the whole struct, so the bytes that are not set below go out as zeros and not as
    // leftover memory.
    std::memset(&frame, 0, sizeof(frame));
    frame.type = static_cast<uint8_t>(type);
    frame.payload[0] = value;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(bytes, bytes + sizeof(frame));
}

bool encode_initialization(uint8_t hardware_version, const std::string& hardware_version_text,
                           const std::vector<uint8_t>& declaration, std::vector<uint8_t>& out, std::string* error) {
    // One byte stays free for the terminator, which the memset below provides: 19 characters pass
    // and 20 are refused. Both limits are checked before anything is written, so `out` is
    // untouched on failure.
    if(hardware_version_text.size() >= MATTER_HW_VERSION_STR_SIZE) {
        if(error) *error = "the hardware version text takes at most 19 characters, not " +
                           std::to_string(hardware_version_text.size());
        return false;
    }
    if(declaration.size() > MATTER_CD_SIZE_MAX) {
        if(error) *error = "a certification declaration takes at most 512 bytes, not " +
                           std::to_string(declaration.size());
        return false;
    }
    MatterIntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.type = MatterIntercomFrameTypeInitialization;
    frame.initialization.hardware_version_num = hardware_version;
    std::memcpy(frame.initialization.hardware_version_str, hardware_version_text.data(), hardware_version_text.size());
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if(!declaration.empty()) std::memcpy(frame.initialization.cd.data, declaration.data(), declaration.size());
    // The cast loses nothing, as the check above limits the size to 512.
    frame.initialization.cd.length = static_cast<uint16_t>(declaration.size());
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&frame);
    out.assign(bytes, bytes + sizeof(frame));
    return true;
}

std::optional<MatterIntercomFrame> decode(const uint8_t* payload, size_t size, std::string* error) {
    // The size must match exactly. The copy below reads sizeof(frame) bytes, so the struct and
    // MATTER_FRAME_SIZE have to stay equal.
    if(size != MATTER_FRAME_SIZE) {
        if(error) *error = std::to_string(size) + " bytes instead of " + std::to_string(MATTER_FRAME_SIZE);
        return std::nullopt;
    }
    MatterIntercomFrame frame;
    std::memcpy(&frame, payload, sizeof(frame));
    if(frame.type >= MatterIntercomFrameTypeMax) {
        if(error) *error = "unknown frame type " + std::to_string(frame.type);
        return std::nullopt;
    }
    return frame;
}

// Does not check the frame's type; the caller must pass a pairing codes frame, as describe() does.
PairingCodes pairing_codes(const MatterIntercomFrame& frame) {
    PairingCodes codes;
    codes.success = frame.pairing_codes.success != 0;
    codes.qr_code = bounded_text(frame.pairing_codes.qr_code, sizeof(frame.pairing_codes.qr_code));
    codes.manual_code = bounded_text(frame.pairing_codes.manual_code, sizeof(frame.pairing_codes.manual_code));
    return codes;
}

std::string type_name(uint8_t type) {
    // Indexed by the type's number, so the order must follow the enum. Type 9 is past the end and
    // gives "type 9".
    static const char* const names[] = {"Initialization", "BackendReady",  "SwitchState",
                                        "SwitchStartupMode", "Reset",      "Commission",
                                        "PairingCodes",   "CommissionStatus", "FabricCountUpdate"};
    return name_in(names, std::size(names), type, "type");
}

std::string switch_state_name(uint8_t state) {
    static const char* const names[] = {"Unknown", "Off", "On"};
    return name_in(names, std::size(names), state, "state");
}

std::string commissioning_status_name(uint8_t status) {
    static const char* const names[] = {"NeverStarted", "Started", "Complete", "Failed"};
    return name_in(names, std::size(names), status, "status");
}

std::string startup_mode_name(uint8_t mode) {
    static const char* const names[] = {"off", "on", "toggle", "last"};
    return name_in(names, std::size(names), mode, "mode");
}

std::string describe(const MatterIntercomFrame& frame) {
    switch(frame.type) {
    case MatterIntercomFrameTypeBackendReady:
        return "backend ready";
    case MatterIntercomFrameTypeSwitchState:
        return "switch " + switch_state_name(frame.state);
    case MatterIntercomFrameTypeCommissionStatus:
        return "commissioning " + commissioning_status_name(frame.status);
    case MatterIntercomFrameTypeFabricCountUpdate:
        return "fabrics " + std::to_string(frame.fabric_count);
    case MatterIntercomFrameTypePairingCodes: {
        PairingCodes codes = pairing_codes(frame);
        // Only the manual code is shown; the QR code is left out.
        return codes.success ? "pairing codes " + codes.manual_code : std::string("pairing codes failed");
    }
    default:
        // Also reached by types that decode() accepts but no case above handles, which are then
        // named from the table.
        return "unexpected " + type_name(frame.type) + " frame";
    }
}

}  // namespace hostlink::matter
