#include "air_wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pcap_file.h"
#include "sim_air.h"
#include "tap_device.h"

namespace q73_sim {

AirWire::AirWire(int tap_fd, int pcap_fd) : tap_fd_(tap_fd) {
    if(pcap_fd >= 0) pcap_.adopt(pcap_fd);
    sim_air::set_wired_side([this](const std::string&, const uint8_t* frame, size_t size) { from_station(frame, size); });
    if(tap_fd_ >= 0) reader_ = std::thread([this] { read_loop(); });
}

AirWire::~AirWire() {
    sim_air::set_wired_side(nullptr);
    if(reader_.joinable()) reader_.detach();
}

/* In the sending firmware thread: a write to a TAP device does not block. */
void AirWire::from_station(const uint8_t* frame, size_t size) {
    if(pcap_.is_open()) pcap_.write(frame, size);
    if(tap_fd_ >= 0) (void)!::write(tap_fd_, frame, size);
}

void AirWire::read_loop() {
    std::vector<uint8_t> frame(sim_netdev::kTapFrameMax);
    for(;;) {
        ssize_t n = ::read(tap_fd_, frame.data(), frame.size());
        if(n < 0 && errno == EINTR) continue;
        if(n < 0 && errno == EAGAIN) {
            pollfd wait{tap_fd_, POLLIN, 0};
            poll(&wait, 1, -1);
            continue;
        }
        if(n <= 0) return; /* the device went away */
        if(pcap_.is_open()) pcap_.write(frame.data(), (size_t)n);
        /* the network behind every access point is this one link: a frame reaches the station
         * wherever it is joined, and nowhere while it is not */
        if(std::optional<sim_air::AccessPoint> ap = sim_air::associated()) {
            sim_air::wired_send(ap->ssid, frame.data(), (size_t)n);
        }
    }
}

std::unique_ptr<AirWire> connect_air_wire(int tap_fd, int pcap_fd) {
    if(tap_fd < 0 && pcap_fd < 0) return nullptr;
    return std::make_unique<AirWire>(tap_fd, pcap_fd);
}

}  // namespace q73_sim
