/*
 * Drives one protocol engine from three threads, with a single mutex around the engine and the
 * queues it fills. Bytes read from the transport go into the engine, which reports back through
 * Events into bounded queues that callers empty. Bytes from callers go into the engine's output,
 * which the writer thread carries to the transport. Waiting callers sleep on one condition
 * variable and recheck their own condition after each wake, so code that changes what they test
 * must notify it. The loops run only between start() and close().
 */
#include "hostlink/link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hostlink {

// The engine's reports, turned into queue entries and warnings; runs with the link's lock.
class Link::Events final : public EngineListener {
public:
    // Only the reference is stored, because the Link is still under construction when this runs.
    explicit Events(Link& link) : link_(link) {}
    void on_frame(uint8_t channel, const uint8_t* data, size_t size) override {
        // The payload is copied, so a queued frame does not depend on the memory the engine
        // reports it from.
        link_.push(link_.channels_[channel], Frame{channel, {data, data + size}},
                   intercom_channel_names[channel]);
    }
    void on_raw_frame(const IntercomFrame& frame) override {
        if(!link_.tap_enabled_) return;
        link_.push(link_.tap_, Frame{frame.channel_id, {frame.data, frame.data + frame.data_size}},
                   "monitor");
    }
    // Only collected here, since the lock is held; flush_warnings() delivers the text later
    // without it.
    void on_warning(const std::string& text) override { link_.warnings_.push_back(text); }
    void on_channel_ready(uint8_t) override { link_.last_announcement_at_ = link_.clock_.now(); }
    // Reaching the ok status restarts the quiet time, so wait_device_channels_settled() has a
    // starting point even if no channel is ever announced.
    void on_status(const LinkStatus& status) override {
        if(status.ok()) link_.last_announcement_at_ = link_.clock_.now();
    }

private:
    Link& link_;
};

// The engine receives config_.engine and *events_, so both members must stay declared before
// engine_ in the class.
Link::Link(std::unique_ptr<Transport> transport, LinkConfig config, Clock& clock)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      clock_(clock),
      events_(std::make_unique<Events>(*this)),
      engine_(config_.engine, *events_) {
    // Wakes every waiter when a virtual clock moves; taking the lock first makes sure a
    // waiter between its check and its wait is not missed.
    clock_listener_ = clock_.add_listener([this] {
        { std::lock_guard<std::mutex> guard(mutex_); }
        changed_.notify_all();
    });
}

Link::~Link() {
    close();
    // The listener captures this link, so it has to be gone before the members it uses are
    // destroyed.
    clock_.remove_listener(clock_listener_);
}

// Turns a relative timeout into a point on the link's clock, capped at kNever so that the sum
// cannot overflow. At time 1000, a timeout of 5000 gives 6000, and 0 gives 1000, which has already
// been reached: callers then check once and do not wait.
Millis Link::deadline_after(Millis timeout) const {
    if(timeout == kNever) return kNever;
    Millis now = clock_.now();
    return timeout >= kNever - now ? kNever : now + std::max<Millis>(timeout, 0);
}

// Works once: a second call, or a call after close(), does nothing. The lock is held throughout,
// so no loop can touch the engine before it has been started.
void Link::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if(started_ || stopping_) return;
    started_ = true;
    transport_->set_presence(true);
    engine_.start(clock_.now());
    rx_thread_ = std::thread([this] { rx_loop(); });
    tx_thread_ = std::thread([this] { tx_loop(); });
    timer_thread_ = std::thread([this] { timer_loop(); });
    changed_.notify_all();
}

LinkStatus Link::sync() {
    start();
    return wait_while(LinkState::Syncing, kNever);
}

LinkStatus Link::status() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return engine_.status();
}

// Also returns when time runs out or the link closes, so the result may still carry `state`;
// callers have to look at it.
LinkStatus Link::wait_while(LinkState state, Millis timeout) {
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(engine_.status().state == state && !stopping_ && clock_.now() < deadline) {
        clock_.wait_until(lock, changed_, deadline);
    }
    return engine_.status();
}

