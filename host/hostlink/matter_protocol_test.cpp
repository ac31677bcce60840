// The Matter channel's frames as the host builds and reads them: the byte positions of every
// field, the host's refusal of values that do not fit, and texts without their terminator.
#include "hostlink/matter_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hostlink::matter {
namespace {

// The 300-byte declaration fills only part of its 512-byte field, so one frame shows the copied
// bytes, the zero fill behind them and the separately stored length.
TEST(MatterProtocol, InitializationPutsEveryFieldAtItsOffset) {
    std::vector<uint8_t> declaration(300);
    // Steps of 7 modulo 256 repeat only after 256 bytes, so a declaration copied a few bytes off
    // its place would not compare equal.
    for(size_t i = 0; i < declaration.size(); i++) declaration[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> frame;
    std::string error;
    ASSERT_TRUE(encode_initialization(0xA5, "rev B", declaration, frame, &error)) << error;
    ASSERT_EQ(frame.size(), 538u);
    EXPECT_EQ(frame[0], 0);  // Initialization
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(frame[2], 0xA5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&frame[3])), "rev B");
    // The text field is bytes 3 to 22. Byte 23 lies between it and the declaration, belongs to
    // neither and must stay 0.
    EXPECT_EQ(frame[23], 0);
    EXPECT_TRUE(std::equal(declaration.begin(), declaration.end(), frame.begin() + 24));
    // The declaration field ends at 24 + 512 = 536, so bytes 324 to 535 are its unused part.
    for(size_t i = 24 + 300; i < 536; i++) ASSERT_EQ(frame[i], 0) << "byte " << i;
    // The length is little-endian: 300 is 0x012C, so byte 536 holds 0x2C and byte 537 holds 0x01.
    EXPECT_EQ(frame[536] | frame[537] << 8, 300);
}

// One row of the limit table. `error` is the exact message expected, and an accepted row expects
// it to stay empty.
struct InitCase {
    const char* name;
    size_t text_length;
    size_t declaration_length;
    bool accepted;
    const char* error;
};

class MatterInitialization : public ::testing::TestWithParam<InitCase> {};

TEST_P(MatterInitialization, RefusesWhatDoesNotFit) {
    const InitCase& c = GetParam();
    std::vector<uint8_t> frame;
    std::string error;
    bool ok = encode_initialization(1, std::string(c.text_length, 'x'), std::vector<uint8_t>(c.declaration_length, 0x30),
                                    frame, &error);
    EXPECT_EQ(ok, c.accepted) << error;
    EXPECT_EQ(error, c.error);
    // A refused frame has no promised content, so only an accepted one is examined. With 19
    // characters the terminator is at byte 22, the last of the field.
    if(ok) {
        // the text keeps a terminator inside its 20 bytes
        EXPECT_EQ(frame[3 + c.text_length], 0);
    }
}

// Each limit is tried at its largest accepted value and one above it, with the other value well
// inside its range, so a refusal can come from one cause only. The lambda uses the row's name as
// the test's name.
INSTANTIATE_TEST_SUITE_P(
    Limits, MatterInitialization,
    ::testing::Values(InitCase{"Largest", 19, 512, true, ""}, InitCase{"Empty", 0, 0, true, ""},
                      InitCase{"TextTooLong", 20, 10, false, "the hardware version text takes at most 19 characters, not 20"},
                      InitCase{"DeclarationTooLong", 1, 513, false,
                               "a certification declaration takes at most 512 bytes, not 513"}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST(MatterProtocol, OneByteFramesCarryTheirValueAtOffset2) {
    struct Case {
        MatterIntercomFrameType type;
        uint8_t value;
    };
    for(Case c : {Case{MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn},
                  Case{MatterIntercomFrameTypeSwitchStartupMode, MatterSwitchStartupModeLast},
                  Case{MatterIntercomFrameTypeReset, 0}, Case{MatterIntercomFrameTypeCommission, 0}}) {
        std::vector<uint8_t> frame = encode(c.type, c.value);
        ASSERT_EQ(frame.size(), 538u);
        EXPECT_EQ(frame[0], c.type);
        EXPECT_EQ(frame[2], c.value);
        // 538 bytes less the type, byte 1 and the value leave 535.
        EXPECT_EQ(std::count(frame.begin() + 3, frame.end(), 0), 535) << "the rest is zero";
    }
}

// The same frame is changed one property at a time, so each refusal has a single cause. `error` is
// reused, which also shows that a new message replaces the old one.
TEST(MatterProtocol, DecodeRefusesWrongSizesAndUnknownTypes) {
    std::string error;
    std::vector<uint8_t> frame = encode(MatterIntercomFrameTypeBackendReady);
    EXPECT_TRUE(decode(frame, &error)) << error;
    frame.push_back(0);
    EXPECT_FALSE(decode(frame, &error));
    EXPECT_EQ(error, "539 bytes instead of 538");
    // Back to 538 bytes; otherwise the size would still be wrong and the type check could not be
    // seen.
    frame.pop_back();
    frame[0] = MatterIntercomFrameTypeMax;
    EXPECT_FALSE(decode(frame, &error));
    EXPECT_EQ(error, "unknown frame type 9");
}

TEST(MatterProtocol, PairingCodeTextsEndAtTheirFieldsWithoutATerminator) {
    MatterIntercomFrame frame;
    // Every byte is 'A', so neither text has a terminator and each must stop at its field's size,
    // 256 and 27 characters.
    std::memset(&frame, 'A', sizeof(frame));
    frame.type = MatterIntercomFrameTypePairingCodes;
    frame.pairing_codes.success = 1;
    PairingCodes codes = pairing_codes(frame);
    EXPECT_EQ(codes.qr_code, std::string(256, 'A'));
    EXPECT_EQ(codes.manual_code, std::string(27, 'A'));

    std::memset(frame.payload, 0, sizeof(frame.payload));
    frame.pairing_codes.success = 1;
    std::strcpy(frame.pairing_codes.qr_code, "MT:Y.K90AFN00KA0648G00");
    std::strcpy(frame.pairing_codes.manual_code, "3497-011-2332");
    codes = pairing_codes(frame);
    EXPECT_TRUE(codes.success);
    EXPECT_EQ(codes.qr_code, "MT:Y.K90AFN00KA0648G00");
    EXPECT_EQ(describe(frame), "pairing codes 3497-011-2332");
    // The manual code is still in the frame, so this shows that the success byte decides the line
    // and not the text.
    frame.pairing_codes.success = 0;
    EXPECT_EQ(describe(frame), "pairing codes failed");
}

TEST(MatterProtocol, WatchLinesNameTheDevicesReports) {
    struct Case {
        MatterIntercomFrameType type;
        uint8_t value;
        const char* line;
    };
    // State 7 is outside the named states and must appear as its number. Reset is a known type, so
    // decode() accepts it, but describe() does not count it among the device's reports.
    for(Case c : {Case{MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff, "switch Off"},
                  Case{MatterIntercomFrameTypeSwitchState, 7, "switch state 7"},
                  Case{MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusStarted, "commissioning Started"},
                  Case{MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusFailed, "commissioning Failed"},
                  Case{MatterIntercomFrameTypeFabricCountUpdate, 2, "fabrics 2"},
                  Case{MatterIntercomFrameTypeBackendReady, 0, "backend ready"},
                  Case{MatterIntercomFrameTypeReset, 0, "unexpected Reset frame"}}) {
        std::optional<MatterIntercomFrame> frame = decode(encode(c.type, c.value));
        ASSERT_TRUE(frame);
        EXPECT_EQ(describe(*frame), c.line);
    }
}

}  // namespace
}  // namespace hostlink::matter
