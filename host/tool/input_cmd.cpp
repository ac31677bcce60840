// `hostlink input`: the device's buttons, selector switch and encoder (channel 0).
#include <ostream>

#include "channels.h"
#include "command.h"

namespace hostlink::tool {
namespace {


// Declared ahead of its body because kInput stores this function, while the body in turn hands
// kInput to usage_error.
int run_input(Invocation& inv);

const Subcommand kInput{
    "input", "[--count N]", "print input events as they arrive",
    "Opens the input channel and prints each event the device reports, one line each:\n"
    "  button Ok|Back|Start Press|Release\n"
    "  switch Tavo|Status|Off|Apps|Settings\n"
    "  encoder +N|-N\n"
    "At start the device reports the buttons held and the switch position. Ends with Ctrl+C.\n\n"
    "Options:\n"
    "  --count N   end after N events\n\n"
    "Example:\n"
    "  hostlink --socket S input\n",
    run_input};
const Registration kRegistration(kInput);

int run_input(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    // The default passes through the same parse as a typed value. 0 means no limit, so an explicit
    // --count 0 also listens until Ctrl+C.
    std::string count_text = "0";
    long count;
    if(!take_option(args, "--count", count_text) || !parse_number(count_text, 0, 1000000000, count)) {
        return usage_error(inv, kInput, "--count needs a number of events (0 to 1000000000)");
    }
    if(!args.empty()) return usage_error(inv, kInput, "unexpected argument '" + args[0] + "'");

    std::unique_ptr<Link> link = inv.connect("input", {kInputChannel});
    if(!link) return kExitFailed;
    if(!link->wait_device_channel(kInputChannel, inv.global.channel_wait_ms)) {
        return channel_unavailable(inv, "input", *link, kInputChannel, inv.global.channel_wait_ms, "input");
    }
    inv.err << "Listening for input events; Ctrl+C ends.\n";
    inv.err.flush();
    long shown = 0;
    while(!inv.stop && (count == 0 || shown < count)) {
        // The 100 ms limit brings control back to the inv.stop test, so Ctrl+C is noticed even
        // while no button is touched.
        std::optional<Frame> frame = link->receive(kInputChannel, 100);
        if(!frame) {
            // No frame is normal in a quiet interval; the link's status tells that apart from a
            // lost link, which ends the run.
            if(link->status().failed()) return link_failed(inv, "input", *link);
            continue;
        }
        inv.out << describe_input_event(frame->data.data(), frame->data.size()) << "\n";
        // Flushed per event, so a program reading through a pipe sees each line at once.
        inv.out.flush();
        // With --count 2 this goes from 0 to 2, and the loop test then fails.
        shown++;
    }
    return kExitOk;
}

}  // namespace
}  // namespace hostlink::tool
