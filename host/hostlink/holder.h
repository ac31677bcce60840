// One host link, many host tools. A real host keeps one link for the device's whole life; the
// simulator powers the device on for every new connection. The holder (`hostlink serve`)
// takes the one link and lets any number of clients attach through a socket of its own,
// beside the device's (PATH + ".hold", mode 0600), each on the channels it uses.
//
// A client speaks the host link to the holder exactly as to the device, after one exchange
// of text lines:
//   client: "attach 1 COMMAND PID CHANNELS TAP WAIT_MS\n"   (CHANNELS: bit mask, hexadecimal)
//   holder: "wait TEXT\n"      zero or more: the channels are busy, the client waits its turn
//           "ok\n"             the channels are the client's; the handshake follows
//           "refused TEXT\n"   and the connection ends
// After "ok" the holder plays the device: it offers the device's revision character by
// character, and then carries frames: the client's frames on its channels go to the device,
// the device's frames on them (and its heartbeats and channel announcements) come back. A
// client with TAP also sees a copy of every frame the device sends.
//
// Channels have one owner at a time, and a claim waits for its turn at most WAIT_MS. The
// command line is served in turn: when its owner leaves with a terminal still open, the
// holder ends that terminal on the device, and the next client gets a fresh one. Status-light
// commands are single frames with no answer, so every client may send them. The device's
// property report (channel 9) comes once per boot: the holder keeps it and gives it again to
// every client that opens that channel later; of the Matter channel (8) it keeps the latest
// readiness, switch state and fabric count reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostlink/link.h"
#include "hostlink/transport.h"

namespace hostlink::hold {

// Where the holder of the link on `socket` listens.
std::string holder_path(const std::string& socket);

// ---- The attach exchange -------------------------------------------------------------------

struct AttachRequest {
    std::string command;    // who asks, for other clients' messages ("shell")
    long pid = 0;
    uint16_t channels = 0;  // bit per channel 0 to 10
    bool tap = false;       // sees a copy of every frame the device sends
    Millis wait_ms = 0;     // longest wait for busy channels
};

std::string format_attach(const AttachRequest& request);
// Null when `line` is no attach request of this version.
std::optional<AttachRequest> parse_attach(const std::string& line);

// ---- Who owns which channel ----------------------------------------------------------------

using ClientId = uint64_t;

// The channels' owners and the command line's terminal, as the holder sees them. Pure state:
// the holder calls it under its lock and does what it says.
class ChannelTable {
public:
    enum class Policy { Exclusive, Shared };
    static Policy policy(uint8_t channel);

    // Takes all of `request.channels` for `client`, or none: true when granted. Otherwise
    // `busy` names the first channel in the way and its owner, for the client's message.
    bool claim(ClientId client, const AttachRequest& request, Millis now, std::string& busy);
    // The client left: its channels are free. True when it left a terminal open on the
    // device: the holder sends Disconnect for it, and the channel stays closed until the
    // device confirms (or a second passes).
    bool release(ClientId client, Millis now);
    // May `client` send on `channel`?
    bool may_send(ClientId client, uint8_t channel) const;
    // Who gets the device's frame on `channel`: the owner, every sharer, or nobody.
    std::vector<ClientId> receivers(uint8_t channel) const;

    // Command-line messages passing through, so the holder knows whether a terminal is open.
    void host_sent_cli(const uint8_t* data, size_t size, Millis now);
    void device_sent_cli(const uint8_t* data, size_t size);

    // How long a terminal ended for a departed client may take to confirm.
    static constexpr Millis kCliCloseMs = 1000;

private:
    enum class Terminal { Closed, Open, Closing };
    struct Owner {
        ClientId client = 0;
        std::string command;
        long pid = 0;
    };
    void expire_closing(Millis now);

    std::vector<Owner> owners_[INTERCOM_CHANNEL_COUNT];
    Terminal terminal_ = Terminal::Closed;
    Millis closing_since_ = 0;
};

// ---- The holder ----------------------------------------------------------------------------

class Holder {
public:
    // `upstream` is synchronised, with its tap enabled before it started (the holder relays
    // every frame from it); `listen_fd` a listening socket. Both outlive the holder.
    Holder(Link& upstream, int listen_fd, std::ostream& log);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Serves clients until `stop` is set or the upstream link fails; returns its status then.
    LinkStatus run(const std::atomic<bool>& stop);
    size_t clients() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- The client's side ---------------------------------------------------------------------

enum class AttachResult {
    NoHolder,  // nobody holds the link: connect straight to the device
    Attached,  // `transport` speaks the host link through the holder
    Failed,    // `error` says why (refused, the holder went away, interrupted)
};

// Attaches through the holder of `socket`, if one answers there. Progress ("waiting for ...")
// goes to `progress`; `stop` gives up a wait.
AttachResult attach(const std::string& socket, const AttachRequest& request, std::ostream& progress,
                    const std::atomic<bool>& stop, std::unique_ptr<Transport>& transport, std::string& error);

}  // namespace hostlink::hold