bool Link::flush(Millis timeout) {
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(engine_.output_size() > 0) {
        if(engine_.status().failed() || stopping_ || clock_.now() >= deadline) return false;
        clock_.wait_until(lock, changed_, deadline);
    }
    // Empty output alone is not success: the link must be ok as well.
    return engine_.status().ok();
}

void Link::close() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // True once an earlier close() has joined the receive thread, which makes the destructor's
        // call harmless after an explicit one.
        if(stopping_ && !rx_thread_.joinable()) return;
        engine_.close();
        // Set under the lock, so a waiter either sees it in its check or is already asleep and
        // gets the notification below.
        stopping_ = true;
    }
    changed_.notify_all();
    // The receive thread may be blocked in read(), where notifications do not reach it, so the
    // transport is shut down before the joins. Since on_warning runs on that thread, it must not
    // call close(): the thread would join itself.
    transport_->shutdown();
    for(std::thread* t : {&rx_thread_, &tx_thread_, &timer_thread_}) {
        if(t->joinable()) t->join();
    }
    transport_->set_presence(false);
}

void Link::open(uint8_t channel) {
    std::lock_guard<std::mutex> guard(mutex_);
    engine_.open_channel(channel, clock_.now());
    changed_.notify_all();
}

uint16_t Link::device_channels() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return engine_.device_channels();
}

bool Link::wait_device_channel(uint8_t channel, Millis timeout) {
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(!engine_.device_channel_ready(channel)) {
        if(engine_.status().failed() || stopping_ || clock_.now() >= deadline) return false;
        clock_.wait_until(lock, changed_, deadline);
    }
    return true;
}

// On a timeout, a failure or a close the set returned can equal `known`, which is how a caller
// tells that nothing changed.
uint16_t Link::wait_device_channels_change(uint16_t known, Millis timeout) {
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(engine_.device_channels() == known && !engine_.status().failed() && !stopping_ &&
          clock_.now() < deadline) {
        clock_.wait_until(lock, changed_, deadline);
    }
    return engine_.device_channels();
}

bool Link::wait_device_channels_settled(Millis quiet, Millis timeout) {
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(engine_.status().ok() && !stopping_) {
        // Recomputed on each pass because announcements move it. With quiet 200 and the last
        // announcement at 1000 it is 1200; another at 1100 makes it 1300.
        Millis quiet_end = last_announcement_at_ >= kNever - quiet ? kNever : last_announcement_at_ + quiet;
        if(clock_.now() >= quiet_end) return true;
        if(clock_.now() >= deadline) return false;
        clock_.wait_until(lock, changed_, std::min(quiet_end, deadline));
    }
    return false;
}

// One deadline covers both waits. The lock is released while waiting, so frames of two concurrent
// sends on one channel can interleave.
size_t Link::send(uint8_t channel, const void* data, size_t size, Millis timeout) {
    if(channel >= INTERCOM_CHANNEL_COUNT || data == nullptr || size == 0) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(!engine_.device_channel_ready(channel)) {
        if(engine_.status().failed() || stopping_ || clock_.now() >= deadline) return 0;
        clock_.wait_until(lock, changed_, deadline);
    }
    size_t total = 0;
    while(total < size) {
        // Room on the line is taken when it is there, even once the time is up.
        while(engine_.output_frames() >= config_.send_backlog_frames) {
            if(engine_.status().failed() || stopping_ || clock_.now() >= deadline) return total;
            clock_.wait_until(lock, changed_, deadline);
        }
        size_t taken = engine_.send_frame(channel, bytes + total, size - total, clock_.now());
        if(taken == 0) break;
        total += taken;
        changed_.notify_all();
    }
    return total;
}

// A full queue refuses the new frame and keeps the older ones. Warnings come with drops 1, 1001,
// 2001 and so on, so a stuck reader does not flood the log.
bool Link::push(Queue& queue, Frame frame, const char* what) {
    if(queue.frames.size() >= config_.channel_queue_limit) {
        // Never wait for a reader here: that would stall every channel.
        if(queue.dropped++ % 1000 == 0) {
            warnings_.push_back(std::string("receive queue of ") + what + " is full (" +
                                std::to_string(config_.channel_queue_limit) +
                                " frames): dropping frames until it is read");
        }
        return false;
    }
    queue.frames.push_back(std::move(frame));
    return true;
}

