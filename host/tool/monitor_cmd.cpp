// `hostlink monitor`: every frame the device sends, one line each.
#include <cstdio>
#include <ostream>
#include <sstream>

#include "channels.h"
#include "command.h"

namespace hostlink::tool {
namespace {

// Declared ahead of its body because kMonitor stores its address, while the body needs kMonitor
// for usage errors.
int run_monitor(Invocation& inv);

const Subcommand kMonitor{
    "monitor", "[--open CHANNEL,...] [--count N]", "print every frame the device sends",
    "Synchronises, then prints every frame the device sends, meta frames included, until\n"
    "Ctrl+C: the time since synchronisation, the channel's name, the payload size and its\n"
    "first bytes. The device only sends on a channel once the host has opened it: --open\n"
    "announces channels (names such as Input or Cli, or numbers 0 to 10).\n\n"
    "Options:\n"
    "  --open CHANNEL,...   channels this side opens\n"
    "  --count N            end after N frames\n\n"
    "Example:\n"
    "  hostlink --socket S monitor --open Input,StatusLights\n",
    run_monitor};
const Registration kRegistration(kMonitor);

int run_monitor(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    // The loop below reads a count of 0 as no limit, hence "0" as the starting text; an explicit
    // --count 0 means the same.
    std::string open_text, count_text = "0";
    long count;
    if(!take_option(args, "--open", open_text)) return usage_error(inv, kMonitor, "--open needs channel names");
    if(!take_option(args, "--count", count_text) || !parse_number(count_text, 0, 1000000000, count)) {
        return usage_error(inv, kMonitor, "--count needs a number of frames (0 to 1000000000)");
    }
    if(!args.empty()) return usage_error(inv, kMonitor, "unexpected argument '" + args[0] + "'");
    std::vector<uint8_t> channels;
    std::stringstream names(open_text);
    for(std::string name; std::getline(names, name, ',');) {
        // Empty pieces are skipped, so "Input,,Cli" gives two names and an empty text opens no
        // channel.
        if(name.empty()) continue;
        uint8_t channel;
        if(!parse_channel(name, channel)) {
            // 0x7FF has bits 0 to 10 set, the same range as the channel numbers the message
            // offers.
            return usage_error(inv, kMonitor, "unknown channel '" + name + "' (names: " + channel_set_names(0x7FF) +
                                                  "; or 0 to 10)");
        }
        channels.push_back(channel);
    }

    std::unique_ptr<Link> link = inv.connect("monitor", channels, true);
    if(!link) return kExitFailed;
    const Millis start = link->clock().now();
    inv.err << "Synchronised; showing frames from the device. Ctrl+C ends.\n";
    long shown = 0;
    while(!inv.stop && (count == 0 || shown < count)) {
        // The short wait lets the loop notice inv.stop while the device is quiet. No frame means
        // either silence or a failed link, so the status decides between going on and ending.
        std::optional<Frame> frame = link->next_tapped(100);
        if(!frame) {
            if(link->status().failed()) return link_failed(inv, "monitor", *link);
            continue;
        }
        // Room for the widest value: 20 characters for a 64-bit number, 5 for the unit and its
        // spaces and one for the terminator make 26.
        char when[32];
        snprintf(when, sizeof(when), "%8lld ms  ", static_cast<long long>(link->clock().now() - start));
        inv.out << when << describe_frame(frame->channel, frame->data.data(), frame->data.size()) << "\n";
        // Flushed per line, so that a reader on a pipe sees each frame as it comes and not when a
        // buffer fills.
        inv.out.flush();
        shown++;
    }
    return kExitOk;
}

}  // namespace
}  // namespace hostlink::tool
