// The link a subcommand runs on: through the holder of the device's link when one runs
// (hostlink serve), so the device is not powered on again, else straight to q73-sim.
#include <unistd.h>

#include "command.h"
#include "hostlink/holder.h"

namespace hostlink::tool {

namespace {

// Takes ownership of the transport and gives the link the same engine settings, revision and sync
// budget, whether the transport came from the holder or from a direct connection.
std::unique_ptr<Link> make(std::unique_ptr<Transport> transport, const GlobalOptions& options) {
    LinkConfig config;
    config.engine.revision = options.revision;
    config.engine.sync_budget_ms = options.sync_timeout_ms;
    return std::make_unique<Link>(std::move(transport), config);
}

}  // namespace

std::unique_ptr<Link> open_device_link(const GlobalOptions& options, const LinkRequest& request, std::string& error) {
    if(options.socket.empty()) {
        error = "no device given: add --socket PATH (the socket that q73-sim --host-link PATH opened)";
        return nullptr;
    }
    hold::AttachRequest attach;
    attach.command = request.command;
    attach.pid = getpid();
    for(uint8_t channel : request.channels) {
        // One bit per channel: channel 9 sets 1 << 9 = 0x0200. A number at or above
        // INTERCOM_CHANNEL_COUNT is left out of the mask without an error.
        if(channel < INTERCOM_CHANNEL_COUNT) attach.channels |= static_cast<uint16_t>(1u << channel);
    }
    attach.tap = request.tap;
    attach.wait_ms = options.channel_wait_ms;
    std::unique_ptr<Transport> transport;
    // Substitutes for the optional pointers of the request: a flag that stays false, and a stream
    // without a buffer, which drops whatever is written to it.
    std::atomic<bool> never{false};
    std::ostream null_stream(nullptr);
    switch(hold::attach(options.socket, attach, request.progress ? *request.progress : null_stream,
                        request.stop ? *request.stop : never, transport, error)) {
    case hold::AttachResult::Attached: return make(std::move(transport), options);
    case hold::AttachResult::Failed: return nullptr;
    // Only this result goes on to the direct connection; a failed attach ends the call above,
    // without trying the socket a second way.
    case hold::AttachResult::NoHolder: break;
    }
    transport = connect_unix(options.socket, error);
    if(!transport) {
        // The right-hand side is built before the assignment, so the reason from connect_unix is
        // kept inside the longer message.
        error = "no presence: " + error + "; is the device running (q73-sim --host-link " + options.socket + ")?";
        return nullptr;
    }
    return make(std::move(transport), options);
}

}  // namespace hostlink::tool
