// Payloads of the device's channels as the tool builds and reads them: status-light commands
// (channel 3), input events (channel 0), and the one-line frame view of `hostlink monitor`.
// All of them little-endian and packed, one request or event per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hostlink/link.h"

namespace hostlink::tool {

// --- Status lights (channel 3): 6 bytes, `id`, then preset and colour (blue, green, red,
// alpha) or brightness.
constexpr uint8_t kLightsChannel = IntercomChannelIdStatusLights;
constexpr size_t kLightsCommandSize = 6;
using LightsCommand = std::array<uint8_t, kLightsCommandSize>;

enum class LightsPreset : uint8_t { Off = 0, StaticColor = 1, Fade = 2, RainbowGradient = 3, Blink = 4, Notification = 5 };

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// "off", "static", "fade", "rainbow", "blink", "notification" (case-insensitive).
bool parse_preset(const std::string& name, LightsPreset& preset);
const char* preset_name(LightsPreset preset);
// The preset names, comma-separated, for messages.
std::string preset_names();
// "RRGGBB" in hexadecimal, optionally after a '#'.
bool parse_color(const std::string& text, Rgb& color);
std::string format_color(const Rgb& color);

LightsCommand lights_run_preset(LightsPreset preset, const Rgb& color);
// `percent` 0 to 100.
LightsCommand lights_set_brightness(uint8_t percent);

// --- Input (channel 0): 4-byte events from the device.
constexpr uint8_t kInputChannel = IntercomChannelIdInput;
constexpr size_t kInputEventSize = 4;

// "button Ok Press", "switch Status", "encoder -3"; anything that is not a well-formed event
// is described as "unknown input event (N bytes): XX XX ...".
std::string describe_input_event(const uint8_t* data, size_t size);

// --- Monitor: "NAME SIZE bytes: XX XX ..." with the first bytes in hexadecimal, and meta
// frames spelt out ("Heartbeat", "ChannelReady Cli").
std::string describe_frame(uint8_t channel, const uint8_t* data, size_t size);

}  // namespace hostlink::tool
