// Time for the host side of the link, injectable so that the same code runs on the wall
// clock (the hostlink tool) and in virtual time (tests, an in-process simulated host), where
// time only moves when the owner of the clock moves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace hostlink {

// Milliseconds on a clock's own scale.
using Millis = int64_t;
// A deadline that never comes.
constexpr Millis kNever = INT64_MAX;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Millis now() const = 0;
    // Blocks on `cv` (with `lock` held, as std::condition_variable::wait) until notified or
    // until `deadline` on this clock has passed. May return early; callers loop on their
    // condition.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            Millis deadline) = 0;
    // `on_advance` is called after time moved by other means than its own passing (a virtual
    // clock stepped forward), so waiters can look at their deadlines again. It runs on the
    // thread that moved the clock and must only take the waiter's own lock and notify.
    using ListenerId = uint64_t;
    virtual ListenerId add_listener(std::function<void()> on_advance) = 0;
    virtual void remove_listener(ListenerId id) = 0;
};

// The wall clock (monotonic).
class SteadyClock final : public Clock {
public:
    static SteadyClock& instance();
    Millis now() const override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    Millis deadline) override;
    ListenerId add_listener(std::function<void()>) override { return 0; }
    void remove_listener(ListenerId) override {}
};

// A clock that moves only when told to: deterministic timeouts for tests and simulations.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Millis start = 0) : now_(start) {}
    Millis now() const override { return now_.load(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    Millis deadline) override;
    ListenerId add_listener(std::function<void()> on_advance) override;
    void remove_listener(ListenerId id) override;
    // Moves time forward by `ms` (not backwards) and wakes every waiter to re-check.
    void advance(Millis ms);

private:
    std::atomic<Millis> now_;
    std::mutex listeners_mutex_;
    std::map<ListenerId, std::function<void()>> listeners_;
    ListenerId next_id_ = 1;
};

}  // namespace hostlink
