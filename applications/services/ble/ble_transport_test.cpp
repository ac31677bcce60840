// The transmitter's answers to a busy processor: indications retried while one is in
// progress, notifications held while its buffers are full, in virtual time.
#include <gtest/gtest.h>
#include <sim_ble_controller.h>

#include <string>

#include "ble/ble_transport.h"
#include "kelo/core/kernel.h"
#include "kelo_test.h"
#include "si91x_nwp.h"

namespace {

// Drives the transmitter against a simulated radio processor and checks its answers through return
// values, queue length, elapsed ticks and log text. Both tests run inside with_processor, which
// brackets the body with a settings reset and the processor's running flag. Failures are injected
// by call name and count, so those counts must match the tries the transmitter makes. Indications
// are tested as calls that block while they retry; notifications need an event loop, which a
// one-shot timer stops.
const uint8_t kPhone[6] = {1, 2, 3, 4, 5, 6};

// Counts without overlap, because each search resumes after the whole match: "aa" in "aaaa" is
// found at 0 and 2, giving 2. `part` must not be empty, or the search would never advance.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for(size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// A failed ASSERT in `body` returns from `body` only, so the processor is still switched off and
// the settings are still reset for the next test.
void with_processor(const std::function<void()>& body) {
    sim_board::ble_reset_settings();
    kelo_test::run_firmware([&] {
        si91x_nwp_set_running(true);
        body();
        si91x_nwp_set_running(false);
    });
    sim_board::ble_reset_settings();
}

TEST(BleTransmitter, AnIndicationInProgressIsRetriedFourTimesAndWarnedOncePerConnection) {
    with_processor([] {
        kelo_test::LogCapture log;
        BleTransmitter* transmitter = ble_transmitter_alloc();
        // Eight answers are two sends of four tries each.
        sim_board::ble_fail_calls("rsi_ble_indicate_value", RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS, 8);
        const uint8_t value[3] = {7, 8, 9};
        uint32_t start = kelo_get_tick();
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, kPhone, 0x20, 3, value, BLE_CCCD_INDICATE));
        // four tries, each followed by 100 ms (and the warning's few milliseconds on the log line)
        EXPECT_GE(kelo_get_tick() - start, 4u * BLE_INDICATE_RETRY_DELAY_MS);
        // A fifth wait would reach 500 ms and fail here.
        EXPECT_LT(kelo_get_tick() - start, 5u * BLE_INDICATE_RETRY_DELAY_MS);
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, kPhone, 0x20, 3, value, BLE_CCCD_INDICATE));
        // The log is never cleared, so the counts run over the whole test. 0020 is the handle
        // 0x20; FFFFFFD9 is the injected error, -39, as 32-bit hex.
        EXPECT_EQ(count(log.text(), "Indicate retry: 0020"), 1u) << log.text();
        EXPECT_EQ(count(log.text(), "Indication failed: FFFFFFD9"), 2u) << log.text();
        EXPECT_EQ(sim_board::ble_take_failure("rsi_ble_indicate_value"), 0) << "every injected answer was used";

        ble_transmitter_reset(transmitter);  // the next connection warns again
        sim_board::ble_fail_calls("rsi_ble_indicate_value", RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS, 4);
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, kPhone, 0x20, 3, value, BLE_CCCD_INDICATE));
        EXPECT_EQ(count(log.text(), "Indicate retry: 0020"), 2u);
        ble_transmitter_free(transmitter);
    });
}

TEST(BleTransmitter, FullBuffersHoldNotificationsThenDropThemUntilBuffersAreFree) {
    with_processor([] {
        kelo_test::LogCapture log;
        BleTransmitter* transmitter = ble_transmitter_alloc();
        KeloEventLoop* loop = kelo_event_loop_alloc();
        ble_transmitter_subscribe(transmitter, loop, nullptr);
        const uint8_t value[2] = {1, 2};
        for(int i = 0; i < 3; i++) {
            // True means accepted into the queue; nothing has gone to the processor yet.
            EXPECT_TRUE(ble_transmitter_send_chunk(transmitter, kPhone, 0x30, 2, value, BLE_CCCD_NOTIFY));
        }
        EXPECT_EQ(ble_transmitter_queued(transmitter), 3u) << "held until the link is tuned";
        // the first try finds the buffers full, and no more-data signal comes within 500 ms
        sim_board::ble_fail_calls("rsi_ble_notify_value", RSI_ERROR_BLE_DEV_BUF_FULL, 1);
        ble_transmitter_enable_notifications(transmitter);
        KeloEventLoopTimer* stop = kelo_event_loop_timer_alloc(
            loop, [](void* context) { kelo_event_loop_stop(static_cast<KeloEventLoop*>(context)); },
            KeloEventLoopTimerTypeOnce, loop);
        // 1000 ms outlasts the 500 ms wait for the more-data signal, so the timeout falls within
        // this run.
        kelo_event_loop_timer_start(stop, 1000);
        kelo_event_loop_run(loop);
        EXPECT_EQ(ble_transmitter_queued(transmitter), 0u);
        EXPECT_EQ(count(log.text(), "Notify timeout"), 1u) << log.text();
        // A real try would be refused for want of a connection and logged as an error, so zero
        // errors shows that neither was attempted.
        EXPECT_EQ(count(log.text(), "Notify error"), 0u) << "the other two were dropped without a try";

        ble_transmitter_need_more_data(transmitter);
        EXPECT_NE(log.text().find("Restore more data"), std::string::npos);
        EXPECT_TRUE(ble_transmitter_send_chunk(transmitter, kPhone, 0x30, 2, value, BLE_CCCD_NOTIFY));
        kelo_event_loop_timer_start(stop, 10);
        kelo_event_loop_run(loop);
        // tried again: this processor has no connection, so it refuses
        EXPECT_EQ(count(log.text(), "Notify error: FFFFFFD6"), 1u) << log.text();

        // a disconnection drops what is queued and holds the next ones again
        ble_transmitter_reset(transmitter);
        // Accepted as before, but the reset took back the enabling, so the run below leaves it
        // queued.
        EXPECT_TRUE(ble_transmitter_send_chunk(transmitter, kPhone, 0x30, 2, value, BLE_CCCD_NOTIFY));
        kelo_event_loop_timer_start(stop, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(ble_transmitter_queued(transmitter), 1u);
        ble_transmitter_reset(transmitter);
        EXPECT_EQ(ble_transmitter_queued(transmitter), 0u);

        // The timer and the subscription both hang on the loop, so they go before it.
        kelo_event_loop_timer_free(stop);
        ble_transmitter_unsubscribe(transmitter, loop);
        kelo_event_loop_free(loop);
        ble_transmitter_free(transmitter);
    });
}

}  // namespace
