/* Linux TAP devices: Ethernet frames between a program and the kernel's network stack. The
 * access point's wired side (q73-sim --air-tap) and the host's end of the data channel
 * (hostlink net --tap) each bridge to one.
 *
 * Creating a device, and bringing it up, needs root or CAP_NET_ADMIN in the network
 * namespace where it lives; a device made beforehand for this user (`ip tuntap add dev NAME
 * mode tap user USER`) opens without. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim_netdev {

struct TapOptions {
    std::optional<unsigned> mtu; /* set the device's MTU (bytes of IP packet) */
};

/* Opens the TAP device `name`, creating it if absent, and brings it up (with `options`' MTU).
 * Returns its file descriptor (reads and writes one whole frame each, without frame check
 * sequence), or -1 with `error` set to what went wrong and what to do. `warning` is set when
 * the device opened but could not be brought up or given its MTU. */
int open_tap(const std::string& name, const TapOptions& options, std::string& error, std::string& warning);

/* The largest frame a TAP device hands out: an MTU of 65535 and the Ethernet header. */
constexpr size_t kTapFrameMax = 65535 + 14;

}  // namespace sim_netdev
