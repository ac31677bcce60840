// Shared pieces of the LED and controls scenarios: the LED's history as the board saw it and
// its PWM levels, the host's view of the input channel.
#pragma once

#include <gtest/gtest.h>
#include <sim_board.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "input/input.h"
#include "sim_host_board.h"
#include "status_lights/status_lights.h"

namespace lights_test {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;

constexpr uint8_t kInput = IntercomChannelIdInput;
constexpr uint8_t kLights = IntercomChannelIdStatusLights;

// A host that has opened both channels of these services.
inline FirmwareOptions with_host() {
    FirmwareOptions options;
    options.host.open_channels = {kInput, kLights};
    return options;
}

// Every change of the LED since construction, with its time in ms since power-on, one per
// millisecond at most.
class LedTrace {
public:
    struct Change {
        uint32_t at;
        sim_board::Led led;
    };
    // Starts recording; the board's reset forgets the watcher, so a trace of the power-on
    // starts in FirmwareOptions::at_power_on.
    void start() {
        sim_board::watch_led([this](const sim_board::Led& led, uint64_t cycle) {
            std::lock_guard<std::mutex> lock(mutex_);
            uint32_t at = static_cast<uint32_t>(cycle / SIM_CYCLES_PER_TICK);
            // The channels change one after the other: keep what the LED shows at the end
            // of each millisecond.
            if(!changes_.empty() && changes_.back().at == at) {
                changes_.back().led = led;
            } else {
                changes_.push_back({at, led});
            }
        });
    }
    LedTrace() { start(); }
    ~LedTrace() { sim_board::watch_led(nullptr); }
    std::vector<Change> changes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        changes_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Change> changes_;
};

inline std::ostream& operator<<(std::ostream& os, const LedTrace::Change& c) {
    return os << c.at << " ms: " << (c.led.on ? "on " : "off ") << c.led.red << "/" << c.led.green << "/" << c.led.blue;
}
inline std::string describe(const std::vector<LedTrace::Change>& changes) {
    std::ostringstream os;
    for(const LedTrace::Change& c : changes) os << c << "\n";
    return os.str();
}

// The duty the PWM block holds for a 16-bit level, on the board's period.
inline uint32_t duty_of(uint16_t level) {
    return sim_board::pwm_channel(0).period * level / 65536u;
}

struct Duties {
    bool running;
    uint32_t red, green, blue;
    bool operator==(const Duties&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Duties& d) {
    return os << (d.running ? "running " : "stopped ") << d.red << "/" << d.green << "/" << d.blue;
}
inline Duties duties() {
    return {sim_board::pwm_channel(0).running, sim_board::pwm_channel(0).duty, sim_board::pwm_channel(2).duty,
            sim_board::pwm_channel(3).duty};
}
// The duties of a running LED at these 16-bit levels.
inline Duties lit(uint16_t red, uint16_t green, uint16_t blue) {
    return {true, duty_of(red), duty_of(green), duty_of(blue)};
}

inline std::vector<uint8_t> run_preset(StatusLightsPreset preset, uint8_t r, uint8_t g, uint8_t b) {
    return {StatusLightsCommandIdRunPreset, preset, b, g, r, 0xFF};
}
inline std::vector<uint8_t> set_brightness(uint8_t percent) {
    return {StatusLightsCommandIdSetBrightness, percent, 0, 0, 0, 0};
}

inline std::vector<uint8_t> button_event(InputButton button, InputAction action) {
    return {InputDeviceButton, 0, button, action};
}
inline std::vector<uint8_t> switch_event(InputSwitchPosition position) {
    return {InputDeviceSwitch, 0, position, 0};
}
inline std::vector<uint8_t> encoder_event(int16_t delta) {
    uint16_t raw = static_cast<uint16_t>(delta);
    return {InputDeviceEncoder, 0, static_cast<uint8_t>(raw & 0xFF), static_cast<uint8_t>(raw >> 8)};
}

// Payloads the host received on the input channel from `from` on.
inline std::vector<std::vector<uint8_t>> input_events(FirmwareWithHost& device, size_t from = 0) {
    std::vector<std::vector<uint8_t>> all = device.host().payloads(kInput);
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
}

inline size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for(size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace lights_test
