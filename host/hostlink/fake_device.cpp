/*
 * Plays the device against a host under test, over a plain file descriptor that the object owns
 * and closes. Bytes go out through send(); the other senders build a frame or a meta frame and end
 * there. Reads come in two sizes, one byte for the handshake and a whole frame afterwards, so
 * handshake() has to finish before read_frame() can find frame boundaries.
 */
#include "hostlink/fake_device.h"

#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace hostlink::testing {

namespace {
constexpr int kGiveUpMs = 5000;  // only a broken host gets here
}

FakeDevice::~FakeDevice() {
    close_line();
}

void FakeDevice::close_line() {
    if(fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FakeDevice::send(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // write may take part of the data, so the rest is sent in further turns. An error ends the
    // call without telling the caller.
    while(size > 0) {
        ssize_t n = ::write(fd_, bytes, size);
        if(n <= 0) return;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

std::optional<uint8_t> FakeDevice::read_byte() {
    pollfd p{fd_, POLLIN, 0};
    if(poll(&p, 1, kGiveUpMs) != 1) return std::nullopt;
    uint8_t byte;
    if(::read(fd_, &byte, 1) != 1) return std::nullopt;
    return byte;
}

bool FakeDevice::nothing_pending() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

bool FakeDevice::handshake(const std::string& revision, const std::string& junk) {
    for(char c : revision) {
        // The junk goes out before each character, not once: with junk "?" and revision "1a" the
        // host gets "?1", then "?a" once it has echoed the 1.
        send(junk + c);
        for(;;) {
            std::optional<uint8_t> byte = read_byte();
            if(!byte) return false;
            if(*byte == static_cast<uint8_t>(c)) break;
        }
    }
    return true;
}

IntercomFrame make_frame(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame;
    memset(&frame, 0xEE, sizeof(frame));  // the device leaves stale bytes beyond the payload
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

bool is_heartbeat(const IntercomFrame& frame) {
    return frame.channel_id == IntercomChannelIdMax && frame.data_size == 2 &&
           frame.data[0] == IntercomMetaFrameTypeHeartbeat;
}

void FakeDevice::send_frame(uint8_t channel, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    send_frame(make_frame(channel, std::vector<uint8_t>(bytes, bytes + size)));
}

void FakeDevice::announce(uint8_t channel) {
    const uint8_t meta[2] = {IntercomMetaFrameTypeChannelReady, channel};
    send_frame(IntercomChannelIdMax, meta, sizeof(meta));
}

void FakeDevice::heartbeat() {
    const uint8_t meta[2] = {IntercomMetaFrameTypeHeartbeat, 0};
    send_frame(IntercomChannelIdMax, meta, sizeof(meta));
}

std::optional<IntercomFrame> FakeDevice::read_frame() {
    IntercomFrame frame;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&frame);
    size_t got = 0;
    // A stream may deliver a frame in pieces, so reading goes on until sizeof(frame) bytes are in.
    // The time limit starts again with each piece.
    while(got < sizeof(frame)) {
        pollfd p{fd_, POLLIN, 0};
        if(poll(&p, 1, kGiveUpMs) != 1) return std::nullopt;
        ssize_t n = ::read(fd_, bytes + got, sizeof(frame) - got);
        if(n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return frame;
}

std::optional<IntercomFrame> FakeDevice::read_frame_skipping_heartbeats() {
    for(;;) {
        std::optional<IntercomFrame> frame = read_frame();
        if(!frame || !is_heartbeat(*frame)) return frame;
    }
}

}  // namespace hostlink::testing
