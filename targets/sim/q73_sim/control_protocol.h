/* The board-control line protocol of q73-sim: what people and scripts send on the control
 * socket to work the device's buttons, selector switch and encoder and to read its LED.
 *
 * One request per line ("\n"-terminated, a trailing "\r" is ignored), words separated by
 * blanks:
 *     press BUTTON          hold a button down            BUTTON: ok | back | start
 *     release BUTTON        let it go
 *     tap BUTTON [MS]       press, release after MS device milliseconds (default 100)
 *     switch POSITION       move the selector switch      POSITION: tavo | status | off |
 *                                                          apps | settings, or 0..4
 *     turn STEPS            turn the encoder by STEPS counts (negative: the other way)
 *     led                   the LED's current state
 *     watch                 the LED's state now and again on every change, until the client
 *                           closes the connection
 *     state                 held buttons, switch position and the number of power-ons
 *     power-cut after N writes   power fails at the device's Nth flash write from now (a
 *                           write torn in the middle; the device then powers on again)
 *     ap ...                the access points in the air (air_requests.h)
 *     phone ...             the simulated phone, a BLE central (phone_requests.h); its
 *                           answer may take seconds of device time and ends with a line
 *                           "ok ..." or "error: ...", after the lines it lists
 *     help                  the list above
 * Every request gets one answer line: "ok", an LED line, a state line, or
 * "error: <what went wrong and what to do>". An LED line reads
 *     led on #ff8000 red=65535 green=32896 blue=0
 * ("on" or "off", the colour as 8-bit RGB, then each channel's level 0..65535). */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "air_requests.h"
#include "phone_requests.h"

namespace q73_sim {

enum class RequestKind { Press, Release, Tap, Switch, Turn, Led, Watch, State, Help, PowerCut, Ap, Phone };

struct Request {
    RequestKind kind = RequestKind::Help;
    int button = 0;            /* Press, Release, Tap: 0 ok, 1 back, 2 start */
    uint32_t hold_ms = 100;    /* Tap */
    int position = 0;          /* Switch: 0 tavo .. 4 settings */
    int32_t steps = 0;         /* Turn */
    uint32_t writes = 0;       /* PowerCut: at the device's Nth flash write from now */
    ApRequest ap;              /* Ap */
    PhoneRequest phone;        /* Phone */
};

/* Parses one request line. On failure returns nothing and sets `error` to the reason (without
 * the "error: " prefix). */
std::optional<Request> parse_request(const std::string& line, std::string& error);

/* The request as a line the device side executes (no newline); the inverse of parse_request. */
std::string format_request(const Request& request);

/* The LED as the protocol shows it. */
struct LedState {
    bool on = false;
    uint16_t red = 0, green = 0, blue = 0; /* levels 0..65535 */
    bool operator==(const LedState&) const = default;
};
std::string format_led(const LedState& led);
std::optional<LedState> parse_led(const std::string& line);

/* "state buttons=ok,start switch=apps boot=2" ("buttons=none" when nothing is held; `boot`
 * counts the power-ons since the simulator started, from 1). */
std::string format_state(const bool (&held)[3], int position, unsigned boot);

/* Names as the protocol spells them. */
const char* button_name(int button);
const char* switch_name(int position);

/* The help text: one line per request. */
std::vector<std::string> help_lines();

/* An LED line for a terminal: a block in the LED's 24-bit colour (ESC[48;2;R;G;Bm), then the
 * line. Lines that are not LED lines come back unchanged. */
std::string render_led_for_terminal(const std::string& line);

}  // namespace q73_sim
