/*
 * Builds the fixed-size requests for the device, reads its responses into plain values and turns
 * both into words for the user. make_connect() checks everything the user typed before it fills a
 * request. parse_response() copies the raw bytes into the wire structure and then takes out only
 * the fields that belong to the response's type. Numbers it does not know are kept as they are,
 * and the naming functions give them a fallback text.
 */
#include "hostlink/wifi_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace hostlink::wifi {

namespace {

// The position is the WifiSecurityMode value: parse_security() casts the index to a mode and
// security_name() looks the mode up. A new entry must keep the enum's order, and the 7 in both
// functions must grow with it.
const char* const kSecurityNames[] = {"open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition"};

bool all_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

Request make_request(WifiRequestType type) {
    // Everything starts as 0, so a text shorter than its field is followed by zeros.
    Request r{};
    r[0] = static_cast<uint8_t>(type);
    return r;
}

bool make_connect(const std::string& ssid, const std::string& passphrase, WifiSecurityMode mode, Request& request,
                  std::string& error) {
    // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
    if(ssid.empty() || ssid.size() > WIFI_SSID_LENGTH_MAX) {
        error = "the SSID must have 1 to 32 bytes, '" + ssid + "' has " + std::to_string(ssid.size());
        return false;
    }
    if(mode == WifiSecurityModeOpen) {
        if(!passphrase.empty()) {
            error = "an open network takes no passphrase; leave it out or give --security";
            return false;
        }
    } else if(mode == WifiSecurityModeWep) {
        if(passphrase.empty() || passphrase.size() > WIFI_PASSPHRASE_FIELD_SIZE) {
            error = "a WEP key has 5 or 13 characters (10 or 26 hexadecimal digits)";
            return false;
        }
    } else {
        bool text = passphrase.size() >= 8 && passphrase.size() <= 63 &&
                    std::all_of(passphrase.begin(), passphrase.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
        // At 64 characters only a hexadecimal key passes: 64 times 'a' is accepted, 64 times 'z'
        // is not, and 65 fits neither form.
        bool key = passphrase.size() == 64 && all_hex(passphrase);
        if(!text && !key) {
            error = "a WPA passphrase has 8 to 63 printable characters, or is a key of 64 hexadecimal digits (this "
                    "one has " + std::to_string(passphrase.size()) + " characters)";
            return false;
        }
    }
    // Written only after all checks, so a refusal leaves the caller's request as it was.
    request = make_request(WifiRequestTypeConnect);
    WifiRequest* r = reinterpret_cast<WifiRequest*>(request.data());
    std::memcpy(r->connect.ssid, ssid.data(), ssid.size());
    std::memcpy(r->connect.passphrase, passphrase.data(), passphrase.size());
    r->connect.security_mode = static_cast<uint8_t>(mode);
    return true;
}

std::optional<Response> parse_response(const uint8_t* data, size_t size) {
    if(size != WIFI_RESPONSE_SIZE) return std::nullopt;
    WifiResponse raw;
    // A copy, because `data` need not be aligned for the structure.
    std::memcpy(&raw, data, sizeof(raw));
    Response r;
    r.type = raw.type;
    // The cast does not check the range; status_message() has a text for unknown numbers.
    r.status = static_cast<WifiStatus>(raw.status);
    switch(raw.type) {
    case WifiRequestTypeInit: std::copy(raw.hw_address, raw.hw_address + 6, r.mac.begin()); break;
    case WifiRequestTypeScan: {
        // The count comes from the device and is cut to what the array holds, so a count of 200
        // cannot lead the loop past the results.
        size_t count = std::min<size_t>(raw.scan.count, WIFI_SCAN_RESULTS_MAX);
        for(size_t i = 0; i < count; i++) {
            const WifiScanResult& e = raw.scan.results[i];
            ScanEntry entry;
            // An SSID of full length may come without a terminator, so the search for one stops at
            // the maximum.
            entry.ssid.assign(e.ssid, strnlen(e.ssid, WIFI_SSID_LENGTH_MAX));
            entry.security = static_cast<WifiSecurityMode>(e.security_mode);
            // A scan result carries the signal as a positive number: 48 means -48 dBm. The
            // BackendInfo value below is signed already and is taken unchanged.
            entry.rssi = -static_cast<int>(e.rssi);
            r.scan.push_back(entry);
        }
        break;
    }
    case WifiRequestTypeBackendInfo:
        r.state = static_cast<WifiBackendState>(raw.info.state);
        std::copy(raw.info.bssid, raw.info.bssid + 6, r.bssid.begin());
        r.rssi = raw.info.rssi;
        r.channel = raw.info.channel;
        break;
    // Other types have no fields to read here; the caller gets their type and status, with the
    // rest at its defaults.
    default: break;
    }
    return r;
}

bool parse_security(const std::string& name, WifiSecurityMode& mode) {
    std::string lower;
    // tolower() is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char.
    for(char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for(int i = 0; i < 7; i++) {
        if(lower == kSecurityNames[i]) {
            mode = static_cast<WifiSecurityMode>(i);
            return true;
        }
    }
    // `mode` is left untouched when no name matches.
    return false;
}

const char* security_name(uint8_t mode) {
    return mode < 7 ? kSecurityNames[mode] : "unsupported";
}

std::string security_names() {
    std::string out;
    for(const char* n : kSecurityNames) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

const char* state_name(WifiBackendState state) {
    switch(state) {
    case WifiBackendStateDisconnected: return "Disconnected";
    case WifiBackendStateConnected: return "Connected";
    case WifiBackendStateReconnecting: return "Reconnecting";
    }
    // Reached by a number outside the enum, which parse_response() lets through.
    return "Unknown";
}

std::string status_message(WifiStatus status) {
    switch(status) {
    case WifiStatusOk: return "ok";
    case WifiStatusError: return "the radio reported an error; the device's log says which call failed";
    case WifiStatusTimeout: return "the radio timed out; try again";
    case WifiStatusAlreadyConnected: return "already connected; disconnect first";
    case WifiStatusAlreadyDisconnected: return "already disconnected";
    case WifiStatusScanNotPossible: return "a scan is not possible now (the radio is busy); try again in a moment";
    case WifiStatusAccessPointNotFound:
        return "access point not found: no network of that name in range; check the SSID with 'hostlink wifi scan'";
    case WifiStatusAuthenticationFailed:
        return "authentication failed: the passphrase or the security mode does not match the network; check both";
    case WifiStatusConfigurationFailed: return "the radio refused its configuration; restart the device";
    // The end marker is no status a device reports, so it shares the text for unknown numbers.
    case WifiStatusMax: break;
    }
    return "unknown status " + std::to_string(static_cast<int>(status)) + " (a newer device?)";
}

std::string format_mac(const std::array<uint8_t, 6>& mac) {
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string format_scan(const std::vector<ScanEntry>& entries) {
    // Starts at the length of the heading "SSID", so the columns line up even when the names are
    // shorter or the list is empty. The fixed 15 below is the length of "wpa3-transition", the
    // longest security name.
    size_t width = 4;
    for(const ScanEntry& e : entries) width = std::max(width, e.ssid.size());
    // Both sizes are unsigned, so without the comparison a text longer than `n` would ask for a
    // huge number of spaces.
    auto pad = [](std::string s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); };
    std::string out = pad("SSID", width) + "  " + pad("SECURITY", 15) + "  SIGNAL\n";
    for(const ScanEntry& e : entries) {
        out += pad(e.ssid, width) + "  " + pad(security_name(e.security), 15) + "  " + std::to_string(e.rssi) + " dBm\n";
    }
    return out;
}

std::string format_info(const Response& info) {
    std::string out = state_name(info.state);
    // The access point, channel and signal are shown for a connected state only. A status other
    // than ok does not hide them but is added as a note: the connection stands, its details may
    // not.
    if(info.state == WifiBackendStateConnected) {
        out += " to " + format_mac(info.bssid) + " on channel " + std::to_string(info.channel) + ", " +
               std::to_string(info.rssi) + " dBm";
        if(info.status != WifiStatusOk) out += " (link details: " + status_message(info.status) + ")";
    }
    return out;
}

}  // namespace hostlink::wifi
