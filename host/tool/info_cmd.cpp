// `hostlink info`: the device's description of itself, the property report it sends once per
// boot on channel 9 (one property per frame, the last one flagged).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "command.h"
#include "sl_info/sl_info_frame.h"

namespace hostlink::tool {
namespace {

constexpr uint8_t kInfoChannel = IntercomChannelIdSlInfo;
constexpr Millis kDefaultTimeoutMs = 10000;

// Declared ahead because kInfo stores its address, while the body needs kInfo for its usage
// errors.
int run_info(Invocation& inv);

const Subcommand kInfo{
    "info", "[--json] [--timeout MS]", "print the properties the device reports about itself",
    "Opens the device-information channel and prints the properties the device sends there\n"
    "(firmware commit, branch and version, MAC addresses, the radio firmware's version, the\n"
    "chip's security settings), one per line as KEY VALUE, until the one the device marks as\n"
    "its last. The device sends them once per boot, when the host opens the channel; while\n"
    "hostlink serve holds the link, it keeps them for every later run.\n\n"
    "Options:\n"
    "  --json         one JSON object of key/value texts instead of the table\n"
    "  --timeout MS   longest wait for the last property once the channel is open\n"
    "                 (default 10000); what arrived before is printed all the same\n\n"
    "Example:\n"
    "  hostlink --socket build/sim-state/host-link.sock info\n",
    run_info};
const Registration kRegistration(kInfo);

using Properties = std::vector<std::pair<std::string, std::string>>;

// A text of the frame: up to its NUL, within its field.
std::string field_text(const char* field) {
    return std::string(field, strnlen(field, SL_INFO_TEXT_MAX + 1));
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for(unsigned char c : text) {
        if(c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if(c < 0x20) {
            // Holds the six characters of an escape and its NUL.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Prints in order of arrival and keeps a repeated key as a second entry. With no properties, JSON
// output is still a valid empty object and the table prints nothing.
void print_properties(std::ostream& out, const Properties& properties, bool json) {
    if(json) {
        out << "{";
        for(size_t i = 0; i < properties.size(); i++) {
            out << (i ? ",\n  " : "\n  ") << json_text(properties[i].first) << ": " << json_text(properties[i].second);
        }
        out << (properties.empty() ? "}\n" : "\n}\n");
        return;
    }
    size_t width = 0;
    for(const auto& property : properties) width = std::max(width, property.first.size());
    for(const auto& [key, value] : properties) {
        // Values line up two spaces after the longest key: with a width of 7, a key of 3
        // characters gets 7 - 3 + 2 = 6 spaces. The width is the maximum over the same list, so
        // the unsigned subtraction can't wrap.
        out << key << std::string(width - key.size() + 2, ' ') << value << "\n";
    }
}

int run_info(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    const bool json = take_flag(args, "--json");
    // Filled in beforehand, so that the default passes through the same parsing as a given value.
    std::string timeout_text = std::to_string(kDefaultTimeoutMs);
    long timeout;
    if(!take_option(args, "--timeout", timeout_text) || !parse_number(timeout_text, 0, 600000, timeout)) {
        return usage_error(inv, kInfo, "--timeout needs a time in milliseconds (0 to 600000)");
    }
    // The options were taken out of this copy of the arguments, so whatever is left is unknown.
    if(!args.empty()) return usage_error(inv, kInfo, "unexpected argument '" + args[0] + "'");

    std::unique_ptr<Link> link = inv.connect("info", {kInfoChannel});
    if(!link) return kExitFailed;
    if(!link->wait_device_channel(kInfoChannel, inv.global.channel_wait_ms)) {
        return channel_unavailable(inv, "info", *link, kInfoChannel, inv.global.channel_wait_ms, "sl_info");
    }

    Properties properties;
    bool complete = false;
    // The clock starts only here, after the channel has opened; that wait has its own limit,
    // channel_wait_ms.
    const Millis deadline = link->clock().now() + timeout;
    while(!complete && !inv.stop) {
        // What has arrived is taken even when the time is up.
        const Millis left = deadline - link->clock().now();
        // Waits in slices of at most 100 ms so that inv.stop is noticed soon: 250 ms left gives a
        // wait of 100. A deadline already passed gives 0, which still picks up a frame that is
        // waiting.
        std::optional<Frame> frame = link->receive(kInfoChannel, std::clamp<Millis>(left, 0, 100));
        if(!frame) {
            // Checked only when no frame came, so frames already received are used before a failed
            // link or the deadline ends the loop.
            if(link->status().failed() || left <= 0) break;
            continue;
        }
        // The copy below reads exactly this many bytes, so a frame of another size must not reach
        // it. Such a frame is reported and skipped, and the wait goes on to the same deadline.
        if(frame->data.size() != sizeof(SlInfoIntercomFrame)) {
            inv.err << "hostlink info: ignored a frame of " << frame->data.size() << " bytes on the SlInfo channel (a "
                    << "property is " << sizeof(SlInfoIntercomFrame) << "); is the firmware of this build?\n";
            continue;
        }
        SlInfoIntercomFrame property;
        // Copied into a local because the frame's bytes carry no promise of the struct's
        // alignment.
        memcpy(&property, frame->data.data(), sizeof property);
        properties.emplace_back(field_text(property.key), field_text(property.value));
        complete = property.is_last == 1;
    }

    // Printed before the outcome is judged, so a partial report still reaches the output; the exit
    // code and the error stream tell it from a full one.
    print_properties(inv.out, properties, json);
    inv.out.flush();
    // Tested before the link's status: a link that fails after the last property arrived doesn't
    // spoil a complete report.
    if(complete) return kExitOk;
    if(link->status().failed()) return link_failed(inv, "info", *link);
    inv.err << "hostlink info: " << properties.size() << " propert" << (properties.size() == 1 ? "y" : "ies")
            << " arrived, but not the last one";
    if(inv.stop) {
        inv.err << " before the run was interrupted\n";
    } else {
        inv.err << " within " << timeout << " ms. The device sends its report once its network processor has "
                << "started; see the device's log (lines tagged SlInfo and KeloHalInfo) for what held it up, or "
                << "try again with a longer --timeout\n";
    }
    return kExitFailed;
}

}  // namespace
}  // namespace hostlink::tool
