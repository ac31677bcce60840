/*
 * Converts between the words a person types or reads and the bytes carried on the device's
 * channels. Preset names and colours are parsed into values, which the two lights functions pack
 * into commands; in the other direction, input events and whole frames become one line of text.
 * The parsers write their result only on success. The describers check the size before reading a
 * field and show unknown data as hexadecimal. No state is kept between calls.
 */
#include "channels.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace hostlink::tool {

namespace {

struct PresetEntry {
    const char* name;
    LightsPreset preset;
};

// Serves both directions and the list of names, so a preset added here can at once be parsed,
// printed and listed.
constexpr PresetEntry kPresets[] = {
    {"off", LightsPreset::Off},         {"static", LightsPreset::StaticColor},
    {"fade", LightsPreset::Fade},       {"rainbow", LightsPreset::RainbowGradient},
    {"blink", LightsPreset::Blink},     {"notification", LightsPreset::Notification},
};

constexpr uint8_t kLightsRunPreset = 0;
constexpr uint8_t kLightsSetBrightness = 1;

// The position in these three tables is the value sent in the event, so the order must not change.
const char* const kButtons[] = {"Ok", "Back", "Start"};
const char* const kActions[] = {"Press", "Release"};
const char* const kSwitchPositions[] = {"Tavo", "Status", "Off", "Apps", "Settings"};

std::string hex_bytes(const uint8_t* data, size_t size, size_t limit) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char hex[4];
    for(size_t i = 0; i < size && i < limit; i++) {
        snprintf(hex, sizeof(hex), "%s%02X", i ? " " : "", data[i]);
        text += hex;
    }
    if(size > limit) text += " ...";
    return text;
}

int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool parse_preset(const std::string& name, LightsPreset& preset) {
    for(const PresetEntry& entry : kPresets) {
        // Case is ignored, so "Rainbow" works as well as "rainbow".
        if(strcasecmp(name.c_str(), entry.name) == 0) {
            preset = entry.preset;
            return true;
        }
    }
    return false;
}

const char* preset_name(LightsPreset preset) {
    for(const PresetEntry& entry : kPresets) {
        if(entry.preset == preset) return entry.name;
    }
    return "?";
}

std::string preset_names() {
    std::string names;
    for(const PresetEntry& entry : kPresets) {
        if(!names.empty()) names += ", ";
        names += entry.name;
    }
    return names;
}

bool parse_color(const std::string& text, Rgb& color) {
    // One leading # is optional; exactly six digits must remain, so the short form "#fff" is
    // refused.
    std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    if(digits.size() != 6) return false;
    uint8_t bytes[3];
    for(size_t i = 0; i < 3; i++) {
        int high = hex_digit(digits[2 * i]), low = hex_digit(digits[2 * i + 1]);
        if(high < 0 || low < 0) return false;
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    color = Rgb{bytes[0], bytes[1], bytes[2]};
    return true;
}

std::string format_color(const Rgb& color) {
    char text[8];
    snprintf(text, sizeof(text), "%02x%02x%02x", color.r, color.g, color.b);
    return text;
}

LightsCommand lights_run_preset(LightsPreset preset, const Rgb& color) {
    // Colour in the device's byte order: blue, green, red, alpha (alpha is carried, unused).
    return {kLightsRunPreset, static_cast<uint8_t>(preset), color.b, color.g, color.r, 0xFF};
}

LightsCommand lights_set_brightness(uint8_t percent) {
    return {kLightsSetBrightness, percent, 0, 0, 0, 0};
}

std::string describe_input_event(const uint8_t* data, size_t size) {
    if(size == kInputEventSize) {
        switch(data[0]) {
        case 0:  // button, action
            // The bytes come from the device, so both are checked against the tables before use; a
            // value beyond them falls through to the unknown event text.
            if(data[2] < std::size(kButtons) && data[3] < std::size(kActions)) {
                return std::string("button ") + kButtons[data[2]] + " " + kActions[data[3]];
            }
            break;
        case 1:  // switch position
            if(data[2] < std::size(kSwitchPositions)) return std::string("switch ") + kSwitchPositions[data[2]];
            break;
        case 2: {  // encoder: signed 16-bit delta
            // The low byte comes first: FE FF gives 0xFFFE, which as a signed 16-bit number is -2.
            // Positive deltas get an explicit plus sign.
            int16_t delta = static_cast<int16_t>(data[2] | (data[3] << 8));
            return "encoder " + std::string(delta > 0 ? "+" : "") + std::to_string(delta);
        }
        default: break;
        }
    }
    return "unknown input event (" + std::to_string(size) + " bytes): " + hex_bytes(data, size, 16);
}

std::string describe_frame(uint8_t channel, const uint8_t* data, size_t size) {
    std::string text = channel_name(channel) + " " + std::to_string(size) + " bytes";
    if(size > 0) text += ": " + hex_bytes(data, size, 16);
    // The size is checked first because the type and the channel number are read from the first
    // two bytes.
    if(channel == IntercomChannelIdMax && size == INTERCOM_META_FRAME_SIZE) {
        if(data[0] == IntercomMetaFrameTypeHeartbeat) {
            text += " (Heartbeat)";
        } else if(data[0] == IntercomMetaFrameTypeChannelReady) {
            text += " (ChannelReady " + channel_name(data[1]) + ")";
        }
    }
    return text;
}

}  // namespace hostlink::tool
