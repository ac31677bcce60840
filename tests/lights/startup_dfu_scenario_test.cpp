// Start/Pause held at power-up: the DFU warning on the LED of the whole firmware, with and
// without a host on the link.
#include "lights_fixture.h"

namespace {

using namespace lights_test;
using sim_board::Button;
using Events = std::vector<std::vector<uint8_t>>;

constexpr uint8_t kOrangeGreen8 = 42409 >> 8;  // green 165 at full brightness

bool orange(const sim_board::Led& led) {
    return led.on && led.red8() == 255 && led.green8() == kOrangeGreen8 && led.blue == 0;
}
bool red(const sim_board::Led& led) {
    return led.on && led.red8() == 255 && led.green == 0 && led.blue == 0;
}

struct Boot {
    explicit Boot(bool held, bool host) {
        FirmwareOptions options = with_host();
        options.attach_host = host;
        options.at_power_on = [this, held] {
            trace.start();
            if(held) sim_board::press(Button::StartPause);
        };
        device = std::make_unique<FirmwareWithHost>(std::move(options));
    }
    LedTrace trace;
    std::unique_ptr<FirmwareWithHost> device;
};

/* One boot per process: each case is its own test. */
void expect_no_led_activity(bool host) {
    Boot boot(false, host);
    boot.device->run(4000);
    EXPECT_TRUE(boot.trace.changes().empty()) << describe(boot.trace.changes());
    EXPECT_FALSE(duties().running);
}

TEST(StartupDfuScenario, NotHeldLeavesTheLedAloneWithAHost) {
    expect_no_led_activity(true);
}

TEST(StartupDfuScenario, NotHeldLeavesTheLedAloneWithoutAHost) {
    expect_no_led_activity(false);
}

TEST(StartupDfuScenario, ReleasedAfterOneSecondBlinksOrangeThenGoesDark) {
    Boot boot(true, false);
    boot.device->run(1000);
    ASSERT_TRUE(duties().running) << "the warning runs";
    sim_board::release(Button::StartPause);
    uint32_t released = FirmwareWithHost::now();
    ASSERT_TRUE(boot.device->run_until([] { return !duties().running; }, 100)) << describe(boot.trace.changes());
    EXPECT_LE(FirmwareWithHost::now() - released, 30u) << "off once the release has settled";
    boot.device->run(1000);
    std::vector<LedTrace::Change> changes = boot.trace.changes();
    ASSERT_EQ(changes.size(), 2u) << "one flash of 500 ms, then dark for good\n" << describe(changes);
    EXPECT_TRUE(orange(changes[0].led)) << describe(changes);
    EXPECT_LT(changes[0].at, 100u);
    EXPECT_FALSE(changes[1].led.on);
    /* the trace stamps whole milliseconds; the work before the first change (a log line on the
     * polled log UART) moves it within its millisecond */
    EXPECT_NEAR(changes[1].at - changes[0].at, 500u, 1u) << "blinks every 500 ms";
    EXPECT_FALSE(duties().running);
}

TEST(StartupDfuScenario, HeldPastThreeSecondsWithoutHostBlinksOrangeThenStaysRed) {
    Boot boot(true, false);
    boot.device->run(6000);
    std::vector<LedTrace::Change> changes = boot.trace.changes();
    ASSERT_GE(changes.size(), 2u) << describe(changes);
    const LedTrace::Change& last = changes.back();
    uint32_t start = changes[0].at;
    EXPECT_TRUE(red(last.led)) << describe(changes);
    EXPECT_GE(last.at - start, 3000u) << describe(changes);
    EXPECT_LE(last.at - start, 3010u) << describe(changes);
    /* Before it, orange and dark by turns every 500 ms, without a pause. */
    for(size_t i = 0; i + 1 < changes.size(); i++) {
        EXPECT_TRUE(i % 2 == 0 ? orange(changes[i].led) : !changes[i].led.on) << i << "\n" << describe(changes);
        EXPECT_NEAR(changes[i].at, start + 500 * i, 5) << i << "\n" << describe(changes);
    }
    EXPECT_GE(changes.size(), 7u) << "three flashes\n" << describe(changes);
    EXPECT_EQ(duties(), lit(65535, 0, 0)) << "and stays red";
    /* The link gave up within its 2000 ms budget; the warning went on regardless. */
    EXPECT_TRUE(has(boot.device->log(), "Failed to sync with the other side"));
}

TEST(StartupDfuScenario, HeldWithTheHostSynchronisedEndsTheWarningAtOnce) {
    Boot boot(true, true);
    ASSERT_TRUE(boot.device->run_until_ready(kInput)) << boot.device->log();
    boot.device->run(1000);
    for(const LedTrace::Change& c : boot.trace.changes()) {
        EXPECT_FALSE(red(c.led)) << "at " << c.at;
        EXPECT_LT(c.at, 100u) << "the warning ends with the synchronisation";
    }
    EXPECT_FALSE(duties().running);
    Events events = input_events(*boot.device);
    EXPECT_NE(std::find(events.begin(), events.end(), button_event(InputButtonStart, InputActionPress)), events.end())
        << "the host learns the held button";
}

}  // namespace
