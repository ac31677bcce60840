/* Shared pieces of the board tests: the hardware layer brought up inside a firmware thread,
 * a scripted host on the host link, waiting in simulated time. */
#pragma once

#include <gtest/gtest.h>
#include <sim_cpu.h>

#include <deque>
#include <functional>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo_hal/kelo_hal.h"
#include "kelo_hal/kelo_hal_clock.h"
#include "kelo_hal/kelo_hal_interrupt.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_test.h"
#include "sim_board.h"

namespace board_test {

/* The early stage, the clocks, the interrupt layer and the pin-interrupt lines: enough for a
 * driver test (run it first in a test body). */
inline void hal_up() {
    kelo_hal_init_early();
    kelo_hal_clock_init();
    kelo_hal_interrupt_init();
    kelo_hal_resources_init();
}

/* Waits in simulated time, a millisecond at a time, until `done` (at most `limit_ms`). */
inline bool wait_for(const std::function<bool()>& done, uint32_t limit_ms = 1000) {
    for(uint32_t i = 0; i < limit_ms && !done(); i++) kelo_delay_ms(1);
    return done();
}

/* A host that records what the device sent (or, with `echo`, sends it back), sends what the
 * test queued, and takes bytes only from `ready_from` (a simulated cycle count) on. */
class FakeHost : public sim_board::HostLinkPeer {
public:
    std::vector<uint8_t> received;
    std::deque<uint8_t> to_send;
    uint64_t ready_from = 0;
    bool echo = false;

    void on_device_bytes(const uint8_t* data, size_t size) override {
        if(echo) to_send.insert(to_send.end(), data, data + size);
        else received.insert(received.end(), data, data + size);
    }
    bool ready_to_receive() override { return sim_cpu_now() >= ready_from; }
    size_t available() override { return to_send.size(); }
    size_t read(uint8_t* data, size_t max) override {
        size_t n = 0;
        while(n < max && !to_send.empty()) {
            data[n++] = to_send.front();
            to_send.pop_front();
        }
        return n;
    }
};

/* Test data: 0, 1, 2, ... */
inline std::vector<uint8_t> pattern(size_t size, uint8_t start = 0) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(start + i * 7);
    return bytes;
}

/* Every board setting back to its default around a test. */
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { sim_board::reset_settings(); }
    void TearDown() override { sim_board::reset_settings(); }
};

#define CRASH_REPORT(text) "\\[CRASH\\]\\[Test\\] " text

}  // namespace board_test
