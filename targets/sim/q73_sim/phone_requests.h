/* The simulated phone through the board control of q73-sim: the `phone ...` requests.
 *
 *     phone scan [MS]                    what advertises (listening MS device ms, default 1000)
 *     phone connect [--identity] [--timeout MS]   connect (with the phone's RPA, or its identity
 *                                        address), encrypt with the bond, MTU, discovery
 *     phone pair [--legacy]              Just Works pairing and encryption; keeps the bond
 *     phone encrypt                      encryption with the bond again
 *     phone mtu N                        an MTU exchange asking for N (23 to 517)
 *     phone discover                     services and characteristics, one line each
 *     phone read SERVICE CHAR            the value, hexadecimal and as text
 *     phone write SERVICE CHAR VALUE... [--hex] [--no-response]   VALUE is the rest of the
 *                                        line as text (or hexadecimal: --hex, or 0x...)
 *     phone subscribe SERVICE CHAR [--indicate]   notifications (or indications) on
 *     phone unsubscribe SERVICE CHAR     both off
 *     phone wait [MS]                    the next notification or indication (default 5000)
 *     phone disconnect | vanish | forget | status | help
 * SERVICE and CHAR are names as the phone knows them, with '-' for blanks ("nordic-uart",
 * "uart-rx", "battery", "battery-level"), UUIDs ("0x2A19") or handles ("#14").
 * Every request ends with a line "ok ..." or "error: ..."; scan and discover send their
 * lines before it. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q73_sim {

enum class PhoneAction {
    Scan,
    Connect,
    Pair,
    Encrypt,
    Mtu,
    Discover,
    Read,
    Write,
    Subscribe,
    Unsubscribe,
    Wait,
    Disconnect,
    Vanish,
    Forget,
    Status,
    Help,
};

struct PhoneRequest {
    PhoneAction action = PhoneAction::Help;
    std::string service, characteristic;
    std::vector<uint8_t> value;
    uint32_t ms = 0;          /* scan, wait, connect's --timeout */
    uint16_t mtu = 0;
    bool identity = false;    /* connect */
    bool legacy = false;      /* pair */
    bool no_response = false; /* write */
    bool indicate = false;    /* subscribe */
};

/* The usage text of every phone request, one line. */
extern const char* const kPhoneUsage;

/* Parses the words after "phone". On failure returns nothing and sets `error`. */
std::optional<PhoneRequest> parse_phone_request(const std::vector<std::string>& words, std::string& error);
/* The words again, as the device side parses them (the value in hexadecimal). */
std::string format_phone_request(const PhoneRequest& request);

}  // namespace q73_sim
