// `hostlink sync`: synchronises and reports the revision and the device's channels.
#include <ostream>

#include "channels.h"
#include "command.h"

namespace hostlink::tool {
namespace {

constexpr Millis kDefaultSettleMs = 1000;
constexpr Millis kDefaultTimeoutMs = 10000;

int run_sync(Invocation& inv);

const Subcommand kSync{
    "sync", "[--settle MS] [--timeout MS]", "synchronise and list the channels the device opened",
    "Synchronises with the device (presence and the revision handshake), then waits for the\n"
    "device's channel announcements until none has come for the settle time, and prints\n"
    "the revision and the channels the device opened.\n\n"
    "Options:\n"
    "  --settle MS    quiet time that ends the wait for announcements (default 1000)\n"
    "  --timeout MS   longest wait for announcements after synchronising (default 10000)\n\n"
    "Example:\n"
    "  hostlink --socket build/sim-state/host-link.sock sync\n",
    run_sync};
const Registration kRegistration(kSync);

// Parses the options, connects, prints the revision, then polls for channel announcements. Running
// into the timeout is not an error: the channels known by then are printed and the exit code is
// still success.
int run_sync(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    // The defaults start as text, so a given option and an omitted one go through the same parsing
    // and range check.
    std::string settle_text = std::to_string(kDefaultSettleMs), timeout_text = std::to_string(kDefaultTimeoutMs);
    long settle, timeout;
    if(!take_option(args, "--settle", settle_text) || !parse_number(settle_text, 0, 600000, settle)) {
        return usage_error(inv, kSync, "--settle needs a time in milliseconds (0 to 600000)");
    }
    if(!take_option(args, "--timeout", timeout_text) || !parse_number(timeout_text, 0, 600000, timeout)) {
        return usage_error(inv, kSync, "--timeout needs a time in milliseconds (0 to 600000)");
    }
    if(!args.empty()) return usage_error(inv, kSync, "unexpected argument '" + args[0] + "'");

    std::unique_ptr<Link> link = inv.connect("sync", {});
    if(!link) return kExitFailed;
    inv.out << "Synchronised with the device: revision " << link->revision() << "\n";
    // Flushed here because the wait below can last for the whole timeout, and the revision should
    // be visible meanwhile.
    inv.out.flush();

    // In slices, so that Ctrl+C ends the wait early; the channels seen so far are printed.
    const Millis deadline = link->clock().now() + timeout;
    while(!inv.stop && link->status().ok()) {
        // With 250 ms left the slices are 100, 100 and 50 ms, so the last one does not run past
        // the deadline.
        Millis left = deadline - link->clock().now();
        if(left <= 0 || link->wait_device_channels_settled(settle, std::min<Millis>(left, 100))) break;
    }
    inv.out << "Channels the device opened: " << channel_set_names(link->device_channels()) << "\n";
    // Checked after the list is printed, so a link that broke during the wait still shows what it
    // had announced, but the exit code tells of the failure.
    if(link->status().failed()) return link_failed(inv, "sync", *link);
    return kExitOk;
}

}  // namespace
}  // namespace hostlink::tool
