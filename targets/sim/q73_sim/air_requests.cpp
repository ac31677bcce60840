/*
 * Turns text into changes of a list of simulated access points, and back. A request starts as
 * words: parse_ap_request checks them, load_passphrase then reads the file they name, and
 * apply_ap_request changes a list that the caller owns; the order matters because applying copies
 * the passphrase as it stands. load_air_file runs these three steps for the lines of a file. A
 * second, fixed line format with hexadecimal fields carries a finished access point:
 * format_air_line writes it, and apply_air_line reads it into the shared state of sim_air.
 * Failures are reported through return values, with a message in error where a function has that
 * parameter.
 */
#include "air_requests.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace q73_sim {

namespace {

// Takes a decimal number only if the whole text is used and the value lies from low to high; "12x"
// and "" fail. On failure out keeps its old value.
bool parse_int(const std::string& text, long low, long high, long& out) {
    if(text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if(errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

// True for an empty string, so callers check the length themselves. The cast is needed because
// isxdigit is undefined for negative char values.
bool all_hex(const std::string& s) {
    for(char c : s) {
        if(!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool all_printable(const std::string& s) {
    for(char c : s) {
        if(c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

std::string to_hex(const std::string& bytes) {
    std::string out;
    char two[3];
    // Unsigned, because a negative char would be widened and print as more than two digits.
    for(unsigned char c : bytes) {
        std::snprintf(two, sizeof(two), "%02x", c);
        out += two;
    }
    return out;
}

// The inverse of to_hex: "4142" gives "AB". A lone "-" stands for an empty value, which would
// otherwise vanish between the spaces of a line. The digits are checked before the conversion, so
// stoi can't throw here.
std::optional<std::string> from_hex(const std::string& hex) {
    if(hex == "-") return std::string();
    if(hex.size() % 2 != 0 || !all_hex(hex)) return std::nullopt;
    std::string out;
    for(size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Splits at any run of white space and knows no quoting, so an SSID with a space can't be written
// in an air file.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while(in >> w) words.push_back(w);
    return words;
}

bool is_wpa(sim_air::Security s) {
    return s == sim_air::Security::Wpa || s == sim_air::Security::Wpa2 || s == sim_air::Security::WpaWpa2Mixed ||
           s == sim_air::Security::Wpa3 || s == sim_air::Security::Wpa3Transition;
}

}  // namespace

// Takes the words after "ap" and returns a checked request, or nothing with the reason in error.
// It only notes the name of the passphrase file and does not open it.
std::optional<ApRequest> parse_ap_request(const std::vector<std::string>& words, std::string& error) {
    static const char* const kUsage =
        "ap add SSID [--security MODE] [--passphrase-file FILE] [--rssi DBM] [--channel N] [--refuse N], "
        "ap remove SSID, ap rssi SSID DBM, ap passphrase SSID --passphrase-file FILE, ap refuse SSID [N], ap list";
    if(words.empty()) {
        error = std::string("say what to do with the access points: ") + kUsage;
        return std::nullopt;
    }
    ApRequest r;
    const std::string& verb = words[0];
    if(verb == "list") {
        if(words.size() != 1) {
            error = "usage: ap list";
            return std::nullopt;
        }
        r.action = ApAction::List;
        return r;
    }
    static const struct {
        const char* word;
        ApAction action;
    } verbs[] = {{"add", ApAction::Add},
                 {"remove", ApAction::Remove},
                 {"rssi", ApAction::Rssi},
                 {"passphrase", ApAction::Passphrase},
                 {"refuse", ApAction::Refuse}};
    bool known = false;
    for(const auto& v : verbs) {
        if(verb == v.word) {
            r.action = v.action;
            known = true;
        }
    }
    if(!known) {
        error = "unknown access-point request 'ap " + verb + "'; the requests are " + kUsage;
        return std::nullopt;
    }
    // A word that starts with "--" here means the SSID was forgotten, as in "ap add --rssi -50";
    // an SSID can't begin that way.
    if(words.size() < 2 || words[1].rfind("--", 0) == 0) {
        error = "ap " + verb + " needs the access point's SSID (one word of 1 to 32 bytes)";
        return std::nullopt;
    }
    r.ap.ssid = words[1];
    if(r.ap.ssid.size() > 32) {
        error = "SSID '" + r.ap.ssid + "' has " + std::to_string(r.ap.ssid.size()) + " bytes; an SSID has at most 32";
        return std::nullopt;
    }
    size_t i = 2;
    long n;
    if(r.action == ApAction::Rssi) {
        if(words.size() != 3 || !parse_int(words[2], -100, 0, n)) {
            error = "usage: ap rssi SSID DBM, with DBM from -100 to 0";
            return std::nullopt;
        }
        r.ap.rssi = static_cast<int8_t>(n);
        return r;
    }
    if(r.action == ApAction::Refuse) {
        // Without N one join is refused. An explicit 0 is allowed and ends an earlier refusal.
        r.ap.refuse_joins = 1;
        if(words.size() > 3 || (words.size() == 3 && !parse_int(words[2], 0, 1000, n))) {
            error = "usage: ap refuse SSID [N], with N joins to refuse from 0 to 1000 (default 1)";
            return std::nullopt;
        }
        if(words.size() == 3) r.ap.refuse_joins = static_cast<uint32_t>(n);
        return r;
    }
    if(r.action == ApAction::Remove) {
        if(words.size() != 2) {
            error = "usage: ap remove SSID";
            return std::nullopt;
        }
        return r;
    }
    // Only add and passphrase get here, as the other requests have returned. Options come in pairs
    // with their values, and a repeated option overwrites the earlier one.
    for(; i < words.size(); i++) {
        const std::string& option = words[i];
        bool add_only = option != "--passphrase-file";
        if(r.action == ApAction::Passphrase && add_only) {
            error = "usage: ap passphrase SSID --passphrase-file FILE";
            return std::nullopt;
        }
        // Tested before the check for a value, so this message also appears when the option is the
        // last word.
        if(option == "--passphrase") {
            error = "give the passphrase in a file with --passphrase-file FILE: a command line is visible to every "
                    "user of the machine";
            return std::nullopt;
        }
        if(i + 1 >= words.size()) {
            error = option + " needs a value; " + kUsage;
            return std::nullopt;
        }
        // Steps over the value as well. It is taken as it is, so in "--rssi --channel" the second
        // word is read as the strength and refused.
        const std::string& value = words[++i];
        if(option == "--security") {
            if(!sim_air::parse_security(value, r.ap.security)) {
                error = "unknown security mode '" + value +
                        "'; the modes are open, wpa, wpa2, wep, wpa-wpa2, wpa3, wpa3-transition and wpa2-enterprise";
                return std::nullopt;
            }
        } else if(option == "--passphrase-file") {
            r.passphrase_file = value;
        } else if(option == "--rssi") {
            if(!parse_int(value, -100, 0, n)) {
                error = "--rssi '" + value + "' is not a signal strength in dBm from -100 to 0";
                return std::nullopt;
            }
            r.ap.rssi = static_cast<int8_t>(n);
        } else if(option == "--channel") {
            if(!parse_int(value, 1, 14, n)) {
                error = "--channel '" + value + "' is not a 2.4 GHz channel from 1 to 14";
                return std::nullopt;
            }
            r.ap.channel = static_cast<uint8_t>(n);
        } else if(option == "--refuse") {
            if(!parse_int(value, 0, 1000, n)) {
                error = "--refuse '" + value + "' is not a number of joins from 0 to 1000";
                return std::nullopt;
            }
            r.ap.refuse_joins = static_cast<uint32_t>(n);
        } else {
            error = "unknown option '" + option + "' of ap " + verb + "; " + kUsage;
            return std::nullopt;
        }
    }
    // A passphrase request carries no mode of its own, so it needs the file whatever the default
    // mode is. For add the mode decides: open and enterprise take none, the others, WEP included,
    // need one.
    bool needs_passphrase = r.action == ApAction::Passphrase ||
                            (r.ap.security != sim_air::Security::Open &&
                             r.ap.security != sim_air::Security::Wpa2Enterprise);
    if(needs_passphrase && r.passphrase_file.empty()) {
        error = "an access point of mode " + std::string(sim_air::security_name(r.ap.security)) +
                " needs --passphrase-file FILE (the passphrase on the file's first line)";
        return std::nullopt;
    }
    if(!needs_passphrase && !r.passphrase_file.empty()) {
        error = std::string("an access point of mode ") + sim_air::security_name(r.ap.security) +
                " takes no passphrase; leave --passphrase-file out";
        return std::nullopt;
    }
    return r;
}

// Writes a request in the form that parse_ap_request reads, without the leading "ap" being split
// off. It names the passphrase file and does not show the passphrase.
std::string format_ap_request(const ApRequest& r) {
    switch(r.action) {
    case ApAction::List: return "ap list";
    case ApAction::Remove: return "ap remove " + r.ap.ssid;
    case ApAction::Rssi: return "ap rssi " + r.ap.ssid + " " + std::to_string(r.ap.rssi);
    case ApAction::Refuse: return "ap refuse " + r.ap.ssid + " " + std::to_string(r.ap.refuse_joins);
    case ApAction::Passphrase: return "ap passphrase " + r.ap.ssid + " --passphrase-file " + r.passphrase_file;
    // Leaves the switch for the longer line below, which spells out the mode, strength and channel
    // even if they were defaults.
    case ApAction::Add: break;
    }
    std::string line = "ap add " + r.ap.ssid + " --security " + sim_air::security_name(r.ap.security);
    if(!r.passphrase_file.empty()) line += " --passphrase-file " + r.passphrase_file;
    line += " --rssi " + std::to_string(r.ap.rssi) + " --channel " + std::to_string(r.ap.channel);
    if(r.ap.refuse_joins) line += " --refuse " + std::to_string(r.ap.refuse_joins);
    return line;
}

// Reads the first line of the named file into the request, or does nothing if no file is named. On
// failure r.ap.passphrase stays as it was.
bool load_passphrase(ApRequest& r, const std::string& folder, std::string& error) {
    if(r.passphrase_file.empty()) return true;
    std::filesystem::path path(r.passphrase_file);
    // A relative name counts from the given folder, so an air file can name files beside it. With
    // an empty folder it counts from the working directory.
    if(path.is_relative() && !folder.empty()) path = std::filesystem::path(folder) / path;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // An empty file fails here; a file with an empty first line gets through and fails the length
    // check below.
    if(!in || !std::getline(in, text)) {
        error = "cannot read the passphrase file " + path.string() + "; check its path and that you may read it";
        return false;
    }
    // The file is read in binary mode, so a line ending in CR LF leaves the CR, which would count
    // as part of the passphrase.
    if(!text.empty() && text.back() == '\r') text.pop_back();
    std::string mode = sim_air::security_name(r.ap.security);
    bool ok = true;
    if(r.ap.security == sim_air::Security::Wep) {
        ok = ((text.size() == 5 || text.size() == 13) && all_printable(text)) ||
             ((text.size() == 10 || text.size() == 26) && all_hex(text));
        if(!ok) error = "the WEP key in " + path.string() + " must be 5 or 13 characters, or 10 or 26 hexadecimal digits";
    } else if(is_wpa(r.ap.security) || r.action == ApAction::Passphrase) {
        // A passphrase request is checked by this rule too, because the mode of the access point
        // it is meant for is not in the request. 64 digits are a ready key; 8 to 63 characters are
        // a passphrase.
        ok = (text.size() >= 8 && text.size() <= 63 && all_printable(text)) || (text.size() == 64 && all_hex(text));
        if(!ok) {
            error = "the passphrase in " + path.string() + " must be 8 to 63 printable characters (or 64 hexadecimal "
                    "digits) on the file's first line";
        }
    }
    if(ok) r.ap.passphrase = text;
    std::fill(text.begin(), text.end(), '\0');
    return ok;
}

// Gives the complete list or nothing: the first bad line ends the reading, and its number goes in
// front of the message. A file with only comments and blank lines gives an empty list, which is
// not an error.
std::optional<std::vector<sim_air::AccessPoint>> load_air_file(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if(!in) {
        error = "cannot read the air file " + path + "; check its path";
        return std::nullopt;
    }
    std::string folder = std::filesystem::path(path).parent_path().string();
    std::vector<sim_air::AccessPoint> air;
    std::string line;
    for(int number = 1; std::getline(in, line); number++) {
        std::vector<std::string> words = words_of(line);
        if(words.empty() || words[0][0] == '#') continue;
        std::string where = path + " line " + std::to_string(number) + ": ";
        if(words[0] != "ap" || words.size() < 2 || words[1] != "add") {
            error = where + "an air file holds 'ap add SSID ...' lines only";
            return std::nullopt;
        }
        std::optional<ApRequest> r = parse_ap_request(std::vector<std::string>(words.begin() + 1, words.end()), error);
        // The order matters: applying copies the request into the list, so its passphrase must be
        // loaded by then. A later line with the same SSID replaces the earlier access point.
        if(!r || !load_passphrase(*r, folder, error) || !apply_ap_request(air, *r, error)) {
            error = where + error;
            return std::nullopt;
        }
    }
    return air;
}

// Changes the list by SSID. Add replaces an access point of that name whole, so options left out
// fall back to their defaults; the other changes touch one field and fail if the name is not
// there.
bool apply_ap_request(std::vector<sim_air::AccessPoint>& air, const ApRequest& r, std::string& error) {
    sim_air::AccessPoint* found = nullptr;
    for(sim_air::AccessPoint& ap : air) {
        if(ap.ssid == r.ap.ssid) found = &ap;
    }
    if(r.action == ApAction::List) return true;
    if(r.action == ApAction::Add) {
        if(found) {
            *found = r.ap;
        } else {
            air.push_back(r.ap);
            // push_back may move the elements, so the pointer is taken again after it.
            found = &air.back();
        }
        // An address of zeros means that none was given, and one is derived from the SSID.
        if(found->bssid == sim_air::Bssid{}) found->bssid = sim_air::bssid_of(found->ssid);
        return true;
    }
    if(!found) {
        error = "no access point '" + r.ap.ssid + "' in the air; 'ap list' shows them";
        return false;
    }
    switch(r.action) {
    case ApAction::Remove:
        // The elements lie in one block, so the pointer's distance from the start is the index.
        // After the erase found must not be used.
        air.erase(air.begin() + (found - air.data()));
        break;
    case ApAction::Rssi: found->rssi = r.ap.rssi; break;
    // Sets only the passphrase; the mode stays. load_passphrase must have run on the request, or
    // this stores whatever the request held before.
    case ApAction::Passphrase: found->passphrase = r.ap.passphrase; break;
    case ApAction::Refuse: found->refuse_joins = r.ap.refuse_joins; break;
    default: break;
    }
    return true;
}

// Writes eight words separated by spaces, for example "air-set 6162 open 6 -50 020000000001 0 -"
// for the SSID "ab". The SSID and passphrase are in hexadecimal so that spaces in them can't split
// a word. Unlike format_ap_request, it carries the passphrase itself.
std::string format_air_line(const sim_air::AccessPoint& ap) {
    char bssid[13];
    std::snprintf(bssid, sizeof(bssid), "%02x%02x%02x%02x%02x%02x", ap.bssid[0], ap.bssid[1], ap.bssid[2], ap.bssid[3],
                  ap.bssid[4], ap.bssid[5]);
    return "air-set " + to_hex(ap.ssid) + " " + sim_air::security_name(ap.security) + " " +
           std::to_string(ap.channel) + " " + std::to_string(ap.rssi) + " " + bssid + " " +
           std::to_string(ap.refuse_joins) + " " + (ap.passphrase.empty() ? "-" : to_hex(ap.passphrase));
}

std::string format_air_remove_line(const std::string& ssid) {
    return "air-remove " + to_hex(ssid);
}

// Reads the lines of the two functions above and changes sim_air. The fields are all checked
// first, so a line that returns false has changed nothing.
bool apply_air_line(const std::string& line) {
    std::vector<std::string> w = words_of(line);
    if(w.size() == 2 && w[0] == "air-remove") {
        std::optional<std::string> ssid = from_hex(w[1]);
        if(ssid) sim_air::remove(*ssid);
        // True means that the line was well formed, not that such an access point existed.
        return ssid.has_value();
    }
    if(w.size() != 8 || w[0] != "air-set") return false;
    sim_air::AccessPoint ap;
    std::optional<std::string> ssid = from_hex(w[1]);
    std::optional<std::string> bssid = from_hex(w[5]);
    std::optional<std::string> passphrase = from_hex(w[7]);
    long channel, rssi, refuse;
    // The size of bssid is checked here because the copy below writes that many bytes into a fixed
    // array. The number ranges are the same as in parse_ap_request.
    if(!ssid || !bssid || bssid->size() != 6 || !passphrase || !sim_air::parse_security(w[2], ap.security) ||
       !parse_int(w[3], 1, 14, channel) || !parse_int(w[4], -100, 0, rssi) || !parse_int(w[6], 0, 1000, refuse)) {
        return false;
    }
    ap.ssid = *ssid;
    ap.channel = static_cast<uint8_t>(channel);
    ap.rssi = static_cast<int8_t>(rssi);
    ap.refuse_joins = static_cast<uint32_t>(refuse);
    std::copy(bssid->begin(), bssid->end(), ap.bssid.begin());
    ap.passphrase = *passphrase;
    sim_air::add(ap);
    return true;
}

}  // namespace q73_sim
