/*
 * Turns received bytes into handshake echoes, checked frames and listener calls, and collects
 * everything to be sent in one output buffer that the caller drains. Control follows the link
 * state: start() enters Syncing, the last matching handshake character enters Ok through
 * became_ok(), and fail() ends the link for good from any state. Received bytes pass through
 * receive() to the handshake and then to the frame assembler, while tick() applies the timeouts
 * and queues heartbeats. Handshake echoes and frames share the output buffer, so their order on
 * the line is the order in which they were queued.
 */
#include "hostlink/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostlink/revision.h"

namespace hostlink {

namespace {

}  // namespace

const char* link_state_name(LinkState state) {
    switch(state) {
    case LinkState::Idle: return "idle";
    case LinkState::Syncing: return "synchronising";
    case LinkState::Ok: return "ok";
    case LinkState::NoPresence: return "no presence";
    case LinkState::RevisionMismatch: return "revision mismatch";
    case LinkState::CorruptFrame: return "corrupt frame";
    case LinkState::DeviceStopped: return "device stopped answering";
    case LinkState::Closed: return "closed";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new state lacks a name.
    return "?";
}

std::string channel_name(unsigned channel) {
    if(channel < INTERCOM_CHANNEL_COUNT) return intercom_channel_names[channel];
    if(channel == IntercomChannelIdMax) return "Meta";
    return "#" + std::to_string(channel);
}

// Bits at or above INTERCOM_CHANNEL_COUNT are ignored. For example, 0x0005 gives the names of
// channels 0 and 2, and a set with only higher bits gives "none".
std::string channel_set_names(uint16_t channels) {
    std::string names;
    for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
        if(!(channels & (1u << c))) continue;
        if(!names.empty()) names += ", ";
        names += intercom_channel_names[c];
    }
    return names.empty() ? "none" : names;
}

Engine::Engine(EngineConfig config, EngineListener& listener)
    : config_(std::move(config)), listener_(listener) {}

// The status is stored before the listener runs, so the listener and status() agree. It receives a
// reference to the engine's own record, which later changes overwrite.
void Engine::set_status(LinkState state, std::string message) {
    status_.state = state;
    status_.message = std::move(message);
    listener_.on_status(status_);
}

// The first failure wins: a later one changes neither state nor message and is not reported, so
// the listener hears of one failure at most. Closed counts as failed too, which makes close()
// harmless after an error and keeps the original cause.
void Engine::fail(LinkState state, std::string message) {
    if(status_.failed()) return;
    // Final, as on the device: nothing more is sent.
    out_.clear();
    out_head_ = 0;
    out_waiting_since_ = kNever;
    set_status(state, std::move(message));
}

// Works once, from Idle only. The revision is tested before Syncing begins because
// receive_handshake() indexes it without a check of its own and relies on it not being empty.
void Engine::start(Millis now) {
    if(status_.state != LinkState::Idle) return;
    if(config_.revision.empty()) {
        fail(LinkState::RevisionMismatch,
             "revision mismatch: this host has no revision to offer; give it one (--revision)");
        return;
    }
    if(!is_revision(config_.revision)) {
        fail(LinkState::RevisionMismatch,
             "revision mismatch: this host offers '" + printable(config_.revision) +
                 "', which is not a revision (8 hexadecimal digits); give it the device's (--revision)");
        return;
    }
    sync_deadline_ = now + config_.sync_budget_ms;
    set_status(LinkState::Syncing, "");
}

void Engine::close() {
    fail(LinkState::Closed, "closed");
}

// The second test is deliberately not an else: the handshake advances data and size by reference,
// so bytes left in the same block go straight to the frame assembler. With 8 characters expected
// and a block of 10 bytes that completes them all, the last 2 start the first frame.
void Engine::receive(const uint8_t* data, size_t size, Millis now) {
    stats_.bytes_received += size;
    if(status_.state == LinkState::Syncing) receive_handshake(data, size, now);
    if(status_.state == LinkState::Ok) receive_frames(data, size, now);
}

void Engine::receive_handshake(const uint8_t*& data, size_t& size, Millis now) {
    while(size > 0 && status_.state == LinkState::Syncing) {
        uint8_t byte = *data++;
        size--;
        // The index stays in range because the last match leaves Syncing, which ends the loop. A
        // mismatch does not move echoed_, so the same character is still awaited.
        if(byte != static_cast<uint8_t>(config_.revision[echoed_])) {
            // Noise, or the device's revision differs here: remembered for the report.
            unexpected_.assign(1, static_cast<char>(byte));
            continue;
        }
        // Each expected character is answered once; the device then sends the next.
        append_output(&byte, 1, now);
        echoed_++;
        unexpected_.clear();
        if(echoed_ == config_.revision.size()) became_ok(now);
    }
}

// The last echo is already in the output buffer, so the heartbeat and announcements queued here
// follow it. Setting last_frame_at_ gives the device a full silence limit to send its first frame.
void Engine::became_ok(Millis now) {
    set_status(LinkState::Ok, "");
    last_frame_at_ = now;
    queue_meta(IntercomMetaFrameTypeHeartbeat, 0, now);
    next_heartbeat_ = now + config_.heartbeat_period_ms;
    for(uint8_t channel = 0; channel < INTERCOM_CHANNEL_COUNT; channel++) {
        if(host_channels_ & (1u << channel)) {
            queue_meta(IntercomMetaFrameTypeChannelReady, channel, now);
        }
    }
}

// A link that has already failed matches neither branch, so its earlier reason stands.
void Engine::peer_closed(Millis now) {
    (void)now;
    if(status_.state == LinkState::Ok) {
        fail(LinkState::DeviceStopped,
             "device stopped answering: it closed the line; restart it and synchronise again");
    } else if(status_.state == LinkState::Syncing || status_.state == LinkState::Idle) {
        fail(LinkState::NoPresence,
             "no presence: the line was closed before the handshake finished; check that the "
             "device runs and has no other host attached");
    }
}

void Engine::tick(Millis now) {
    if(status_.state == LinkState::Syncing && now >= sync_deadline_) {
        const std::string& rev = config_.revision;
        // A match clears unexpected_, so a byte here means the latest one examined was wrong. With
        // revision "1a2b3c4d", two characters echoed and then an "f", the report reads "1af...";
        // the dots are left out when the wrong byte stands in the last place.
        if(!unexpected_.empty()) {
            std::string device = printable(rev.substr(0, echoed_) + unexpected_);
            if(echoed_ + 1 < rev.size()) device += "...";
            fail(LinkState::RevisionMismatch,
                 "revision mismatch: device has " + device + ", this host has " + rev +
                     "; build the host and the firmware from one revision");
        } else if(stats_.bytes_received == 0) {
            fail(LinkState::NoPresence,
                 "no presence: no answer from the device within " +
                     std::to_string(config_.sync_budget_ms) +
                     " ms; check that it runs, that no other host is attached, and that it was "
                     "powered on at most 2 s before the host came (it waits that long for a host, "
                     "then gives up until restarted)");
        } else {
            // Bytes did arrive and no mismatch is pending, so the report gives the progress made
            // rather than another revision.
            fail(LinkState::NoPresence,
                 "no presence: the device went quiet during the handshake after " +
                     std::to_string(echoed_) + " of " + std::to_string(rev.size()) +
                     " characters; restart it and synchronise again");
        }
        return;
    }
    if(status_.state != LinkState::Ok) return;
    // With the defaults, 11000 ms leaves room for two device periods of 5000 ms and 1000 ms of
    // delay. This test comes before the heartbeat, so a link found dead queues nothing more.
    if(now - last_frame_at_ >= config_.silence_limit_ms) {
        fail(LinkState::DeviceStopped,
             "device stopped answering: no frame from it for " +
                 std::to_string(now - last_frame_at_) + " ms (it sends a heartbeat every 5000 "
                 "ms); check that the firmware still runs");
        return;
    }
    if(output_size() > 0 && now - out_waiting_since_ >= config_.tx_stall_limit_ms) {
        fail(LinkState::DeviceStopped,
             "device stopped answering: it has taken no bytes for " +
                 std::to_string(now - out_waiting_since_) +
                 " ms (flow control held); check that the firmware still runs");
        return;
    }
    if(now >= next_heartbeat_) {
        queue_meta(IntercomMetaFrameTypeHeartbeat, 0, now);
        // Stepping from the planned time, not from now, keeps the rhythm from drifting: due at
        // 5000 and run at 5030, the next is still 10000. Run at 12000, the step would give 10000,
        // already past, so the next becomes 17000 and missed beats are not made up in a burst.
        next_heartbeat_ += config_.heartbeat_period_ms;
        // Late by more than a period (a stalled caller): resume the rhythm from now.
        if(next_heartbeat_ <= now) next_heartbeat_ = now + config_.heartbeat_period_ms;
    }
}

// Mirrors the conditions of tick(); a timeout added there must be added here too, or the caller
// sleeps past it. The stall limit is added only while output is pending, since out_waiting_since_
// is otherwise kNever and the sum would overflow.
Millis Engine::next_deadline() const {
    if(status_.state == LinkState::Syncing) return sync_deadline_;
    if(status_.state != LinkState::Ok) return kNever;
    Millis deadline = std::min(last_frame_at_ + config_.silence_limit_ms, next_heartbeat_);
    if(output_size() > 0) deadline = std::min(deadline, out_waiting_since_ + config_.tx_stall_limit_ms);
    return deadline;
}

// The stall timer starts only when the buffer was empty; adding to waiting output must not restart
// it, or steady sending would hide a blocked line. Queueing can move the storage, so a pointer
// from output_data() does not outlive this call.
void Engine::append_output(const uint8_t* data, size_t size, Millis now) {
    if(output_size() == 0) {
        out_.clear();
        out_head_ = 0;
        out_waiting_since_ = now;
    }
    out_.insert(out_.end(), data, data + size);
}

// Taking zero bytes is no progress and leaves the stall timer running. The size is clamped because
// a failure may have emptied the buffer since the caller looked at it.
void Engine::consume_output(size_t size, Millis now) {
    size = std::min(size, output_size());
    if(size == 0) return;
    out_head_ += size;
    if(output_size() == 0) {
        out_.clear();
        out_head_ = 0;
        out_waiting_since_ = kNever;
    } else {
        out_waiting_since_ = now;
        // Taken bytes are only skipped until 64 frames' worth have gathered at the front, so the
        // remainder is not moved on every partial write, yet a buffer that never quite empties
        // cannot keep growing with old data.
        if(out_head_ >= 64 * INTERCOM_FRAME_SIZE) {
            out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_head_));
            out_head_ = 0;
        }
    }
}

