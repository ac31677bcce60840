// The status LED driven by the host over channel 3, seen on the board's PWM channels.
#include <algorithm>

#include "lights_fixture.h"

namespace {

using namespace lights_test;

// Sends raw commands to the firmware and reads the result from the PWM duties, or from a LedTrace
// where the timing matters.
class StatusLightsScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device_.run_until_ready(kLights)) << device_.log();
        /* the start-up's log lines are written before the first command's effect is measured */
        device_.run(300);
    }

    // Returns 20 ms after sending, so the caller can check the duties at once. Tests that measure
    // time have to count these 20 ms.
    void command(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(device_.send(kLights, bytes.data(), bytes.size()), bytes.size());
        device_.run(20);
    }

    // GoogleTest builds a new fixture for each test, so no preset or brightness carries over from
    // one test to the next.
    FirmwareWithHost device_{with_host()};
};

// The brightness is changed both under a running preset and between presets, so it must rescale
// the current colour and also apply to the next one.
TEST_F(StatusLightsScenario, BrightnessScalesEveryPresetAndKeepsTheFloorOfFour) {
    command(run_preset(StatusLightsPresetStaticColor, 255, 0, 0));
    EXPECT_EQ(duties(), lit(65535, 0, 0));
    command(set_brightness(0));
    // Only red is raised to the floor; green and blue were 0 and must stay 0.
    EXPECT_EQ(duties(), lit(4, 0, 0)) << "a lit component never goes below level 4";
    command(run_preset(StatusLightsPresetStaticColor, 0, 255, 0));
    EXPECT_EQ(duties(), lit(0, 4, 0)) << "the brightness outlives the preset";
    command(set_brightness(50));
    // The scale is not linear: 50 % gives 18183 of 65535, about 28 % of the full level.
    EXPECT_EQ(duties(), lit(0, 18183, 0));
    command(set_brightness(100));
    EXPECT_EQ(duties(), lit(0, 65535, 0));
}

TEST_F(StatusLightsScenario, NotificationFlashesThreeTimesAtFullBrightnessThenGoesDark) {
    command(set_brightness(30));
    // Created after the brightness command, so the trace holds only the changes the notification
    // makes.
    LedTrace trace;
    command(run_preset(StatusLightsPresetNotification, 0, 0, 255));
    // The sixth change is due 2500 ms after the first, so this run leaves well over a second in
    // which an unwanted seventh would show.
    device_.run(4000);
    std::vector<LedTrace::Change> changes = trace.changes();
    ASSERT_EQ(changes.size(), 6u) << "on, off, on, off, on, off";
    uint32_t start = changes[0].at;
    for(size_t i = 0; i < changes.size(); i++) {
        bool on = i % 2 == 0;
        /* whole milliseconds: the work before the first change moves it within its millisecond */
        EXPECT_NEAR(changes[i].at, start + 500 * i, 1u) << "change " << i;
        EXPECT_EQ(changes[i].led.on, on) << "change " << i;
        // The 30 % set before must not dim the flashes: 255 is expected, as at full brightness.
        EXPECT_EQ(changes[i].led.blue8(), on ? 255 : 0) << "change " << i << ": full brightness";
        EXPECT_EQ(changes[i].led.red, 0) << "change " << i;
    }
    EXPECT_FALSE(duties().running) << "the outputs are switched off after the sixth run";
}

TEST_F(StatusLightsScenario, FadeMovesOnlyTheComponentsOf128AndMore) {
    command(run_preset(StatusLightsPresetFade, 200, 100, 0));
    // Together these prove a rise followed by a fall; the minimum counts only from the latest peak
    // on.
    uint32_t highest = 0, lowest_after_peak = UINT32_MAX;
    bool green_lit = false, blue_lit = false;
    // Sampling every millisecond is needed to catch the exact peak, which a coarser step could
    // miss.
    for(int ms = 0; ms < 2600; ms++) {
        device_.run(1);
        Duties now = duties();
        ASSERT_TRUE(now.running);
        green_lit |= now.green != 0;
        blue_lit |= now.blue != 0;
        // A new peak restarts the minimum. Otherwise the dark start of the fade would already pass
        // for the fall back to 0.
        if(now.red > highest) {
            highest = now.red;
            lowest_after_peak = UINT32_MAX;
        }
        lowest_after_peak = std::min(lowest_after_peak, now.red);
    }
    // Compared as a duty: 32900 of 65536 is about half of the PWM period.
    EXPECT_EQ(highest, duty_of(32900)) << "red peaks at 128 of 255";
    EXPECT_EQ(lowest_after_peak, 0u) << "and falls back to dark";
    EXPECT_FALSE(green_lit) << "green 100 is below 128";
    EXPECT_FALSE(blue_lit);
}

