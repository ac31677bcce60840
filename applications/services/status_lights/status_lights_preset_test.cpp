/* The LED's presets step by step and the PWM level of a colour component. */
#include <gtest/gtest.h>

#include <vector>

#include "kelo_test.h"
#include "status_lights/status_lights_preset.h"
#include "status_lights/testing/status_lights_testing.h"

namespace {

// Alpha counts too, so a preset that shows the right colour with another alpha is not the same.
bool same(Color a, Color b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

/* `runs` colours of a preset made with `color`. */
std::vector<Color> run(const StatusLightsPresetBase& preset, Color color, int runs) {
    // The vector is declared outside the lambda, so the colours outlive the instance, which is
    // freed before the lambda ends.
    std::vector<Color> colors;
    kelo_test::run_firmware([&] {
        void* instance = preset.alloc(color);
        // One instance serves all the runs, so index i holds the colour of step i counted from a
        // fresh state.
        for(int i = 0; i < runs; i++) colors.push_back(preset.run(instance));
        preset.free(instance);
    });
    return colors;
}

TEST(StatusLightsLevel, GammaOffsetAndFloor) {
    struct Case {
        uint8_t component;
        float brightness;
        uint16_t level;
    };
    // The expected levels are the truncated results: component 1 at full brightness gives 257 +
    // 4.5 = 261.5, hence 261, and 200 at 0.01 gives about 10.26 + 4.5 = 14.76, hence 14.
    const Case cases[] = {
        {0, 1.0f, 0},        // off stays fully off
        {0, 0.0f, 0},
        {255, 1.0f, 65535},  // full on saturates
        {255, 0.0f, 4},      // any lit component keeps the floor
        {1, 0.0f, 4},
        {1, 1.0f, 261},      // 257 per step plus the offset
        {128, 1.0f, 32900},
        {255, 0.5f, 18183},  // 0.5 ^ 1.85
        {128, 0.5f, 9129},
        {200, 0.01f, 14},
        {255, 2.0f, 65535},  // brightness outside 0..1 is clamped
        {255, -1.0f, 4},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(status_lights_scale_component(c.component, c.brightness), c.level)
            << (int)c.component << " at " << c.brightness;
    }
}

TEST(StatusLightsPreset, TableGivesEachPresetItsTiming) {
    struct Case {
        StatusLightsPreset preset;
        const StatusLightsPresetBase* record;
        uint32_t period_ms;
        uint32_t repeat_count;
        bool override_brightness;
    };
    // The timings are written out here instead of being read from the records, so changing a
    // preset's timing means changing its row as well.
    const Case cases[] = {
        {StatusLightsPresetStaticColor, &status_lights_preset_static_color, 1000, 0, false},
        {StatusLightsPresetFade, &status_lights_preset_fade, 10, 0, false},
        {StatusLightsPresetRainbowGradient, &status_lights_preset_rainbow_gradient, 16, 0, false},
        {StatusLightsPresetBlink, &status_lights_preset_blink, 500, 0, false},
        {StatusLightsPresetNotification, &status_lights_preset_notification, 500, 6, true},
    };
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetOff], nullptr);
    for(const Case& c : cases) {
        // A wrong pointer ends the test here, before the lines below read fields through the
        // table's expected record.
        ASSERT_EQ(status_lights_preset_list[c.preset], c.record) << (int)c.preset;
        EXPECT_EQ(c.record->period_ms, c.period_ms) << (int)c.preset;
        EXPECT_EQ(c.record->repeat_count, c.repeat_count) << (int)c.preset;
        EXPECT_EQ(c.record->override_brightness, c.override_brightness) << (int)c.preset;
    }
    // With the same run function, the notification's steps are covered by the blink test; only its
    // timing and brightness override differ.
    EXPECT_EQ(status_lights_preset_notification.run, status_lights_preset_blink.run);
}

TEST(StatusLightsPreset, StaticColorAlwaysShowsItsColour) {
    // The unusual alpha of 7 shows that the colour comes back whole, with no component replaced by
    // a default.
    const Color teal = {.b = 128, .g = 128, .r = 0, .a = 7};
    for(const Color& c : run(status_lights_preset_static_color, teal, 3)) EXPECT_TRUE(same(c, teal));
}

TEST(StatusLightsPreset, BlinkStartsWithTheColourThenAlternatesWithBlack) {
    const Color blue = {.b = 255, .g = 0, .r = 0, .a = 255};
    // Black carries alpha 255 because the preset builds it that way, whatever alpha the caller's
    // colour has.
    const Color black = {.b = 0, .g = 0, .r = 0, .a = 255};
    std::vector<Color> colors = run(status_lights_preset_blink, blue, 5);
    for(size_t i = 0; i < colors.size(); i++) EXPECT_TRUE(same(colors[i], i % 2 == 0 ? blue : black)) << "run " << i;
}

TEST(StatusLightsPreset, FadeIsATriangleOnTheComponentsOf128AndMore) {
    /* Red 200 fades, green 100 (below 128) stays dark. */
    std::vector<Color> colors = run(status_lights_preset_fade, {.b = 0, .g = 100, .r = 200, .a = 255}, 257);
    struct Sample {
        size_t run;
        uint8_t red;
    };
    // The samples sit where the formula changes: run 127 is the peak, run 128 the first falling
    // step (255 - 128 = 127), run 255 the dark end, and run 256 the first step after the tick
    // wrapped to 0.
    const Sample samples[] = {{0, 1}, {1, 2}, {126, 127}, {127, 128}, {128, 127}, {129, 126}, {254, 1}, {255, 0}, {256, 1}};
    for(const Sample& s : samples) EXPECT_EQ(colors[s.run].r, s.red) << "run " << s.run;
    // Tracked over all 257 colours, so a run between the samples that rose above 128 would show up
    // too.
    uint8_t highest = 0;
    for(const Color& c : colors) {
        EXPECT_EQ(c.g, 0);
        EXPECT_EQ(c.b, 0);
        highest = std::max(highest, c.r);
    }
    EXPECT_EQ(highest, 128);
}

TEST(StatusLightsPreset, RainbowWalksTheHueAndIgnoresTheColour) {
    // 257 runs are one more than a full turn of the hue, so the wrap and the step after it are
    // both seen.
    std::vector<Color> colors = run(status_lights_preset_rainbow_gradient, {.b = 1, .g = 2, .r = 3, .a = 4}, 257);
    for(size_t i = 0; i < colors.size(); i++) {
        // The preset raises the hue before converting it, hence i + 1; the cast wraps as the
        // preset's hue does, turning 256 into 0 at i = 255.
        Color expected = color_hsv_to_rgb({.h = (uint8_t)(i + 1), .s = 255, .v = 16, .a = 0});
        ASSERT_TRUE(same(colors[i], expected)) << "run " << i;
    }
    EXPECT_TRUE(same(colors[255], color_hsv_to_rgb({.h = 0, .s = 255, .v = 16, .a = 0}))) << "the hue wraps";
}

}  // namespace