// The queue is tested before the link's state, so frames received earlier can still be read after
// a failure or close().
std::optional<Frame> Link::pop(Queue& queue, Millis timeout) {
    Millis deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while(queue.frames.empty()) {
        if(engine_.status().failed() || stopping_ || clock_.now() >= deadline) return std::nullopt;
        clock_.wait_until(lock, changed_, deadline);
    }
    Frame frame = std::move(queue.frames.front());
    queue.frames.pop_front();
    return frame;
}

std::optional<Frame> Link::receive(uint8_t channel, Millis timeout) {
    if(channel >= INTERCOM_CHANNEL_COUNT) return std::nullopt;
    return pop(channels_[channel], timeout);
}

uint64_t Link::dropped(uint8_t channel) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return channel < INTERCOM_CHANNEL_COUNT ? channels_[channel].dropped : 0;
}

void Link::enable_tap() {
    std::lock_guard<std::mutex> guard(mutex_);
    tap_enabled_ = true;
}

std::optional<Frame> Link::next_tapped(Millis timeout) {
    // tap_ has the same limit as a channel queue. Without enable_tap() nothing enters it, and this
    // waits out its timeout.
    return pop(tap_, timeout);
}

EngineStats Link::stats() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return engine_.stats();
}

// Expects the lock held and returns with it held. It is released around the callbacks so that they
// may call methods such as status(), which take the same mutex.
void Link::flush_warnings(std::unique_lock<std::mutex>& lock) {
    if(warnings_.empty()) return;
    std::vector<std::string> texts;
    texts.swap(warnings_);
    lock.unlock();
    for(const std::string& text : texts) {
        if(config_.on_warning) {
            config_.on_warning(text);
        } else {
            fprintf(stderr, "hostlink: warning: %s\n", text.c_str());
        }
    }
    lock.lock();
}

void Link::rx_loop() {
    std::vector<uint8_t> buffer(4 * INTERCOM_FRAME_SIZE);
    for(;;) {
        long n = transport_->read(buffer.data(), buffer.size());
        std::unique_lock<std::mutex> lock(mutex_);
        if(n > 0) {
            engine_.receive(buffer.data(), static_cast<size_t>(n), clock_.now());
        } else if(n != Transport::kShutdown) {
            // Any other result that is not positive means that the line is gone, which the engine
            // has to learn to change its status.
            engine_.peer_closed(clock_.now());
        }
        changed_.notify_all();
        flush_warnings(lock);
        if(n <= 0) return;
    }
}

void Link::tx_loop() {
    uint8_t chunk[INTERCOM_FRAME_SIZE];
    std::unique_lock<std::mutex> lock(mutex_);
    while(!stopping_) {
        size_t size = std::min(engine_.output_size(), sizeof(chunk));
        if(size == 0) {
            // Needs no deadline: whoever adds output notifies changed_.
            changed_.wait(lock);
            continue;
        }
        // Only this thread takes output, so the engine's front bytes stay put meanwhile.
        memcpy(chunk, engine_.output_data(), size);
        lock.unlock();
        long n = transport_->write(chunk, size);
        lock.lock();
        if(n > 0) {
            // A write may take only part of the chunk; the rest stays at the engine's front and is
            // copied again on the next pass.
            engine_.consume_output(static_cast<size_t>(n), clock_.now());
        } else {
            if(n != Transport::kShutdown) engine_.peer_closed(clock_.now());
            changed_.notify_all();
            return;
        }
        changed_.notify_all();
    }
}

void Link::timer_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while(!stopping_) {
        LinkState before = engine_.status().state;
        size_t output_before = engine_.output_size();
        engine_.tick(clock_.now());
        if(engine_.status().state != before || engine_.output_size() != output_before) {
            changed_.notify_all();
        }
        // Each notification also ends this wait, so the next deadline is read afresh after other
        // threads have used the engine.
        clock_.wait_until(lock, changed_, engine_.next_deadline());
    }
}

}  // namespace hostlink