TEST_F(StatusLightsScenario, NewPresetRestartsTheTimingFromItsFirstRun) {
    command(run_preset(StatusLightsPresetBlink, 255, 0, 0));
    device_.run(680);  // in the dark half of the second period
    // Tracing starts while the LED is dark, so the first change recorded is the new preset
    // lighting up.
    LedTrace trace;
    command(run_preset(StatusLightsPresetBlink, 0, 255, 0));
    device_.run(1000);
    std::vector<LedTrace::Change> changes = trace.changes();
    ASSERT_GE(changes.size(), 2u);
    EXPECT_TRUE(changes[0].led.on);
    EXPECT_EQ(changes[0].led.green8(), 255);
    EXPECT_FALSE(changes[1].led.on);
    // A timer still running from the old preset would cut the first green flash short of its 500
    // ms.
    EXPECT_NEAR(changes[1].at - changes[0].at, 500u, 1u) << "whole milliseconds";
}

// Sends Off both before anything was lit and after a static colour. The first Off carries full
// white, which must be ignored.
TEST_F(StatusLightsScenario, OffWhileDarkStaysDark) {
    command(run_preset(StatusLightsPresetOff, 255, 255, 255));
    EXPECT_FALSE(duties().running);
    command(run_preset(StatusLightsPresetStaticColor, 0, 0, 255));
    EXPECT_EQ(duties(), lit(0, 0, 65535));
    command(run_preset(StatusLightsPresetOff, 0, 0, 0));
    EXPECT_FALSE(duties().running);
    EXPECT_FALSE(sim_board::led().on);
}

// Red is lit first, so that a malformed command which took effect could show in the duties.
TEST_F(StatusLightsScenario, MalformedCommandsAreDroppedWithAWarning) {
    command(run_preset(StatusLightsPresetStaticColor, 255, 0, 0));
    const Duties red = lit(65535, 0, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* warning;
    };
    // The bytes are the command id, preset or percent, blue, green, red and one more. The rows for
    // id 2 and for presets 6 and 255 carry green, which would differ from the red already lit.
    const Case cases[] = {
        {"five bytes", {0, 1, 0, 0, 255}, "Command dropped: 5 bytes received, a command is 6 bytes"},
        {"seven bytes", {0, 1, 0, 0, 255, 255, 0}, "Command dropped: 7 bytes received, a command is 6 bytes"},
        {"one byte", {1}, "Command dropped: 1 bytes received, a command is 6 bytes"},
        {"command id 2", {2, 1, 0, 255, 0, 255}, "Command dropped: unknown command id 2"},
        {"command id 255", {255, 0, 0, 0, 0, 0}, "Command dropped: unknown command id 255"},
        {"preset 6", {0, 6, 0, 255, 0, 255}, "RunPreset dropped: unknown preset 6 (0 to 5)"},
        {"preset 255", {0, 255, 0, 255, 0, 255}, "RunPreset dropped: unknown preset 255 (0 to 5)"},
        {"brightness 101", {1, 101, 0, 0, 0, 0}, "SetBrightness dropped: 101 % is above 100 %"},
        {"brightness 255", {1, 255, 0, 0, 0, 0}, "SetBrightness dropped: 255 % is above 100 %"},
    };
    for(const Case& c : cases) {
        command(c.bytes);
        EXPECT_TRUE(has(device_.log(), std::string("[StatusLights] \x1b[0m") + c.warning)) << c.name << "\n" << device_.log();
        EXPECT_EQ(duties(), red) << c.name;
    }
    // Dropping a command must not disturb the link itself.
    EXPECT_TRUE(device_.host().status().ok());
    // Level 4 on red shows two things: the commands are still handled, and the red preset survived
    // all the rejected ones.
    command(set_brightness(0));
    EXPECT_EQ(duties(), lit(4, 0, 0)) << "a valid command after them still works";
}

TEST_F(StatusLightsScenario, LedGoesDarkWhenTheLinkFails) {
    command(run_preset(StatusLightsPresetBlink, 255, 255, 255));
    device_.host().stop_reading();
    EXPECT_TRUE(device_.run_until([] { return !duties().running; }, 8000)) << device_.log();
    // Long enough for both 500 ms halves of a blink, so a timer left running would switch the LED
    // on again.
    device_.run(1000);
    EXPECT_FALSE(duties().running) << "the timer stopped with the preset";
    EXPECT_TRUE(has(device_.log(), "Other side is not responding")) << device_.log();
}

}  // namespace
