/*
 * Brings up the hardware layer inside a firmware thread, logs one line and checks that the
 * captured log UART carries it whole, colour reset and line ending included.
 */
#include <gtest/gtest.h>

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal.h"
#include "kelo_test.h"
#include "sim_board.h"

namespace {

kelo_test::BootOptions no_heap_check() {
    kelo_test::BootOptions options;
    options.check_heap = false;
    return options;
}

TEST(BoardBringUp, LogReachesTheLogUart) {
    sim_board::LogCapture log;
    kelo_test::run_firmware(
        [] {
            kelo_hal_init_early();
            kelo_hal_init();
            KELO_LOG_I("Probe", "hello");
            // The delay gives the UART simulated time to send the line before the firmware ends.
            kelo_delay_ms(10);
        },
        no_heap_check());
    EXPECT_NE(log.text().find("[Probe] \x1b[0mhello\r\n"), std::string::npos) << log.text();
}

}  // namespace
