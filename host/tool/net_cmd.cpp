// `hostlink net`: the host's end of the Wi-Fi data channel (2). The device hands the host every
// frame of its Wi-Fi link that is not IPv6, and sends the host's frames to the radio; this
// bridges them to a Linux TAP device, so a network namespace playing the host gets IPv4
// through the co-processor, and/or writes them to a capture file.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ostream>
#include <thread>
#include <vector>

#include "command.h"
#include "pcap_file.h"
#include "tap_device.h"

namespace hostlink::tool {
namespace {

constexpr uint8_t kDataChannel = IntercomChannelIdWifiData;
// One frame is one host-link payload: the TAP's MTU keeps the kernel's frames within it.
constexpr size_t kFrameMax = INTERCOM_FRAME_DATA_SIZE_MAX;
// An MTU leaves out the 14-byte Ethernet header, but the link payload has to hold it too: 1019 -
// 14 = 1005.
constexpr unsigned kTapMtu = kFrameMax - 14;
constexpr Millis kSendTimeoutMs = 1000;

int run_net(Invocation& inv);

const Subcommand kNet{
    "net", "[--tap IFNAME] [--pcap FILE]", "bridge the device's Ethernet frames to a TAP device, capture them",
    "Opens the Wi-Fi data channel, on which the device passes the host every frame of its Wi-Fi\n"
    "link that is not IPv6 (ARP, IPv4, ...) and takes the host's frames to the radio. The\n"
    "station must be joined for frames to flow: hold a join beside it (hostlink serve, then\n"
    "hostlink wifi connect SSID --hold). Ends with Ctrl+C, with a count of the frames.\n\n"
    "Options (one or both):\n"
    "  --tap IFNAME   bridge the frames with the Linux TAP device IFNAME (created if absent,\n"
    "                 brought up, MTU 1005 so that each frame fits one host-link payload of\n"
    "                 1019 bytes; a longer frame is dropped and counted). Needs root or\n"
    "                 CAP_NET_ADMIN, unless the device was made for this user\n"
    "                 (ip tuntap add dev IFNAME mode tap user USER).\n"
    "  --pcap FILE    write every frame, both ways, to FILE, a capture file that tshark and\n"
    "                 Wireshark read\n\n"
    "Example (as root; the host's IPv4 on the device's Wi-Fi):\n"
    "  hostlink --socket S net --tap q73host --pcap host.pcap &\n"
    "  ip addr add 192.168.73.2/24 dev q73host\n",
    run_net};
const Registration kRegistration(kNet);

// Frame totals for the closing line. They are atomic because two threads run at once:
// tap_to_device counts to_device, run_net's receive loop counts from_device, and both add to
// dropped.
struct Counts {
    std::atomic<uint64_t> to_device{0};
    std::atomic<uint64_t> from_device{0};
    std::atomic<uint64_t> dropped{0};
};

// The TAP's frames to the device, until `done`.
void tap_to_device(Invocation& inv, Link& link, int tap_fd, sim_netdev::PcapFile& pcap, Counts& counts,
                   const std::atomic<bool>& done, const std::string& tap_name) {
    // One read from a TAP device yields one frame. The buffer takes the TAP's own limit, not the
    // link's, so that the size check below can recognise a frame too long for the link.
    std::vector<uint8_t> frame(sim_netdev::kTapFrameMax);
    bool told_long = false;
    while(!done && !inv.stop) {
        // The 100 ms limit bounds how long run_net waits in join() after it sets `done`; a
        // blocking read could hold it there until the next frame came.
        pollfd wait{tap_fd, POLLIN, 0};
        if(poll(&wait, 1, 100) <= 0) continue;
        ssize_t n = read(tap_fd, frame.data(), frame.size());
        if(n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if(n <= 0) return;
        size_t size = static_cast<size_t>(n);
        // Happens when the interface's MTU was raised from outside: at 1500 a full frame is 1500 +
        // 14 = 1514 bytes, above 1019. The explanation is printed once per run, and the total
        // shows how many followed.
        if(size > kFrameMax) {
            counts.dropped++;
            if(!told_long) {
                inv.err << "hostlink net: dropped a frame of " << size << " bytes from " << tap_name
                        << ": a frame on the link is at most " << kFrameMax << " bytes (keep the MTU of " << tap_name
                        << " at " << kTapMtu << "); further ones are only counted\n";
                inv.err.flush();
                told_long = true;
            }
            continue;
        }
        // Anything short of the full size counts as dropped. The capture is written after the
        // send, so in this direction it holds only frames the link took.
        if(link.send(kDataChannel, frame.data(), size, kSendTimeoutMs) != size) {
            counts.dropped++;
            continue;
        }
        if(pcap.is_open()) pcap.write(frame.data(), size);
        counts.to_device++;
    }
}

int run_net(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    std::string tap_name, pcap_path;
    bool tap_given = false, pcap_given = false;
    // tap_given tells an absent option from one with an empty value: the first is fine as long as
    // --pcap is there, the second is a usage error.
    if(!take_option(args, "--tap", tap_name, &tap_given) || (tap_given && tap_name.empty())) {
        return usage_error(inv, kNet, "--tap needs the name of a TAP device");
    }
    if(!take_option(args, "--pcap", pcap_path, &pcap_given) || (pcap_given && pcap_path.empty())) {
        return usage_error(inv, kNet, "--pcap needs the path of the capture file to write");
    }
    if(!args.empty()) return usage_error(inv, kNet, "unexpected argument '" + args[0] + "'");
    if(!tap_given && !pcap_given) return usage_error(inv, kNet, "say where the frames go: --tap IFNAME, --pcap FILE or both");

    std::string error;
    sim_netdev::PcapFile pcap;
    // The file and the TAP device are set up before the connection, so a bad path or a missing
    // privilege ends the run before the device is contacted.
    if(pcap_given && !pcap.create(pcap_path, error)) {
        inv.err << "hostlink net: --pcap: " << error << "\n";
        return kExitFailed;
    }
    int tap_fd = -1;
    if(tap_given) {
        std::string warning;
        // `error` matters only with a negative descriptor and ends the run; `warning` is printed
        // and the run goes on with the device it got.
        tap_fd = sim_netdev::open_tap(tap_name, {kTapMtu}, error, warning);
        if(tap_fd < 0) {
            inv.err << "hostlink net: --tap: " << error << "\n";
            return kExitFailed;
        }
        if(!warning.empty()) inv.err << "hostlink net: " << warning << "\n";
    }

    std::unique_ptr<Link> link = inv.connect("net", {kDataChannel});
    // The order of the test matters: without a link there is nothing to wait on. Both failures
    // come through here because tap_fd is a plain descriptor that has to be closed by hand on each
    // way out.
    if(!link || !link->wait_device_channel(kDataChannel, inv.global.channel_wait_ms)) {
        if(tap_fd >= 0) close(tap_fd);
        if(!link) return kExitFailed;
        return channel_unavailable(inv, "net", *link, kDataChannel, inv.global.channel_wait_ms, "wifi");
    }
    inv.err << "Passing the device's frames (channel 2)";
    if(tap_fd >= 0) inv.err << " to and from TAP device " << tap_name << " (MTU " << kTapMtu << ")";
    if(pcap.is_open()) inv.err << (tap_fd >= 0 ? ", " : " ") << "into " << pcap_path;
    inv.err << "; Ctrl+C ends.\n";
    inv.err.flush();

    Counts counts;
    std::atomic<bool> done{false};
    std::thread reader;
    if(tap_fd >= 0) {
        // Started only with a TAP; with --pcap alone this run sends no frames to the device. The
        // lambda holds references to locals of this function, so the thread has to be joined
        // before any of them goes away.
        reader = std::thread([&] { tap_to_device(inv, *link, tap_fd, pcap, counts, done, tap_name); });
    }
    int status = kExitOk;
    while(!inv.stop) {
        // An empty result after the short wait is normal on a quiet network. Only a failed link
        // ends the loop here; otherwise it goes round and looks at inv.stop again.
        std::optional<Frame> frame = link->receive(kDataChannel, 100);
        if(!frame) {
            if(link->status().failed()) {
                status = link_failed(inv, "net", *link);
                break;
            }
            continue;
        }
        // Captured before the TAP write, unlike the other direction: a frame the TAP refuses is in
        // the file but counts as dropped. Without a TAP each received frame adds to from_device.
        if(pcap.is_open()) pcap.write(frame->data.data(), frame->data.size());
        if(tap_fd >= 0 && write(tap_fd, frame->data.data(), frame->data.size()) < 0) {
            counts.dropped++;
            continue;
        }
        counts.from_device++;
    }
    // Needed when a failed link ended the loop, since inv.stop may still be false then and the
    // reader would run on. The join comes before the two closes because the reader uses tap_fd and
    // pcap up to its end.
    done = true;
    if(reader.joinable()) reader.join();
    if(tap_fd >= 0) close(tap_fd);
    pcap.close();
    // Read after the join, so the totals no longer change while they are printed.
    inv.err << counts.to_device << " frames to the device, " << counts.from_device << " from it, " << counts.dropped
            << " dropped\n";
    return status;
}

}  // namespace
}  // namespace hostlink::tool
