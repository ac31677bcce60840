// The Wi-Fi control channel (1) as the host speaks it: requests built from what a user typed,
// responses read back into plain values, and the words and messages the tool shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intercom/intercom_frame.h"
#include "wifi/wifi_protocol.h"

namespace hostlink::wifi {

constexpr uint8_t kControlChannel = IntercomChannelIdWifiControl;

using Request = std::array<uint8_t, WIFI_REQUEST_SIZE>;

Request make_request(WifiRequestType type);
// A Connect request. False, with `error` saying what to change, when the SSID is not 1 to 32
// bytes or the passphrase does not suit the mode (8 to 63 characters or 64 hexadecimal digits
// for the WPA modes; none for Open). The caller wipes `request` once sent.
bool make_connect(const std::string& ssid, const std::string& passphrase, WifiSecurityMode mode, Request& request,
                  std::string& error);

struct ScanEntry {
    std::string ssid;
    WifiSecurityMode security = WifiSecurityModeOpen;
    int rssi = 0;  // dBm (negative)
};

struct Response {
    uint8_t type = 0;
    WifiStatus status = WifiStatusOk;
    std::array<uint8_t, 6> mac{};  // Init
    std::vector<ScanEntry> scan;   // Scan
    WifiBackendState state = WifiBackendStateDisconnected;  // BackendInfo
    std::array<uint8_t, 6> bssid{};
    int32_t rssi = 0;
    uint16_t channel = 0;
};

// Nothing when `size` is not a response's.
std::optional<Response> parse_response(const uint8_t* data, size_t size);

// "open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition" (case-insensitive).
bool parse_security(const std::string& name, WifiSecurityMode& mode);
const char* security_name(uint8_t mode);
std::string security_names();
const char* state_name(WifiBackendState state);
// What a status means for the user and what to do about it.
std::string status_message(WifiStatus status);
std::string format_mac(const std::array<uint8_t, 6>& mac);

// The scan as a table: SSID, security, signal.
std::string format_scan(const std::vector<ScanEntry>& entries);
// "Connected to 02:a1:.. on channel 6, -48 dBm" / "Reconnecting" / "Disconnected".
std::string format_info(const Response& info);

}  // namespace hostlink::wifi
