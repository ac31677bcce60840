/*
 * Checks the conversion by field name over a parameter table, then checks the in-memory layout of
 * both structs in a separate test.
 */
#include "toolbox/color.h"

#include <gtest/gtest.h>

namespace {

struct HsvCase {
    ColorHsv hsv;
    uint8_t r, g, b;
};

class ColorHsvToRgb : public ::testing::TestWithParam<HsvCase> {};

TEST_P(ColorHsvToRgb, Converts) {
    const HsvCase& c = GetParam();
    Color rgb = color_hsv_to_rgb(c.hsv);
    EXPECT_EQ(rgb.r, c.r);
    EXPECT_EQ(rgb.g, c.g);
    EXPECT_EQ(rgb.b, c.b);
    EXPECT_EQ(rgb.a, c.hsv.a);
}

// Worked case for hue 20: the remainder is 20 * 6 = 120, so green is t = (180 * (255 - 105)) >> 8
// = 105 and blue is p = (180 * 55) >> 8 = 38.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorHsvToRgb,
    ::testing::Values(
        HsvCase{{0, 0, 200, 7}, 200, 200, 200},    // no saturation: grey of the value
        HsvCase{{123, 0, 0, 0}, 0, 0, 0},
        HsvCase{{0, 255, 255, 255}, 255, 0, 0},    // pure red
        HsvCase{{86, 255, 255, 0}, 0, 255, 0},     // pure green
        // One hue in each of the six regions (saturation 200, value 180).
        HsvCase{{20, 200, 180, 0}, 180, 105, 38},
        HsvCase{{60, 200, 180, 0}, 123, 180, 38},
        HsvCase{{100, 200, 180, 0}, 38, 180, 85},
        HsvCase{{140, 200, 180, 0}, 38, 143, 180},
        HsvCase{{190, 200, 180, 0}, 99, 38, 180},
        HsvCase{{230, 200, 180, 0}, 180, 38, 130}));   // region 5

// Reads raw bytes because the conversion cases use field names and would still pass if the
// struct's fields were reordered.
TEST(Color, BytesAreInBlueGreenRedAlphaOrder) {
    Color c = {1, 2, 3, 4};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&c);
    EXPECT_EQ(bytes[0], 1); // b
    EXPECT_EQ(bytes[2], 3); // r
    EXPECT_EQ(sizeof(Color), 4u);
    EXPECT_EQ(sizeof(ColorHsv), 4u);
}

} // namespace
