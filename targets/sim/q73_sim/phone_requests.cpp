/*
 * Turns the words of a phone request into a PhoneRequest, and a PhoneRequest back into one line of
 * text. The first word picks the action, a loop then splits the other words into options and plain
 * words, and a switch on the action checks the plain words and fills in defaults. Formatting
 * spells those defaults out and writes a value as hexadecimal, so its line parses back to the same
 * request. Nothing is kept between calls, and a refusal is an empty result with the reason in
 * `error`.
 */
#include "phone_requests.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace q73_sim {

const char* const kPhoneUsage =
    "phone scan [MS] | connect [--identity] [--timeout MS] | pair [--legacy] | encrypt | mtu N | discover | "
    "read SERVICE CHAR | write SERVICE CHAR VALUE... [--hex] [--no-response] | subscribe SERVICE CHAR [--indicate] | "
    "unsubscribe SERVICE CHAR | wait [MS] | disconnect | vanish | forget | status | help "
    "(SERVICE and CHAR: names with '-' for blanks as nordic-uart uart-rx, UUIDs as 0x2A19, or #HANDLE)";

namespace {

// Accepts plain decimal from `low` to `high`, both included. `out` is written only on success, so
// a caller can store a default there first.
bool parse_ms(const std::string& text, uint32_t low, uint32_t high, uint32_t& out) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if(text.empty() || !std::isdigit((unsigned char)text[0])) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // errno reports overflow and `*end` reports trailing text, as in "10ms". The range is checked
    // in the wide type, before the cast: 4294967297 would otherwise become 1.
    if(errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = (uint32_t)v;
    return true;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
    std::string out = "0x";
    // Two digits and the terminating NUL.
    char two[3];
    for(uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        out += two;
    }
    return out;
}

// Appends to `out`, so the caller passes an empty vector. A bad digit in a later pair leaves the
// earlier bytes there; the content counts only when the result is true. "0x4b01" gives the bytes
// 0x4b and 0x01.
bool from_hex(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
    std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
    if(digits.empty() || digits.size() % 2 != 0) {
        error = "'" + text + "' is no hexadecimal value: give pairs of hexadecimal digits, as 0x4b01";
        return false;
    }
    for(size_t i = 0; i < digits.size(); i += 2) {
        // strtoul would stop quietly at a bad digit, so both are checked first. The even length
        // tested above keeps i + 1 in range.
        if(!std::isxdigit((unsigned char)digits[i]) || !std::isxdigit((unsigned char)digits[i + 1])) {
            error = "'" + text + "' is no hexadecimal value: give pairs of hexadecimal digits, as 0x4b01";
            return false;
        }
        out.push_back((uint8_t)std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    }
    return true;
}

}  // namespace

std::optional<PhoneRequest> parse_phone_request(const std::vector<std::string>& words, std::string& error) {
    if(words.empty()) {
        error = std::string("say what the phone should do: ") + kPhoneUsage;
        return std::nullopt;
    }
    struct Verb {
        const char* word;
        PhoneAction action;
        size_t names; /* SERVICE CHAR words it needs */
    };
    static const Verb verbs[] = {
        {"scan", PhoneAction::Scan, 0},         {"connect", PhoneAction::Connect, 0},
        {"pair", PhoneAction::Pair, 0},         {"encrypt", PhoneAction::Encrypt, 0},
        {"mtu", PhoneAction::Mtu, 0},           {"discover", PhoneAction::Discover, 0},
        {"read", PhoneAction::Read, 2},         {"write", PhoneAction::Write, 2},
        {"subscribe", PhoneAction::Subscribe, 2}, {"unsubscribe", PhoneAction::Unsubscribe, 2},
        {"wait", PhoneAction::Wait, 0},         {"disconnect", PhoneAction::Disconnect, 0},
        {"vanish", PhoneAction::Vanish, 0},     {"forget", PhoneAction::Forget, 0},
        {"status", PhoneAction::Status, 0},     {"help", PhoneAction::Help, 0},
    };
    const Verb* verb = nullptr;
    for(const Verb& v : verbs) {
        if(words[0] == v.word) verb = &v;
    }
    if(!verb) {
        error = "unknown phone request '" + words[0] + "'; " + kPhoneUsage;
        return std::nullopt;
    }
    PhoneRequest r;
    r.action = verb->action;
    std::vector<std::string> rest;
    bool hex_value = false;
    // An option counts only with its own action; with another one it falls to the refusal below.
    // Options may stand anywhere after the verb, so --hex between the words of a written value is
    // still the option and not text.
    for(size_t i = 1; i < words.size(); i++) {
        const std::string& w = words[i];
        if(w == "--identity" && r.action == PhoneAction::Connect) r.identity = true;
        else if(w == "--legacy" && r.action == PhoneAction::Pair) r.legacy = true;
        else if(w == "--no-response" && r.action == PhoneAction::Write) r.no_response = true;
        else if(w == "--hex" && r.action == PhoneAction::Write) hex_value = true;
        else if(w == "--indicate" && r.action == PhoneAction::Subscribe) r.indicate = true;
        else if(w == "--timeout" && r.action == PhoneAction::Connect) {
            // The bound on i is tested before the next word is read. The lower limit of 1 matters:
            // r.ms == 0 later means that no --timeout was given.
            if(i + 1 >= words.size() || !parse_ms(words[i + 1], 1, 600000, r.ms)) {
                error = "--timeout wants a number of milliseconds from 1 to 600000";
                return std::nullopt;
            }
            i++;
        } else if(w.rfind("--", 0) == 0 && !(r.action == PhoneAction::Write && rest.size() >= 2)) {
            // A write gets here only before it has both names. After them an unknown word such as
            // --verbatim is part of the value.
            error = "phone " + words[0] + " has no option " + w + "; " + kPhoneUsage;
            return std::nullopt;
        } else {
            rest.push_back(w);
        }
    }
    if(rest.size() < verb->names) {
        error = "phone " + words[0] + " needs SERVICE and CHAR; " + kPhoneUsage;
        return std::nullopt;
    }
    // Once the names are taken off, `rest` holds only the value, the number or surplus words,
    // which is what the cases below count.
    if(verb->names) {
        r.service = rest[0];
        r.characteristic = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    switch(r.action) {
    case PhoneAction::Write: {
        if(rest.empty()) {
            error = "phone write needs a VALUE after SERVICE and CHAR (text, or hexadecimal with --hex or 0x)";
            return std::nullopt;
        }
        std::string text;
        // Words are joined with one blank each, whatever separated them when they were typed.
        for(const std::string& w : rest) text += (text.empty() ? "" : " ") + w;
        // Without --hex, a 0x prefix means hexadecimal only if the value is a single word: "0x4b"
        // is one byte, while "0x4b 01" is sent as seven characters of text.
        if(hex_value || (rest.size() == 1 && text.rfind("0x", 0) == 0)) {
            std::string joined;
            // Each word may carry its own prefix: "4b 01" and "0x4b 0x01" both join to 4b01. Pairs
            // are formed after joining, so a word may hold an odd number of digits.
            for(const std::string& w : rest) joined += w.rfind("0x", 0) == 0 ? w.substr(2) : w;
            if(!from_hex("0x" + joined, r.value, error)) return std::nullopt;
        } else {
            r.value.assign(text.begin(), text.end());
        }
        return r;
    }
    case PhoneAction::Scan:
    case PhoneAction::Wait:
        // The default goes in first and survives when no number follows, as parse_ms then never
        // runs.
        r.ms = r.action == PhoneAction::Scan ? 1000 : 5000;
        if(rest.size() > 1 || (rest.size() == 1 && !parse_ms(rest[0], 1, 600000, r.ms))) {
            error = "phone " + words[0] + " takes one number of milliseconds from 1 to 600000";
            return std::nullopt;
        }
        return r;
    case PhoneAction::Mtu: {
        uint32_t mtu = 0;
        // parse_ms serves as a general range check here; the limit of 517 makes the cast to 16
        // bits lossless.
        if(rest.size() != 1 || !parse_ms(rest[0], 23, 517, mtu)) {
            error = "phone mtu wants the MTU to ask for, from 23 to 517";
            return std::nullopt;
        }
        r.mtu = (uint16_t)mtu;
        return r;
    }
    default:
        if(!rest.empty()) {
            error = "phone " + words[0] + " takes no '" + rest[0] + "'; " + kPhoneUsage;
            return std::nullopt;
        }
        if(r.action == PhoneAction::Connect && r.ms == 0) r.ms = 5000;
        return r;
    }
}

std::string format_phone_request(const PhoneRequest& r) {
    std::string out = "phone ";
    switch(r.action) {
    case PhoneAction::Scan: return out + "scan " + std::to_string(r.ms);
    case PhoneAction::Connect:
        return out + "connect" + (r.identity ? " --identity" : "") + " --timeout " + std::to_string(r.ms);
    case PhoneAction::Pair: return out + "pair" + (r.legacy ? " --legacy" : "");
    case PhoneAction::Encrypt: return out + "encrypt";
    case PhoneAction::Mtu: return out + "mtu " + std::to_string(r.mtu);
    case PhoneAction::Discover: return out + "discover";
    case PhoneAction::Read: return out + "read " + r.service + " " + r.characteristic;
    // Hexadecimal keeps blanks, a leading 0x and words that look like options from being read
    // differently when the line is parsed again.
    case PhoneAction::Write:
        return out + "write " + r.service + " " + r.characteristic + " " + hex_of(r.value) + " --hex" +
               (r.no_response ? " --no-response" : "");
    case PhoneAction::Subscribe:
        return out + "subscribe " + r.service + " " + r.characteristic + (r.indicate ? " --indicate" : "");
    case PhoneAction::Unsubscribe: return out + "unsubscribe " + r.service + " " + r.characteristic;
    case PhoneAction::Wait: return out + "wait " + std::to_string(r.ms);
    case PhoneAction::Disconnect: return out + "disconnect";
    case PhoneAction::Vanish: return out + "vanish";
    case PhoneAction::Forget: return out + "forget";
    case PhoneAction::Status: return out + "status";
    case PhoneAction::Help: return out + "help";
    }
    return out + "help";
}

}  // namespace q73_sim
