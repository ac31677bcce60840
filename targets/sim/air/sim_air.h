/* The air around the device's Wi-Fi station: access points with an SSID, a BSSID, a channel,
 * a security mode, a passphrase and a signal strength, and the frames between the station
 * and the access point it has joined.
 *
 * The access points belong to the world, not to the device: they stay as they are when the
 * device resets. People and tests add, remove and change them (the board control of q73-sim,
 * `ap ...`); the network processor's model (platform/si91x/wifi) scans them, joins one, and
 * learns of changes through the change listener.
 *
 * Frame path. A station frame (sent with sl_wifi_send_raw_data_frame) travels to the joined
 * access point's wired side, a FrameSink set by whoever plays the network behind the access
 * point (a test, or a TAP device in q73-sim). Frames from the wired side travel to the
 * station while it is joined to that access point; the station's model takes them with
 * take_station_frame() once the change listener has told it.
 *
 * Threads. Every call may come from any thread; the state is guarded by one lock, and
 * listeners and sinks run in the caller's context after the lock is released, so they may
 * call back. Passphrases stay in memory only: list() and describe() never show them. */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim_air {

enum class Security {
    Open,
    Wpa,
    Wpa2,
    Wep,
    WpaWpa2Mixed,
    Wpa3,
    Wpa3Transition,
    Wpa2Enterprise, /* the station cannot join it; scans show it */
};

using Bssid = std::array<uint8_t, 6>;

struct AccessPoint {
    std::string ssid;       /* 1 to 32 bytes, the access point's name in every request */
    Bssid bssid{};          /* all zero: derived from the SSID when added */
    uint8_t channel = 6;    /* 1 to 14 */
    Security security = Security::Wpa2;
    std::string passphrase; /* WPA family: 8 to 63 characters; WEP: the key; Open: empty */
    int8_t rssi = -55;      /* dBm */
    uint32_t refuse_joins = 0; /* joins refused before one is accepted */
};

/* ---- The world --------------------------------------------------------------------------- */

/* The BSSID an access point added without one gets: a locally administered address derived
 * from the SSID, so a name always has the same BSSID. */
Bssid bssid_of(const std::string& ssid);

/* Adds an access point, or replaces the one with the same SSID. */
void add(AccessPoint ap);
/* False when there is none of that SSID. */
bool remove(const std::string& ssid);
bool set_rssi(const std::string& ssid, int8_t rssi);
bool set_passphrase(const std::string& ssid, const std::string& passphrase);
/* The next `count` joins are refused. */
bool refuse_joins(const std::string& ssid, uint32_t count);
std::vector<AccessPoint> list(); /* passphrases blanked */
/* Removes every access point and the wired side (between tests). */
void clear();

/* "NAME wpa2 ch 6 -55 dBm 02:..." as `ap list` shows it. */
std::string describe(const AccessPoint& ap);
const char* security_name(Security security);
bool parse_security(const std::string& name, Security& security);

/* Called after every change of the world or of the frames waiting for the station, in the
 * changing thread. One listener (the network processor's model); nullptr removes it. */
void set_listener(std::function<void()> listener);

/* ---- The station's side (the network processor model) ------------------------------------- */

/* What a scan sees now, strongest first. */
std::vector<AccessPoint> scan();
std::optional<AccessPoint> find(const std::string& ssid);

enum class JoinResult {
    Joined,
    NotFound,         /* no access point of that SSID */
    Refused,          /* it refused this join (refuse_joins) */
    SecurityMismatch, /* the station asked for another security mode, or an enterprise one */
    WrongKey,         /* the passphrase or key does not match */
};
/* Tries to join `ssid` with `security` and `key` (a passphrase, or 64 hexadecimal digits of
 * the pre-shared key). On success the station is associated with it. */
JoinResult join(const std::string& ssid, Security security, const std::string& key, AccessPoint* joined = nullptr);
/* The station leaves its access point (nothing when not associated). */
void leave();
/* The SSID the station is associated with, if the access point still exists. */
std::optional<AccessPoint> associated();

/* The WPA pre-shared key of a passphrase (PBKDF2-HMAC-SHA1, 4096 rounds, 32 bytes). */
std::array<uint8_t, 32> wpa_psk(const std::string& passphrase, const std::string& ssid);

/* ---- Frames ------------------------------------------------------------------------------ */

using FrameSink = std::function<void(const std::string& ssid, const uint8_t* frame, size_t size)>;
/* Where station frames arrive: the network behind the access points (nullptr: dropped). */
void set_wired_side(FrameSink sink);
/* From the station: carried to the wired side of its access point; false when not
 * associated (the frame is dropped). */
bool station_send(const uint8_t* frame, size_t size);
/* From the wired side of `ssid`: carried to the station if it is joined there; false when
 * it is not (the frame is dropped). Wakes the listener. */
bool wired_send(const std::string& ssid, const uint8_t* frame, size_t size);
/* The next frame for the station, if any. */
std::optional<std::vector<uint8_t>> take_station_frame();

}  // namespace sim_air
