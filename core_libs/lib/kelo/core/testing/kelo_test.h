/* Running firmware code in unit tests.
 *
 *   TEST(Thing, Works) {
 *       kelo_test::run_firmware([] {
 *           // runs in the firmware thread "Test" on the simulated CPU, in virtual time
 *           KeloSemaphore* s = kelo_semaphore_alloc(1, 0);
 *           EXPECT_EQ(kelo_semaphore_acquire(s, 10), KeloStatusErrorTimeout);
 *           kelo_semaphore_free(s);
 *       });
 *   }
 *
 *   TEST(ThingDeathTest, Crashes) {
 *       KELO_EXPECT_CRASH(kelo_test::run_firmware([] { kelo_check(false); }),
 *                         "\\[CRASH\\]\\[Test\\] kelo_check failed");
 *   }
 *
 * Each run boots a fresh simulated CPU: the core layer is prepared as at start-up (reaper
 * queue, logger), the reaper runs in a thread "Init" at the start-up priority, and the body
 * runs in a thread "Test" at normal priority. The run ends when the body returns; any thread
 * the body started must have been joined or stopped by then. After the body the firmware
 * heap's free figure must be back where it was before it (a leak check, reported as a test
 * failure).
 *
 * A crash prints its report on stderr (no log handler is registered unless the test adds
 * one) and the process exits with SIM_EXIT_CRASH: test it with KELO_EXPECT_CRASH. */
#pragma once

#include <gtest/gtest.h>
#include <sim_cpu.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelo_test {

struct BootOptions {
    /* Simulated milliseconds the body may take before the test fails. */
    uint32_t time_limit_ms = 600000;
    /* Simulated CPU: virtual time by default. */
    SimCpuConfig cpu = {SimTimeVirtual, 0, false};
    /* Fail the test when the firmware heap's free figure changed across the body. */
    bool check_heap = true;
};

/* Boots, runs `body` in the firmware thread "Test", shuts the simulated CPU down. */
void run_firmware(const std::function<void()>& body, const BootOptions& options = {});

/* From a firmware thread: runs `handler` in interrupt context (on a spare interrupt line)
 * and returns after it ran. */
void run_in_isr(const std::function<void()>& handler);

/* Records what reaches the log handlers while it exists. Create it in a firmware thread. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /* Every handler call, in order. */
    const std::vector<std::string>& pieces() const { return pieces_; }
    /* Everything received, joined. */
    std::string text() const;
    void clear() { pieces_.clear(); }

private:
    static void on_output(const uint8_t* data, size_t size, void* context);
    std::vector<std::string> pieces_;
};

/* Interrupt line used by run_in_isr. */
constexpr uint32_t kTestIrq = SIM_IRQ_COUNT - 1;

}  // namespace kelo_test

/* A firmware crash: the report on stderr matching `regex`, exit status SIM_EXIT_CRASH. */
#define KELO_EXPECT_CRASH(statement, regex)                                                  \
    do {                                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                      \
        EXPECT_EXIT(statement, ::testing::ExitedWithCode(SIM_EXIT_CRASH), regex);            \
    } while(0)
