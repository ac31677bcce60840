/*
 * Translates between the text lines of the board control and the structures behind them, in both
 * directions. parse_request splits a line into words, picks a branch by the first word and hands
 * `ap` and `phone` requests to their own parsers; format_request spells a request out again with
 * its defaults filled in. The LED and state functions do the same for answers, and
 * render_led_for_terminal builds on parse_led to add a colour block. Apart from the constant
 * tables nothing is shared between calls.
 */
#include "control_protocol.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace q73_sim {

namespace {

// A name's index is the number used for that button or position elsewhere, so the order matters.
// The counts 3 and 5 are repeated in the loops, the range checks and format_state, and have to
// change together with these tables.
const char* const kButtons[] = {"ok", "back", "start"};
const char* const kPositions[] = {"tavo", "status", "off", "apps", "settings"};

// Runs of blanks count as one separator and blanks at either end vanish, so no word is ever empty
// and a line of blanks gives an empty list. There is no quoting: a value with a blank in it
// arrives as several words.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for(char c : line) {
        if(c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if(!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if(!word.empty()) words.push_back(word);
    return words;
}

/* A whole decimal number within [low, high]. */
bool parse_number(const std::string& text, long long low, long long high, long long& out) {
    // Without this test an empty text would pass as 0, since strtoll stops at its terminating zero
    // at once.
    if(text.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number fail.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // `*end` refuses trailing characters: "12x" stops at the x. `out` is written only on success,
    // so callers must not read it after a false.
    if(errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

bool parse_button(const std::string& word, int& button) {
    for(int i = 0; i < 3; i++) {
        if(word == kButtons[i]) {
            button = i;
            return true;
        }
    }
    return false;
}

// Names are tried first, then the numbers 0 to 4, so "apps" and "3" both give position 3.
bool parse_position(const std::string& word, int& position) {
    for(int i = 0; i < 5; i++) {
        if(word == kPositions[i]) {
            position = i;
            return true;
        }
    }
    long long n;
    if(parse_number(word, 0, 4, n)) {
        position = (int)n;
        return true;
    }
    return false;
}

}  // namespace

// Any other number gives "?", which parse_button does not accept, so a request formatted with it
// cannot be read back.
const char* button_name(int button) {
    return button >= 0 && button < 3 ? kButtons[button] : "?";
}

const char* switch_name(int position) {
    return position >= 0 && position < 5 ? kPositions[position] : "?";
}

// Fills only the fields its kind of request uses; the others keep the defaults of Request. Each
// refusal sets `error` before returning nothing, and the branches for `ap` and `phone` rely on
// their parsers to do so.
std::optional<Request> parse_request(const std::string& line, std::string& error) {
    std::vector<std::string> words = split_words(line);
    if(words.empty()) {
        error = "empty request; send 'help' for the list of requests";
        return std::nullopt;
    }
    const std::string& verb = words[0];
    Request r;
    // Counts the words after the verb. The subtraction cannot wrap, because an empty line has
    // already been refused.
    auto arity = [&](size_t low, size_t high, const char* usage) {
        if(words.size() - 1 < low || words.size() - 1 > high) {
            error = std::string("usage: ") + usage;
            return false;
        }
        return true;
    };

    if(verb == "press" || verb == "release" || verb == "tap") {
        const char* usage = verb == "tap" ? "tap ok|back|start [MS]" :
                            verb == "press" ? "press ok|back|start" : "release ok|back|start";
        if(!arity(1, verb == "tap" ? 2 : 1, usage)) return std::nullopt;
        if(!parse_button(words[1], r.button)) {
            error = "unknown button '" + words[1] + "'; the buttons are ok, back and start";
            return std::nullopt;
        }
        r.kind = verb == "press" ? RequestKind::Press : verb == "release" ? RequestKind::Release : RequestKind::Tap;
        // The check above lets only `tap` have a second argument, so three words mean a hold time
        // was given. Otherwise hold_ms keeps its default.
        if(words.size() == 3) {
            long long ms;
            if(!parse_number(words[2], 1, 60000, ms)) {
                error = "hold time '" + words[2] + "' is not a number of milliseconds from 1 to 60000";
                return std::nullopt;
            }
            r.hold_ms = (uint32_t)ms;
        }
        return r;
    }
    if(verb == "switch") {
        if(!arity(1, 1, "switch tavo|status|off|apps|settings (or 0..4)")) return std::nullopt;
        if(!parse_position(words[1], r.position)) {
            error = "unknown switch position '" + words[1] +
                    "'; the positions are tavo, status, off, apps and settings (or 0 to 4)";
            return std::nullopt;
        }
        r.kind = RequestKind::Switch;
        return r;
    }
    if(verb == "turn") {
        if(!arity(1, 1, "turn STEPS (negative turns the other way)")) return std::nullopt;
        long long steps;
        // 0 is within the range but would turn nothing, so it is refused separately. `steps` is
        // read only after parse_number has succeeded and set it.
        if(!parse_number(words[1], -32768, 32767, steps) || steps == 0) {
            error = "step count '" + words[1] + "' is not a whole number from -32768 to 32767 other than 0";
            return std::nullopt;
        }
        r.kind = RequestKind::Turn;
        r.steps = (int32_t)steps;
        return r;
    }
    if(verb == "power-cut") {
        const char* usage = "power-cut after N writes (N from 1 to 1000000)";
        long long n;
        // The wording is fixed at four words, as in "power-cut after 3 writes". The singular is
        // accepted for "after 1 write", though format_request always writes the plural.
        if(words.size() != 4 || words[1] != "after" || (words[3] != "writes" && words[3] != "write")) {
            error = std::string("usage: ") + usage;
            return std::nullopt;
        }
        if(!parse_number(words[2], 1, 1000000, n)) {
            error = "write count '" + words[2] + "' is not a whole number from 1 to 1000000";
            return std::nullopt;
        }
        r.kind = RequestKind::PowerCut;
        r.writes = (uint32_t)n;
        return r;
    }
    if(verb == "ap") {
        // Drops the verb: for "ap add home" the parser gets "add home".
        std::optional<ApRequest> ap = parse_ap_request(std::vector<std::string>(words.begin() + 1, words.end()), error);
        if(!ap) return std::nullopt;
        r.kind = RequestKind::Ap;
        r.ap = *ap;
        return r;
    }
    if(verb == "phone") {
        std::optional<PhoneRequest> phone =
            parse_phone_request(std::vector<std::string>(words.begin() + 1, words.end()), error);
        if(!phone) return std::nullopt;
        r.kind = RequestKind::Phone;
        r.phone = *phone;
        return r;
    }
    struct Plain {
        const char* word;
        RequestKind kind;
    };
    static const Plain plain[] = {{"led", RequestKind::Led},
                                  {"watch", RequestKind::Watch},
                                  {"state", RequestKind::State},
                                  {"help", RequestKind::Help}};
    // These verbs take no arguments, so the word serves as its own usage text: "led now" is
    // refused with "usage: led".
    for(const Plain& p : plain) {
        if(verb == p.word) {
            if(!arity(0, 0, p.word)) return std::nullopt;
            r.kind = p.kind;
            return r;
        }
    }
    error = "unknown request '" + verb + "'; send 'help' for the list of requests";
    return std::nullopt;
}

// Gives a line that parse_request reads back as the same request, provided its values are in
// range. Defaults and numbers come out in full form: "tap ok" gains its hold time, and "switch 3"
// becomes "switch apps".
std::string format_request(const Request& r) {
    switch(r.kind) {
    case RequestKind::Press: return std::string("press ") + button_name(r.button);
    case RequestKind::Release: return std::string("release ") + button_name(r.button);
    case RequestKind::Tap: return std::string("tap ") + button_name(r.button) + " " + std::to_string(r.hold_ms);
    case RequestKind::Switch: return std::string("switch ") + switch_name(r.position);
    case RequestKind::Turn: return "turn " + std::to_string(r.steps);
    case RequestKind::Led: return "led";
    case RequestKind::Watch: return "watch";
    case RequestKind::State: return "state";
    case RequestKind::Help: return "help";
    case RequestKind::PowerCut: return "power-cut after " + std::to_string(r.writes) + " writes";
    case RequestKind::Ap: return format_ap_request(r.ap);
    case RequestKind::Phone: return format_phone_request(r.phone);
    }
    // Reached only if `kind` holds none of the listed values; the switch has no default, so a
    // compiler can warn when a new kind is left out.
    return "help";
}

// Gives each level twice: its upper byte as two hexadecimal digits and the full 16 bits in
// decimal. A red level of 32768 shows as 80 in the colour and as red=32768.
std::string format_led(const LedState& led) {
    char text[96];
    std::snprintf(text, sizeof(text), "led %s #%02x%02x%02x red=%u green=%u blue=%u", led.on ? "on" : "off",
                  led.red >> 8, led.green >> 8, led.blue >> 8, led.red, led.green, led.blue);
    return text;
}

// Accepts the exact form format_led writes. The levels come from the decimal fields; the
// hexadecimal digits must be there but are not compared with them.
std::optional<LedState> parse_led(const std::string& line) {
    char on[4] = {};
    unsigned r8, g8, b8, red, green, blue;
    int used = 0;
    // %n is not counted among the 7 conversions. It stores how much was read, and comparing that
    // with the length refuses text after the last number. %3s fits `on` with its terminating zero.
    if(std::sscanf(line.c_str(), "led %3s #%2x%2x%2x red=%u green=%u blue=%u%n", on, &r8, &g8, &b8, &red, &green,
                   &blue, &used) != 7 ||
       (size_t)used != line.size()) {
        return std::nullopt;
    }
    std::string state = on;
    // %3s takes any short word, so the state is checked here. The levels are checked before the
    // casts, which would otherwise turn 65536 into 0.
    if((state != "on" && state != "off") || red > 65535 || green > 65535 || blue > 65535) return std::nullopt;
    return LedState{state == "on", (uint16_t)red, (uint16_t)green, (uint16_t)blue};
}

// With ok and start held, position 3 and boot 2 the line is "state buttons=ok,start switch=apps
// boot=2". "none" keeps the field from being empty when nothing is held.
std::string format_state(const bool (&held)[3], int position, unsigned boot) {
    std::string buttons;
    for(int i = 0; i < 3; i++) {
        if(!held[i]) continue;
        if(!buttons.empty()) buttons += ",";
        buttons += kButtons[i];
    }
    if(buttons.empty()) buttons = "none";
    return "state buttons=" + buttons + " switch=" + switch_name(position) + " boot=" + std::to_string(boot);
}

// Plain text, not built from the tables or limits above, so a new verb, name or range has to be
// entered here as well.
std::vector<std::string> help_lines() {
    return {
        "press ok|back|start        hold a button down",
        "release ok|back|start      let it go",
        "tap ok|back|start [MS]     press, release after MS device milliseconds (default 100)",
        "switch tavo|status|off|apps|settings   move the selector switch (or 0..4)",
        "turn STEPS                 turn the encoder (negative: the other way)",
        "led                        the LED's state: on/off, #rrggbb, levels 0..65535",
        "watch                      the LED's state now and on every change",
        "state                      held buttons, switch position, power-ons so far",
        "power-cut after N writes   power fails at the Nth flash write from now, then comes back",
        "ap add SSID [--security MODE] [--passphrase-file FILE] [--rssi DBM] [--channel N] [--refuse N]",
        "                           an access point in the air (MODE: open, wpa, wpa2, wep, wpa-wpa2,",
        "                           wpa3, wpa3-transition, wpa2-enterprise; default wpa2, -55 dBm, ch 6)",
        "ap remove SSID             it goes away",
        "ap rssi SSID DBM           its signal changes (-100 to 0)",
        "ap passphrase SSID --passphrase-file FILE   its passphrase changes",
        "ap refuse SSID [N]         it refuses the next N joins (default 1)",
        "ap list                    the access points, one per line",
        "phone scan [MS]            the simulated phone (a BLE central) lists what advertises",
        "phone connect [--identity] [--timeout MS]   connects (its RPA, or its identity address),",
        "                           encrypts with its bond, exchanges the MTU, discovers",
        "phone pair [--legacy]      Just Works pairing and encryption; the bond is kept",
        "phone read SERVICE CHAR    a value (SERVICE, CHAR: nordic-uart uart-tx, 0x2A19, #HANDLE)",
        "phone write SERVICE CHAR VALUE... [--hex] [--no-response]   a write (text, or hexadecimal)",
        "phone subscribe SERVICE CHAR [--indicate]   notifications or indications on (unsubscribe: off)",
        "phone wait [MS]            the next notification or indication (default 5000)",
        "phone discover | status | encrypt | mtu N | disconnect | vanish | forget | help",
    };
}

// A line that parse_led does not accept comes back unchanged, so the client can pass every answer
// through here.
std::string render_led_for_terminal(const std::string& line) {
    std::optional<LedState> led = parse_led(line);
    if(!led) return line;
    char block[48];
    // The 24-bit colour escape takes 0 to 255 per channel, hence the upper bytes: red=65535
    // green=32768 blue=0 gives 255;128;0. The reset after the six blanks keeps the colour off the
    // text that follows.
    std::snprintf(block, sizeof(block), "\x1b[48;2;%u;%u;%um      \x1b[0m ", led->red >> 8, led->green >> 8,
                  led->blue >> 8);
    return block + line;
}

}  // namespace q73_sim
