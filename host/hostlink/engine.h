// The host's end of the link as a pure state machine: bytes and time in, bytes and events
// out, no threads and no I/O. The threaded Link drives it over a Transport; an in-process
// simulated host can drive it straight from a UART model in virtual time.
//
// What it speaks, from the host's side:
// - Revision handshake: the device sends the characters of its revision one at a time and
//   waits for each to come back. The engine answers each expected character, once, when it
//   arrives, and discards anything else (line noise before an echo). After the echo of the
//   last character every byte in either direction belongs to 1024-byte frames.
// - Frames: checked (size, then CRC); a bad one ends the link, because framing rests only on
//   counting bytes and cannot be regained.
// - Meta channel: ChannelReady announcements both ways and heartbeats every period. Host
//   channels opened before synchronisation are announced as soon as it succeeds.
// - Liveness: no valid frame for `silence_limit_ms` (the device sends a heartbeat every
//   5000 ms), or output not taken for `tx_stall_limit_ms` (flow control held), or the peer
//   closing the line, is "device stopped answering".
// Every failure is final, like the device's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlink/clock.h"
#include "intercom/intercom_frame.h"

namespace hostlink {

enum class LinkState : uint8_t {
    Idle,              // not started
    Syncing,           // handshake running
    Ok,                // synchronised, frames flow
    NoPresence,        // nothing heard from the device
    RevisionMismatch,  // the device answered with another revision
    CorruptFrame,      // a received frame failed its size or CRC test
    DeviceStopped,     // silence, a stalled line or a closed connection after sync
    Closed,            // closed by this side
};

struct LinkStatus {
    LinkState state = LinkState::Idle;
    std::string message;  // what went wrong and what to do; empty unless failed
    bool ok() const { return state == LinkState::Ok; }
    bool failed() const { return state > LinkState::Ok; }
};

const char* link_state_name(LinkState state);

// Name of a channel for people: "Input" ... "Debug", "Meta" for 11, "#N" otherwise.
std::string channel_name(unsigned channel);
// "Input, StatusLights, Cli" for a set of channel bits, "none" for the empty set.
std::string channel_set_names(uint16_t channels);

struct EngineConfig {
    std::string revision;                   // handshake string, the build's git hash
    Millis sync_budget_ms = 3000;           // presence and handshake, from start()
    Millis heartbeat_period_ms = 5000;      // this side's heartbeats
    Millis silence_limit_ms = 11000;        // longest wait for any valid frame
    Millis tx_stall_limit_ms = 1000;        // longest wait for the line to take output
};

struct EngineStats {
    uint64_t bytes_received = 0;
    uint64_t frames_received = 0;
    uint64_t frames_sent = 0;
    uint64_t heartbeats_received = 0;
    uint64_t heartbeats_sent = 0;
    uint64_t frames_dropped = 0;  // CRC-valid frames that broke the protocol
};

// What the engine reports. Called from inside Engine calls; must not call back into the
// engine. Pointers are valid only during the call.
class EngineListener {
public:
    virtual ~EngineListener() = default;
    // A valid frame on channel 0 to 10.
    virtual void on_frame(uint8_t channel, const uint8_t* data, size_t size) = 0;
    // Every valid frame as received, meta frames included (monitors).
    virtual void on_raw_frame(const IntercomFrame& frame) { (void)frame; }
    // The device announced `channel`.
    virtual void on_channel_ready(uint8_t channel) { (void)channel; }
    virtual void on_status(const LinkStatus& status) { (void)status; }
    // A frame was dropped; the link goes on.
    virtual void on_warning(const std::string& text) { (void)text; }
};

class Engine {
public:
    Engine(EngineConfig config, EngineListener& listener);

    // Begins the handshake; the budget runs from `now`.
    void start(Millis now);
    // Bytes from the device.
    void receive(const uint8_t* data, size_t size, Millis now);
    // The transport reached its end (the device closed the line).
    void peer_closed(Millis now);
    // Ends the link from this side.
    void close();
    // Runs timeouts and heartbeats; call at next_deadline() (or any time).
    void tick(Millis now);
    // When tick() next has something to do; kNever if nothing.
    Millis next_deadline() const;

    // Output towards the device, in order: look at it, then say how much the line took.
    size_t output_size() const { return out_.size() - out_head_; }
    const uint8_t* output_data() const { return out_.data() + out_head_; }
    void consume_output(size_t size, Millis now);

    // Opens a host channel (0 to 10): announced now if synchronised, else once synchronised.
    void open_channel(uint8_t channel, Millis now);
    // Queues one frame of up to INTERCOM_FRAME_DATA_SIZE_MAX bytes; returns the bytes taken
    // (0 unless synchronised). Channel 0 to 10 only.
    size_t send_frame(uint8_t channel, const uint8_t* data, size_t size, Millis now);
    // Frames queued and not yet taken by the line.
    size_t output_frames() const;

    bool device_channel_ready(uint8_t channel) const;
    uint16_t device_channels() const { return device_channels_; }
    uint16_t host_channels() const { return host_channels_; }
    const LinkStatus& status() const { return status_; }
    const EngineStats& stats() const { return stats_; }
    const std::string& revision() const { return config_.revision; }

private:
    void set_status(LinkState state, std::string message);
    void fail(LinkState state, std::string message);
    void receive_handshake(const uint8_t*& data, size_t& size, Millis now);
    void receive_frames(const uint8_t* data, size_t size, Millis now);
    void handle_frame(Millis now);
    void handle_meta(const IntercomFrame& frame);
    void queue_frame(uint8_t channel, const uint8_t* data, size_t size, Millis now);
    void queue_meta(IntercomMetaFrameType type, uint8_t value, Millis now);
    void became_ok(Millis now);
    void append_output(const uint8_t* data, size_t size, Millis now);

    EngineConfig config_;
    EngineListener& listener_;
    LinkStatus status_;
    EngineStats stats_;

    Millis sync_deadline_ = kNever;
    size_t echoed_ = 0;                 // handshake characters matched so far
    std::string unexpected_;            // last byte seen in place of the expected character

    std::array<uint8_t, INTERCOM_FRAME_SIZE> rx_{};  // frame being received
    size_t rx_fill_ = 0;
    Millis last_frame_at_ = 0;
    Millis next_heartbeat_ = kNever;

    std::vector<uint8_t> out_;
    size_t out_head_ = 0;
    Millis out_waiting_since_ = kNever;  // output pending and no progress since then

    uint16_t device_channels_ = 0;
    uint16_t host_channels_ = 0;
};

}  // namespace hostlink
