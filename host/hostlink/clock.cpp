#include "hostlink/clock.h"

#include <chrono>

namespace hostlink {

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

Millis SteadyClock::now() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             Millis deadline) {
    if(deadline == kNever) {
        cv.wait(lock);
        return;
    }
    using namespace std::chrono;
    cv.wait_until(lock, steady_clock::time_point(milliseconds(deadline)));
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             Millis deadline) {
    // Time cannot pass on its own: only a notification (an event, or advance() through the
    // waiter's listener) can end the wait. The listener takes the waiter's lock before it
    // notifies, so a step made between the caller's check and this wait is not missed.
    if(now() < deadline) {
        cv.wait(lock);
    }
}

Clock::ListenerId ManualClock::add_listener(std::function<void()> on_advance) {
    std::lock_guard<std::mutex> guard(listeners_mutex_);
    ListenerId id = next_id_++;
    listeners_.emplace(id, std::move(on_advance));
    return id;
}

void ManualClock::remove_listener(ListenerId id) {
    std::lock_guard<std::mutex> guard(listeners_mutex_);
    listeners_.erase(id);
}

void ManualClock::advance(Millis ms) {
    if(ms < 0) ms = 0;
    // Held while calling, so a listener removed by its owner is never called afterwards.
    std::lock_guard<std::mutex> guard(listeners_mutex_);
    now_ += ms;
    for(auto& entry : listeners_) entry.second();
}

}  // namespace hostlink