// Rounds up, so a partly taken frame still counts as one: with 1024-byte frames, 1 byte gives 1
// and 1025 bytes give 2.
size_t Engine::output_frames() const {
    return (output_size() + INTERCOM_FRAME_SIZE - 1) / INTERCOM_FRAME_SIZE;
}

void Engine::queue_frame(uint8_t channel, const uint8_t* data, size_t size, Millis now) {
    IntercomFrame frame;
    // The whole structure is sent however short the data is; clearing it first keeps leftover
    // stack bytes off the line.
    memset(&frame, 0, sizeof(frame));
    intercom_build_frame(&frame, channel, data, size);
    append_output(reinterpret_cast<const uint8_t*>(&frame), sizeof(frame), now);
    stats_.frames_sent++;
}

// Goes to queue_frame() directly because send_frame() refuses the meta channel. A heartbeat passes
// 0 so that its second byte is defined as well.
void Engine::queue_meta(IntercomMetaFrameType type, uint8_t value, Millis now) {
    IntercomMetaFrame meta;
    meta.type = static_cast<uint8_t>(type);
    meta.channel_ready.channel_id = value;
    queue_frame(IntercomChannelIdMax, reinterpret_cast<const uint8_t*>(&meta), sizeof(meta), now);
    if(type == IntercomMetaFrameTypeHeartbeat) stats_.heartbeats_sent++;
}

