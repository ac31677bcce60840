/*
 * Pins down the wire format on the build machine, with no serial port or kernel: CRC values, the
 * exact bytes of a heartbeat frame, the splitting limit, what the check covers and the channel
 * names. Frames are mostly built with intercom_build_frame, then altered and passed to
 * intercom_frame_is_valid.
 */
#include "intercom/intercom_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(IntercomFrame, CrcCheckValues) {
    EXPECT_EQ(intercom_crc16(0, "123456789", 9), 0xEF6F);
    // Channel 11, size 2 with its low byte first, type 1 and the reserved 0: the bytes
    // HeartbeatFrameOnTheWire expects at the start of its frame.
    const uint8_t heartbeat[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(intercom_crc16(0, heartbeat, sizeof(heartbeat)), 0x2EE5);
    // Chaining over pieces gives the same value as one pass.
    EXPECT_EQ(intercom_crc16(intercom_crc16(0, "1234", 4), "56789", 5), 0xEF6F);
}

TEST(IntercomFrame, HeartbeatFrameOnTheWire) {
    IntercomFrame frame;
    // A non-zero fill makes bytes the builder leaves alone recognisable; raw[5] is the first after
    // 3 header and 2 payload bytes.
    memset(&frame, 0xAA, sizeof(frame));
    const IntercomMetaFrame meta = {.type = IntercomMetaFrameTypeHeartbeat, .heartbeat_reserved = 0};
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdMax, &meta, sizeof(meta)), 2u);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&frame);
    const uint8_t head[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(memcmp(raw, head, sizeof(head)), 0);
    EXPECT_EQ(raw[5], 0xAA) << "bytes beyond the payload keep what they held";
    // The check 0x2EE5 lies low byte first in the last two bytes, however short the payload is.
    EXPECT_EQ(raw[1022], 0xE5);
    EXPECT_EQ(raw[1023], 0x2E);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, BuildTakesAtMostOneFramesPayload) {
    static uint8_t payload[1500];
    for(size_t i = 0; i < sizeof(payload); i++) payload[i] = (uint8_t)i;
    IntercomFrame frame;
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdCli, payload, 1019), 1019u);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    // One byte over the limit: 1019 are taken and the last is left for the caller's next frame,
    // built below from payload + 1019.
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdCli, payload, 1020), 1019u);
    EXPECT_EQ(frame.data_size, 1019);
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdCli, payload + 1019, 1), 1u);
    EXPECT_EQ(frame.data[0], payload[1019]);
    // Only the header is covered here, so the frame is valid although its data still holds the
    // previous payload byte.
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdInput, nullptr, 0), 0u);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, ValidityCoversSizeHeaderAndPayloadOnly) {
    uint8_t payload[16] = {1, 2, 3, 4};
    IntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    intercom_build_frame(&frame, IntercomChannelIdBle, payload, 4);
    ASSERT_TRUE(intercom_frame_is_valid(&frame));

    IntercomFrame beyond = frame;
    // With data_size 4, index 4 is the first byte outside the check and 1018 the last of the
    // payload area.
    beyond.data[4] ^= 0xFF;
    beyond.data[1018] ^= 0xFF;
    EXPECT_TRUE(intercom_frame_is_valid(&beyond)) << "bytes beyond data_size are not covered";

    struct Case {
        const char* what;
        void (*spoil)(IntercomFrame*);
    };
    // Each case spoils its own copy of the valid frame, so failures cannot mask one another. Size
    // 5 alters the header and also draws data[4] into the CRC.
    const Case cases[] = {
        {"payload byte", [](IntercomFrame* f) { f->data[3] ^= 1; }},
        {"channel", [](IntercomFrame* f) { f->channel_id = IntercomChannelIdCli; }},
        {"size", [](IntercomFrame* f) { f->data_size = 5; }},
        {"check", [](IntercomFrame* f) { f->check ^= 0x8000; }},
    };
    for(const Case& c : cases) {
        IntercomFrame spoilt = frame;
        c.spoil(&spoilt);
        EXPECT_FALSE(intercom_frame_is_valid(&spoilt)) << c.what;
    }
}

TEST(IntercomFrame, SizeAboveOneFrameIsInvalidWhateverTheCheck) {
    IntercomFrame frame;
    memset(&frame, 0x5A, sizeof(frame));
    frame.channel_id = IntercomChannelIdCli;
    // The largest accepted size, so that 1020 in the loop below tests the exact boundary.
    frame.data_size = 1019;
    frame.check = intercom_frame_get_checksum(&frame);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    // 0xFFFF is the most the field can hold; a CRC over that many bytes would run far past the
    // frame, so the size alone must decide.
    for(uint16_t size : {uint16_t(1020), uint16_t(0xFFFF)}) {
        frame.data_size = size;
        // A check computed the way a careless sender would (over the whole frame body).
        frame.check = intercom_crc16(0, &frame, INTERCOM_FRAME_CHECK_OFFSET);
        EXPECT_FALSE(intercom_frame_is_valid(&frame)) << size;
    }
}

// Checking the first, last and some middle entries reveals a name inserted or dropped without its
// id.
TEST(IntercomFrame, ChannelNames) {
    EXPECT_STREQ(intercom_channel_names[IntercomChannelIdInput], "Input");
    EXPECT_STREQ(intercom_channel_names[IntercomChannelIdWifiControl], "Wifi");
    EXPECT_STREQ(intercom_channel_names[IntercomChannelIdCli], "Cli");
    EXPECT_STREQ(intercom_channel_names[IntercomChannelIdSlInfo], "SlInfo");
    EXPECT_STREQ(intercom_channel_names[IntercomChannelIdDebug], "Debug");
}

}  // namespace
