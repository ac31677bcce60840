/* The access points' wired side in a boot of q73-sim: frames the station sends go out on a
 * TAP device (--air-tap), frames read from it go to the station while it is joined, and every
 * frame both ways goes to the capture file (--pcap). Both were opened by the simulator's own
 * process, so they outlive the boots. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "pcap_file.h"

namespace q73_sim {

class AirWire {
public:
    /* Connects the wired side for this boot; `tap_fd` and `pcap_fd` may be -1. */
    AirWire(int tap_fd, int pcap_fd);
    /* The boot's process ends with the reader still waiting on the device. */
    ~AirWire();
    AirWire(const AirWire&) = delete;
    AirWire& operator=(const AirWire&) = delete;

private:
    void from_station(const uint8_t* frame, size_t size);
    void read_loop();

    int tap_fd_;
    sim_netdev::PcapFile pcap_;
    std::thread reader_;
};

/* Null when there is neither a TAP device nor a capture file. */
std::unique_ptr<AirWire> connect_air_wire(int tap_fd, int pcap_fd);

}  // namespace q73_sim