// The range test comes before the shift, and a channel already open is ignored, so each is
// announced at most once. A channel opened after a failure is recorded but not announced.
void Engine::open_channel(uint8_t channel, Millis now) {
    if(channel >= INTERCOM_CHANNEL_COUNT || (host_channels_ & (1u << channel))) return;
    host_channels_ |= static_cast<uint16_t>(1u << channel);
    // Before synchronisation the announcement waits for became_ok().
    if(status_.ok()) queue_meta(IntercomMetaFrameTypeChannelReady, channel, now);
}

// Larger data is cut to one frame, so the caller repeats with the rest. The device's own
// announcement of the channel is not required here; device_channel_ready() answers that.
size_t Engine::send_frame(uint8_t channel, const uint8_t* data, size_t size, Millis now) {
    if(!status_.ok() || channel >= INTERCOM_CHANNEL_COUNT) return 0;
    size_t taken = std::min<size_t>(size, INTERCOM_FRAME_DATA_SIZE_MAX);
    queue_frame(channel, data, taken, now);
    return taken;
}

bool Engine::device_channel_ready(uint8_t channel) const {
    return channel < INTERCOM_CHANNEL_COUNT && (device_channels_ & (1u << channel));
}

// Frames may arrive in pieces of any size: from an empty buffer, 1500 bytes complete one 1024-byte
// frame and leave 476 waiting. The status is tested on each round so that bytes behind a corrupt
// frame are not interpreted.
void Engine::receive_frames(const uint8_t* data, size_t size, Millis now) {
    while(size > 0 && status_.ok()) {
        size_t take = std::min(size, rx_.size() - rx_fill_);
        memcpy(rx_.data() + rx_fill_, data, take);
        rx_fill_ += take;
        data += take;
        size -= take;
        if(rx_fill_ == rx_.size()) {
            rx_fill_ = 0;
            handle_frame(now);
        }
    }
}

