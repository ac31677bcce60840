/* Access points through the board control of q73-sim: the `ap ...` requests, the air file of
 * --air FILE, and the lines that carry the air to a boot of the device.
 *
 *     ap add SSID [--security MODE] [--passphrase-file FILE] [--rssi DBM] [--channel N]
 *                 [--refuse N]            add an access point, or replace the one of that SSID
 *     ap remove SSID                      it goes away (a station joined to it loses it)
 *     ap rssi SSID DBM                    its signal changes (-100 to 0)
 *     ap passphrase SSID --passphrase-file FILE   its passphrase changes
 *     ap refuse SSID [N]                  it refuses the next N joins (default 1)
 *     ap list                             one line per access point ("ap NAME wpa2 ch 6
 *                                         -55 dBm 02:a1:..."), then "ok"
 * MODE: open, wpa, wpa2 (the default), wep, wpa-wpa2, wpa3, wpa3-transition, wpa2-enterprise.
 * Passphrases come from files only (a command line is visible to every user of the machine):
 * the file's first line, 8 to 63 characters or 64 hexadecimal digits for the WPA modes, 5 or
 * 13 characters (10 or 26 hexadecimal digits) for WEP. The SSID is one word of 1 to 32 bytes.
 *
 * An air file holds `ap add ...` lines; blank lines and lines starting with '#' are skipped,
 * and a relative passphrase file is found beside the air file. */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim_air.h"

namespace q73_sim {

enum class ApAction { Add, Remove, Rssi, Passphrase, Refuse, List };

struct ApRequest {
    ApAction action = ApAction::List;
    sim_air::AccessPoint ap;      /* ssid always; the rest as the action uses it */
    std::string passphrase_file;  /* Add, Passphrase: "" none */
};

/* Parses the words after "ap". On failure returns nothing and sets `error`. */
std::optional<ApRequest> parse_ap_request(const std::vector<std::string>& words, std::string& error);
/* The words again (as a client sends them), with `passphrase_file` as given. */
std::string format_ap_request(const ApRequest& request);

/* Reads the passphrase of `request` from its file (relative paths from `folder`) into
 * request.ap.passphrase and checks it against the security mode. */
bool load_passphrase(ApRequest& request, const std::string& folder, std::string& error);

/* The access points of an air file, passphrases loaded. */
std::optional<std::vector<sim_air::AccessPoint>> load_air_file(const std::string& path, std::string& error);

/* Applies a loaded request to a list of access points (the supervisor's copy of the air);
 * false, with `error`, when it names an access point that is not there. */
bool apply_ap_request(std::vector<sim_air::AccessPoint>& air, const ApRequest& request, std::string& error);

/* Lines from the supervisor to a boot: the air as it is, passphrases included, in hexadecimal
 * (they never travel the control socket). */
std::string format_air_line(const sim_air::AccessPoint& ap);      /* "air-set ..." */
std::string format_air_remove_line(const std::string& ssid);       /* "air-remove ..." */
/* Applies an air line to the air of this process; false when `line` is no air line. */
bool apply_air_line(const std::string& line);

}  // namespace q73_sim
