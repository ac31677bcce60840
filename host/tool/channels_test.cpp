// Channel payloads against the device's layouts: status-light commands (6 bytes: id, preset
// or brightness, then blue, green, red, alpha) and input events (4 bytes: device, reserved,
// then button and action, switch position, or a signed little-endian encoder delta).
#include "channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace hostlink::tool {
namespace {

// Colours go in as red, green, blue and must come out reversed. The Blink row has three different
// values, so a swap shows: {0x12, 0x34, 0x56} becomes 56 34 12. Presets end in FF even for Off
// with an all-zero colour, while brightness commands leave the four bytes after the percentage
// zero.
TEST(LightsCommands, Layout) {
    struct Case {
        LightsCommand command;
        LightsCommand bytes;
    } cases[] = {
        {lights_run_preset(LightsPreset::StaticColor, {0xFF, 0x00, 0x00}), {0, 1, 0x00, 0x00, 0xFF, 0xFF}},
        {lights_run_preset(LightsPreset::Blink, {0x12, 0x34, 0x56}), {0, 4, 0x56, 0x34, 0x12, 0xFF}},
        {lights_run_preset(LightsPreset::Notification, {0, 0, 0xFF}), {0, 5, 0xFF, 0, 0, 0xFF}},
        {lights_run_preset(LightsPreset::Off, {}), {0, 0, 0, 0, 0, 0xFF}},
        {lights_set_brightness(0), {1, 0, 0, 0, 0, 0}},
        {lights_set_brightness(100), {1, 100, 0, 0, 0, 0}},
    };
    for(const Case& c : cases) EXPECT_EQ(c.command, c.bytes);
}

TEST(LightsCommands, PresetNamesAndColours) {
    // Mixed spellings such as "Fade" and "NOTIFICATION" hold the parser to ignoring case.
    const std::pair<const char*, LightsPreset> presets[] = {
        {"off", LightsPreset::Off},         {"static", LightsPreset::StaticColor},
        {"Fade", LightsPreset::Fade},       {"rainbow", LightsPreset::RainbowGradient},
        {"blink", LightsPreset::Blink},     {"NOTIFICATION", LightsPreset::Notification},
    };
    for(const auto& [name, expected] : presets) {
        LightsPreset preset;
        // ASSERT rather than EXPECT: after a failed parse `preset` may still be uninitialised, and
        // the comparison below would read it.
        ASSERT_TRUE(parse_preset(name, preset)) << name;
        EXPECT_EQ(preset, expected) << name;
    }
    LightsPreset preset;
    EXPECT_FALSE(parse_preset("sparkle", preset));
    EXPECT_FALSE(parse_preset("", preset));

    Rgb color;
    ASSERT_TRUE(parse_color("ff8000", color));
    EXPECT_EQ(std::vector<int>({color.r, color.g, color.b}), std::vector<int>({0xFF, 0x80, 0x00}));
    ASSERT_TRUE(parse_color("#0A0b0C", color));
    EXPECT_EQ(format_color(color), "0a0b0c");
    // One way to be wrong each: empty, too short, seven digits, a letter beyond F, a '#' with
    // nothing after it, and a blank among six characters.
    for(const char* bad : {"", "fff", "ff00000", "gg0000", "#", "ff 000"}) EXPECT_FALSE(parse_color(bad, color)) << bad;
}

// Encoder deltas are signed 16-bit: FD FF reads as 0xFFFD, so -3, and 00 80 as 0x8000, so -32768.
// Zero is printed without a sign. The 0xAA and 0x55 rows put noise in bytes that the event kind
// does not use, which must not change the text.
TEST(InputEvents, Described) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0}, "button Ok Press"},
        {{0, 0xAA, 1, 1}, "button Back Release"},
        {{0, 0, 2, 0}, "button Start Press"},
        {{1, 0, 0, 0x55}, "switch Tavo"},
        {{1, 0, 4, 0}, "switch Settings"},
        {{2, 0, 3, 0}, "encoder +3"},
        {{2, 0, 0xFD, 0xFF}, "encoder -3"},
        {{2, 0, 0x00, 0x80}, "encoder -32768"},
        {{2, 0, 0, 0}, "encoder 0"},
        // What a well-formed event never is: shown, not trusted.
        {{0, 0, 3, 0}, "unknown input event (4 bytes): 00 00 03 00"},
        {{0, 0, 0, 2}, "unknown input event (4 bytes): 00 00 00 02"},
        {{1, 0, 5, 0}, "unknown input event (4 bytes): 01 00 05 00"},
        {{3, 0, 0, 0}, "unknown input event (4 bytes): 03 00 00 00"},
        {{0, 0, 0}, "unknown input event (3 bytes): 00 00 00"},
        {{}, "unknown input event (0 bytes): "},
    };
    // The empty row may pass a null data(), so the size has to be looked at before the bytes.
    for(const Case& c : cases) EXPECT_EQ(describe_input_event(c.bytes.data(), c.bytes.size()), c.text);
}

// Of the 40 bytes only the first 16 are printed, then " ...". A frame without payload gets no
// colon, and its null pointer must not be read.
TEST(FrameLines, NameSizeFirstBytesAndMeta) {
    const uint8_t heartbeat[] = {IntercomMetaFrameTypeHeartbeat, 0};
    const uint8_t ready[] = {IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli};
    std::vector<uint8_t> long_payload(40, 0xAB);
    EXPECT_EQ(describe_frame(IntercomChannelIdMax, heartbeat, 2), "Meta 2 bytes: 01 00 (Heartbeat)");
    EXPECT_EQ(describe_frame(IntercomChannelIdMax, ready, 2), "Meta 2 bytes: 00 04 (ChannelReady Cli)");
    EXPECT_EQ(describe_frame(IntercomChannelIdInput, nullptr, 0), "Input 0 bytes");
    EXPECT_EQ(describe_frame(IntercomChannelIdBle, long_payload.data(), long_payload.size()),
              "Ble 40 bytes: AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB ...");
    // The set is a bit mask with bit n for channel n: Input (0) and Cli (4) set bits 0 and 4. An
    // empty mask still gives a word, "none".
    EXPECT_EQ(channel_set_names(0), "none");
    EXPECT_EQ(channel_set_names((1u << IntercomChannelIdInput) | (1u << IntercomChannelIdCli) | (1u << IntercomChannelIdDebug)),
              "Input, Cli, Debug");
}

}  // namespace
}  // namespace hostlink::tool
