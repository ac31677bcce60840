// The host's end of the link over a Transport, with threads: a receive thread that never
// waits for consumers (each channel has its own queue, so a slow reader of one channel does
// not hold up the line or the other channels), one writer thread that alone writes the line,
// and a timer thread for heartbeats and timeouts. All waiting goes through an injectable
// Clock, so with a ManualClock every timeout happens exactly when the clock is moved.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostlink/clock.h"
#include "hostlink/engine.h"
#include "hostlink/transport.h"

namespace hostlink {

// One received frame's payload.
struct Frame {
    uint8_t channel = 0;
    std::vector<uint8_t> data;
};

struct LinkConfig {
    EngineConfig engine;
    // Frames kept per channel for a reader that lags; beyond it frames are dropped (counted,
    // with a warning) rather than stalling the line.
    size_t channel_queue_limit = 4096;
    // Frames queued towards the device before send() waits for the line.
    size_t send_backlog_frames = 16;
    // Protocol warnings (dropped frames); called on the receive thread without the link's
    // lock. Null: written to standard error.
    std::function<void(const std::string&)> on_warning;
};

class Link {
public:
    Link(std::unique_ptr<Transport> transport, LinkConfig config,
         Clock& clock = SteadyClock::instance());
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Asserts presence and begins the handshake without waiting.
    void start();
    // start(), then waits until the link is up or has failed; returns the status.
    LinkStatus sync();
    LinkStatus status() const;
    // Waits (at most `timeout`, kNever: without bound) while the state is `state`.
    LinkStatus wait_while(LinkState state, Millis timeout);
    // Waits until everything queued has been taken by the line; false if the link failed or
    // time ran out first.
    bool flush(Millis timeout);
    // Ends the link and its threads; output not yet taken is dropped (flush() first), frames
    // already received stay readable.
    void close();

    // Opens a host channel (0 to 10): the device is told, now or once synchronised.
    void open(uint8_t channel);
    uint16_t device_channels() const;
    bool wait_device_channel(uint8_t channel, Millis timeout);
    // Waits until the device's channel set differs from `known`; returns the set.
    uint16_t wait_device_channels_change(uint16_t known, Millis timeout);
    // Waits until no channel announcement has come from the device for `quiet` (counted from
    // synchronisation while none came), at most `timeout`; true once it has been quiet that
    // long. Quiet time runs from each announcement's arrival, so it does not matter when the
    // caller starts waiting.
    bool wait_device_channels_settled(Millis quiet, Millis timeout);

    // Sends `size` bytes on `channel`, split into frames of at most 1019 bytes. Waits for the
    // device to have opened the channel, then for room on the line, all within `timeout`.
    // Returns the bytes queued: `size`, 0 if the device never opened the channel (or the link
    // is down), or fewer if time ran out part-way.
    size_t send(uint8_t channel, const void* data, size_t size, Millis timeout);
    // The next frame of `channel` (0 to 10), waiting at most `timeout`.
    std::optional<Frame> receive(uint8_t channel, Millis timeout);
    // Frames dropped on `channel` because its reader lagged.
    uint64_t dropped(uint8_t channel) const;

    // Every valid frame, meta frames included, in arrival order (for monitors); call
    // enable_tap() before start() to see everything.
    void enable_tap();
    std::optional<Frame> next_tapped(Millis timeout);

    EngineStats stats() const;
    const std::string& revision() const { return engine_.revision(); }
    Clock& clock() { return clock_; }

private:
    class Events;
    struct Queue {
        std::deque<Frame> frames;
        uint64_t dropped = 0;
    };
    Millis deadline_after(Millis timeout) const;
    bool push(Queue& queue, Frame frame, const char* what);
    std::optional<Frame> pop(Queue& queue, Millis timeout);
    void rx_loop();
    void tx_loop();
    void timer_loop();
    void flush_warnings(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<Transport> transport_;
    LinkConfig config_;
    Clock& clock_;
    Clock::ListenerId clock_listener_ = 0;
    std::unique_ptr<Events> events_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Engine engine_;
    Queue channels_[INTERCOM_CHANNEL_COUNT];
    bool tap_enabled_ = false;
    Queue tap_;
    std::vector<std::string> warnings_;
    Millis last_announcement_at_ = 0;  // arrival of the device's last ChannelReady, or sync
    bool started_ = false;
    bool stopping_ = false;
    std::thread rx_thread_, tx_thread_, timer_thread_;
};

}  // namespace hostlink
