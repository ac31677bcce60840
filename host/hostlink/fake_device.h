// A scripted device for tests of the host's end: the raw far end of a socketpair, speaking
// the device's side of the handshake and frames byte by byte, with faults on demand. Reads
// give up after a few seconds so a broken host fails the test instead of hanging it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intercom/intercom_frame.h"

namespace hostlink::testing {

class FakeDevice {
public:
    explicit FakeDevice(int fd) : fd_(fd) {}
    ~FakeDevice();
    void close_line();

    void send(const void* data, size_t size);
    void send(const std::string& bytes) { send(bytes.data(), bytes.size()); }
    std::optional<uint8_t> read_byte();
    // True when the host has sent nothing more so far.
    bool nothing_pending();

    // The device's handshake: each character sent after `junk`, then awaited (other bytes
    // skipped). True when every character came back.
    bool handshake(const std::string& revision, const std::string& junk = "");

    void send_frame(uint8_t channel, const void* data, size_t size);
    void send_frame(const IntercomFrame& frame) { send(&frame, sizeof(frame)); }
    void announce(uint8_t channel);
    void heartbeat();

    std::optional<IntercomFrame> read_frame();
    // The next frame that is not a heartbeat.
    std::optional<IntercomFrame> read_frame_skipping_heartbeats();

private:
    int fd_;
};

IntercomFrame make_frame(uint8_t channel, const std::vector<uint8_t>& payload);
bool is_heartbeat(const IntercomFrame& frame);

}  // namespace hostlink::testing