void Engine::handle_frame(Millis now) {
    const IntercomFrame& frame = *reinterpret_cast<const IntercomFrame*>(rx_.data());
    const unsigned channel = frame.channel_id;
    const unsigned size = frame.data_size;
    const char* lost = "; framing is lost, restart the device and synchronise again";
    // Tested before the checksum and the listeners see the frame, so that no length beyond the
    // data array is passed on.
    if(size > INTERCOM_FRAME_DATA_SIZE_MAX) {
        fail(LinkState::CorruptFrame, "corrupt frame on channel " + std::to_string(channel) +
                                          ": size " + std::to_string(size) + " is above " +
                                          std::to_string(INTERCOM_FRAME_DATA_SIZE_MAX) + lost);
        return;
    }
    uint16_t expected = intercom_frame_get_checksum(&frame);
    if(frame.check != expected) {
        char detail[64];
        snprintf(detail, sizeof(detail), ": check 0x%04X, computed 0x%04X", frame.check, expected);
        fail(LinkState::CorruptFrame,
             "corrupt frame on channel " + std::to_string(channel) + detail + lost);
        return;
    }
    stats_.frames_received++;
    // Any frame that passes both tests counts as a sign of life, even one dropped below for its
    // channel or content. Such a drop leaves the link up because the next frame boundary is still
    // known.
    last_frame_at_ = now;
    listener_.on_raw_frame(frame);
    if(channel < INTERCOM_CHANNEL_COUNT) {
        listener_.on_frame(static_cast<uint8_t>(channel), frame.data, size);
    } else if(channel == IntercomChannelIdMax) {
        handle_meta(frame);
    } else {
        stats_.frames_dropped++;
        listener_.on_warning("dropped a frame for unknown channel " + std::to_string(channel) +
                             " (" + std::to_string(size) + " bytes)");
    }
}

void Engine::handle_meta(const IntercomFrame& frame) {
    if(frame.data_size != INTERCOM_META_FRAME_SIZE) {
        stats_.frames_dropped++;
        listener_.on_warning("dropped a meta frame of " + std::to_string(frame.data_size) +
                             " bytes (2 expected)");
        return;
    }
    const IntercomMetaFrame& meta = *reinterpret_cast<const IntercomMetaFrame*>(frame.data);
    switch(meta.type) {
    case IntercomMetaFrameTypeChannelReady:
        if(meta.channel_ready.channel_id >= INTERCOM_CHANNEL_COUNT) {
            stats_.frames_dropped++;
            listener_.on_warning("dropped a channel announcement for unknown channel " +
                                 std::to_string(meta.channel_ready.channel_id));
            return;
        }
        // A repeated announcement leaves the set unchanged but is reported to the listener again.
        device_channels_ |= static_cast<uint16_t>(1u << meta.channel_ready.channel_id);
        listener_.on_channel_ready(meta.channel_ready.channel_id);
        return;
    case IntercomMetaFrameTypeHeartbeat:
        // Only counted, since handle_frame() has already renewed the silence timer.
        stats_.heartbeats_received++;
        return;
    default:
        stats_.frames_dropped++;
        listener_.on_warning("dropped a meta frame of unknown type " + std::to_string(meta.type));
        return;
    }
}

}  // namespace hostlink
