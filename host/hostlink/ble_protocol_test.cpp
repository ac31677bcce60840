// The host's reading of BLE frames and service data, and the names it accepts.
#include "hostlink/ble_protocol.h"

#include <gtest/gtest.h>

namespace {

namespace ble = hostlink::ble;

// The frame that goes through the round trip is then shortened step by step, so each refusal
// differs from the accepted payload by as little as possible.
TEST(BleProtocol, FrameRoundTripsAndShortOrOverlongPayloadsAreRefused) {
    ble::Frame frame = ble::service_frame(3, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, 9,
                                          {{0, BleIntercomFrameTypeRequest, 4, {55}}, {1, BleIntercomFrameTypeResponse, 2, {}}});
    std::vector<uint8_t> payload = ble::encode(frame);
    // The 14-byte header is followed by a 4-byte count and two entries of 9 bytes plus their data:
    // 9 + 1 for the first, 9 + 0 for the second. Everything after the header makes the 23 checked
    // below.
    ASSERT_EQ(payload.size(), 14u + 4 + 10 + 9);
    EXPECT_EQ(payload[10], 23) << "data_size, little-endian at offset 10";
    std::optional<ble::Frame> back = ble::decode(payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header.num, 9u);
    EXPECT_EQ(back->header.service_index, 3);
    std::vector<ble::Entry> entries;
    ASSERT_TRUE(ble::decode_entries(back->data, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].seq_num, 4u);
    EXPECT_EQ(entries[0].data, std::vector<uint8_t>{55});
    EXPECT_EQ(entries[1].frame_type, BleIntercomFrameTypeResponse);

    std::string error;
    EXPECT_FALSE(ble::decode(payload.data(), 13, &error));
    EXPECT_EQ(error, "a BLE frame of 13 bytes is shorter than its 14-byte header");
    payload.pop_back();
    EXPECT_FALSE(ble::decode(payload, &error));
    EXPECT_EQ(error, "a BLE frame announces 23 data bytes but carries 22");
    // Without its last byte the data still holds the count and entry 0 whole, but only 8 of the 9
    // bytes of entry 1. The error therefore names index 1, counted from zero.
    std::vector<uint8_t> cut(back->data.begin(), back->data.end() - 1);
    EXPECT_FALSE(ble::decode_entries(cut, entries, &error));
    EXPECT_EQ(error, "entry 1 of 2 runs past the data");
}

TEST(BleProtocol, NamesByWholeNameFirstWordOrNumber) {
    struct Case {
        const char* text;
        std::optional<uint16_t> service;
    };
    // "6" is refused because the six services are numbered 0 to 5.
    const Case cases[] = {{"Battery Service", 3}, {"battery", 3}, {"BATTERY", 3}, {"3", 3}, {"nordic", 4},
                          {"HM10 UART", 5},       {"generic", {}}, {"6", {}},     {"", {}}};
    for(const Case& c : cases) EXPECT_EQ(ble::find_service(c.text), c.service) << c.text;
    EXPECT_EQ(ble::find_characteristic(3, "Battery Level"), 0);
    EXPECT_EQ(ble::find_characteristic(3, "battery"), std::nullopt) << "both start with Battery";
    EXPECT_EQ(ble::find_characteristic(4, "uart tx"), 1);
}

TEST(BleProtocol, StatusRecordAndValues) {
    // Status takes byte 0 and the 17 address characters bytes 1 to 17, so byte 18 stays zero and
    // ends the text. A record of 18 bytes is refused below.
    std::vector<uint8_t> raw(19, 0);
    raw[0] = BleServiceStatusConnected;
    std::string address = "AA:BB:CC:DD:EE:FF";
    std::copy(address.begin(), address.end(), raw.begin() + 1);
    std::optional<ble::State> state = ble::decode_state(raw);
    ASSERT_TRUE(state);
    EXPECT_EQ(ble::status_name(state->status), "Connected");
    EXPECT_EQ(state->address, address);
    EXPECT_FALSE(ble::decode_state(std::vector<uint8_t>(18, 0)));
    EXPECT_EQ(ble::describe_value({'h', 'i', 0}), "\"hi\"");
    // One unprintable byte, 0x01, turns the whole value to hex, although 0x4b alone is a letter.
    EXPECT_EQ(ble::describe_value({0x4b, 0x01}), "0x4b01");
    EXPECT_EQ(ble::describe_value({}), "(empty)");
}

}  // namespace
