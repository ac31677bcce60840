/*
 * Checks the property frame's text cutting and its byte layout, using the real fill function on
 * frames with known old contents.
 */
#include "sl_info/sl_info_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(SlInfoFrame, TextsAreCutTo128Characters) {
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        bool last;
        std::string expected_key;
        std::string expected_value;
    };
    // The long key is 128 'k' followed by 72 'x', so a cut even one character late would show an
    // 'x'.
    const Case cases[] = {
        {"short texts", "sl_firmware_commit", "0123abcd", false, "sl_firmware_commit", "0123abcd"},
        {"a 200-character key", std::string(128, 'k') + std::string(72, 'x'), "v", true, std::string(128, 'k'), "v"},
        {"exactly 128 characters", "k", std::string(128, 'v'), false, "k", std::string(128, 'v')},
        {"empty texts", "", "", true, "", ""},
    };
    for(const Case& c : cases) {
        SlInfoIntercomFrame frame;
        // Non-zero filler, so a terminator the fill function forgot cannot pass as a zero already
        // in memory.
        memset(&frame, 0xA5, sizeof frame);
        sl_info_frame_fill(&frame, c.key.c_str(), c.value.c_str(), c.last);
        EXPECT_EQ(frame.key[SL_INFO_TEXT_MAX], '\0') << c.name;
        EXPECT_EQ(frame.value[SL_INFO_TEXT_MAX], '\0') << c.name;
        EXPECT_EQ(std::string(frame.key), c.expected_key) << c.name;
        EXPECT_EQ(std::string(frame.value), c.expected_value) << c.name;
        EXPECT_EQ(frame.is_last, c.last ? 1 : 0) << c.name;
    }
}

// Each text takes 128 characters plus NUL: value starts at 129, is_last at 2 * 129 = 258.
TEST(SlInfoFrame, LayoutOnTheWire) {
    EXPECT_EQ(offsetof(SlInfoIntercomFrame, key), 0u);
    EXPECT_EQ(offsetof(SlInfoIntercomFrame, value), 129u);
    EXPECT_EQ(offsetof(SlInfoIntercomFrame, is_last), 258u);
}

}  // namespace
