// What a frame from the host may do on the Matter channel before the stack sees it, and the
// manual pairing code's form.
#include "matter/matter_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo/core/log.h"
#include "kelo_test.h"

namespace {

// What the handlers were asked, one line per call.
struct Calls {
    // The tests compare this whole list, so an extra call or a wrong order fails as surely as a
    // missing call.
    std::vector<std::string> lines;
    std::vector<uint8_t> declaration;
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// the handler table. The record reaches them through the context pointer instead, so `calls` must
// outlive the channel.
MatterChannelHandlers recording(Calls* calls) {
    MatterChannelHandlers h{};
    h.initialization = [](const uint8_t* declaration, size_t size, uint8_t version, const char* text, void* c) {
        Calls* calls = static_cast<Calls*>(c);
        // The bytes are copied because the pointer refers to the frame and is valid only during
        // the call.
        calls->declaration.assign(declaration, declaration + size);
        calls->lines.push_back("initialization " + std::to_string(size) + " " + std::to_string(version) + " " + text);
    };
    h.switch_state = [](bool on, void* c) { static_cast<Calls*>(c)->lines.push_back(on ? "switch on" : "switch off"); };
    h.startup_mode = [](uint8_t mode, void* c) {
        static_cast<Calls*>(c)->lines.push_back("startup " + std::to_string(mode));
    };
    h.reset = [](void* c) { static_cast<Calls*>(c)->lines.push_back("reset"); };
    h.commission = [](void* c) { static_cast<Calls*>(c)->lines.push_back("commission"); };
    h.context = calls;
    return h;
}

MatterIntercomFrame frame_of(uint8_t type, uint8_t value = 0) {
    MatterIntercomFrame frame;
    // Clearing the whole frame gives the fields that a test leaves alone a known value of 0, and
    // also terminates any shorter version text copied in later.
    std::memset(&frame, 0, sizeof(frame));
    frame.type = type;
    // The first payload byte shares its place with `state` and `mode` in the union, so one helper
    // serves both the switch and the start-up frames.
    frame.payload[0] = value;
    return frame;
}

// Runs `frames` through a fresh channel; the handlers' calls and the log.
void deliver(const std::vector<std::vector<uint8_t>>& frames, Calls& calls, std::string& log) {
    kelo_test::run_firmware([&] {
        // The "Initialization frame" line is logged at debug level; with a higher threshold the
        // test that looks for it would fail.
        kelo_log_set_level(KeloLogLevelDebug);
        kelo_test::LogCapture capture;
        // The channel copies this table, but the copy still points at `calls`, which belongs to
        // the test.
        MatterChannelHandlers handlers = recording(&calls);
        MatterChannel* channel = matter_channel_alloc(&handlers);
        // All frames go through the same channel in order, so a test can see how an earlier frame
        // affects a later one, as the single-use Initialization requires.
        for(const std::vector<uint8_t>& f : frames) matter_channel_receive_callback(f.data(), f.size(), channel);
        matter_channel_free(channel);
        // The text is read while the capture is still in scope, and after the channel is freed, so
        // it covers the channel's whole life.
        log = capture.text();
    });
}

std::vector<uint8_t> bytes(const MatterIntercomFrame& frame) {
    // The struct is packed, so its bytes in memory are the wire bytes with no padding between
    // them: 538 in all.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(b, b + sizeof(frame));
}

// One frame and what it must lead to: the exact handler call, and a piece of text that has to
// occur somewhere in the log.
struct FrameCase {
    const char* name;
    std::vector<uint8_t> frame;
    const char* call;  // "" when nothing may be called
    const char* log;
};

class MatterChannelFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(MatterChannelFrames, ActOnlyOnWholeFramesTheHostMaySend) {
    const FrameCase& c = GetParam();
    Calls calls;
    std::string log;
    deliver({c.frame}, calls, log);
    std::vector<std::string> expected;
    // An empty `call` leaves the expected list empty, so a dropped frame passes only if no handler
    // ran.
    if(*c.call) expected.push_back(c.call);
    EXPECT_EQ(calls.lines, expected);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
}

std::vector<uint8_t> sized(size_t size) {
    std::vector<uint8_t> f(size, 0);
    // The type is one the host may send, so the size alone can be the reason for the drop. The
    // guard keeps a size of 0 from writing into an empty vector.
    if(size) f[0] = MatterIntercomFrameTypeSwitchState;
    return f;
}

// The cases cover types 2 to 5, which are accepted, and the others around them: the device's own
// 1, 6, 7 and 8, the bound 9 and the largest byte, 255. Sizes 537 and 539 sit on either side of
// the valid 538. Type 0 has its own tests below, since its outcome depends on more than one byte.
INSTANTIATE_TEST_SUITE_P(
    Frames, MatterChannelFrames,
    ::testing::Values(
        FrameCase{"SwitchOn", bytes(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn)), "switch on",
                  "SwitchState frame"},
        FrameCase{"SwitchOff", bytes(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff)), "switch off",
                  "SwitchState frame"},
        FrameCase{"SwitchUnknownTurnsOff", bytes(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateUnknown)),
                  "switch off", "SwitchState frame"},
        FrameCase{"SwitchBeyondTheTableTurnsOff", bytes(frame_of(MatterIntercomFrameTypeSwitchState, 200)), "switch off",
                  "SwitchState frame"},
        FrameCase{"StartupToggle", bytes(frame_of(MatterIntercomFrameTypeSwitchStartupMode, 2)), "startup 2",
                  "SwitchStartupMode frame"},
        FrameCase{"StartupLast", bytes(frame_of(MatterIntercomFrameTypeSwitchStartupMode, 3)), "startup 3",
                  "SwitchStartupMode frame"},
        FrameCase{"Reset", bytes(frame_of(MatterIntercomFrameTypeReset)), "reset", "Reset frame"},
        FrameCase{"Commission", bytes(frame_of(MatterIntercomFrameTypeCommission)), "commission", "Commission frame"},
        FrameCase{"OneByteShort", sized(537), "", "Frame dropped: 537 bytes received, a frame is 538 bytes"},
        FrameCase{"OneByteLong", sized(539), "", "Frame dropped: 539 bytes received, a frame is 538 bytes"},
        FrameCase{"BackendReadyIsTheDevices", bytes(frame_of(MatterIntercomFrameTypeBackendReady)), "",
                  "Frame dropped: type 1 is not one the host sends"},
        FrameCase{"PairingCodesAreTheDevices", bytes(frame_of(MatterIntercomFrameTypePairingCodes)), "",
                  "Frame dropped: type 6 is not one the host sends"},
        FrameCase{"CommissionStatusIsTheDevices", bytes(frame_of(MatterIntercomFrameTypeCommissionStatus)), "",
                  "Frame dropped: type 7 is not one the host sends"},
        FrameCase{"FabricCountIsTheDevices", bytes(frame_of(MatterIntercomFrameTypeFabricCountUpdate)), "",
                  "Frame dropped: type 8 is not one the host sends"},
        FrameCase{"BeyondTheTable", bytes(frame_of(MatterIntercomFrameTypeMax)), "",
                  "Frame dropped: type 9 is not one the host sends"},
        FrameCase{"LastType", bytes(frame_of(255)), "", "Frame dropped: type 255 is not one the host sends"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// `declared` is independent of the 512 bytes filled in, so a test can claim more than the frame
// holds. `text_size` counts the bytes copied, with the terminator only if the caller includes it,
// and must not exceed the field's 20.
MatterIntercomFrame initialization(uint16_t declared, const char* text, size_t text_size) {
    MatterIntercomFrame frame = frame_of(MatterIntercomFrameTypeInitialization);
    frame.initialization.hardware_version_num = 4;
    std::memcpy(frame.initialization.hardware_version_str, text, text_size);
    // The pattern runs 1, 2, 3 and so on, wrapping to 0 at index 255 and again at index 511, so a
    // shifted copy would show.
    for(size_t i = 0; i < MATTER_CD_SIZE_MAX; i++) frame.initialization.cd.data[i] = static_cast<uint8_t>(i + 1);
    frame.initialization.cd.length = declared;
    return frame;
}

TEST(MatterChannel, InitializationHandsOverTheDeclarationAndTheVersion) {
    Calls calls;
    std::string log;
    // 512 is the largest length accepted. The text size of 6 is the five characters of "rev C" and
    // their terminator.
    deliver({bytes(initialization(512, "rev C", 6))}, calls, log);
    EXPECT_EQ(calls.lines, std::vector<std::string>{"initialization 512 4 rev C"});
    ASSERT_EQ(calls.declaration.size(), 512u);
    // The last byte is 512 cut to eight bits, which is 0; together with the size check it shows
    // that the declaration arrived to its end.
    EXPECT_EQ(calls.declaration[511], static_cast<uint8_t>(512));
    EXPECT_NE(log.find("[MatterSrv] \x1b[0mInitialization frame"), std::string::npos) << log;
}

TEST(MatterChannel, UnterminatedVersionTextIsCutTo19Characters) {
    Calls calls;
    std::string log;
    // Twenty letters, A to T, fill the field and leave no terminator. The handler must get A to S,
    // with the T given up for the zero.
    deliver({bytes(initialization(0, "ABCDEFGHIJKLMNOPQRST", 20))}, calls, log);
    EXPECT_EQ(calls.lines, std::vector<std::string>{"initialization 0 4 ABCDEFGHIJKLMNOPQRS"});
}

TEST(MatterChannel, DeclarationClaimingMoreThan512BytesIsRefusedAndACorrectOneStillCounts) {
    Calls calls;
    std::string log;
    // 513 is the first length over the limit and 65535 the largest the field can hold. Neither may
    // use up the single Initialization, so the third frame, with 100 bytes, still gets through.
    deliver({bytes(initialization(513, "1", 1)), bytes(initialization(0xFFFF, "1", 1)), bytes(initialization(100, "2", 1))},
            calls, log);
    EXPECT_EQ(calls.lines, std::vector<std::string>{"initialization 100 4 2"});
    EXPECT_NE(log.find("Initialization refused: its certification declaration claims 513 bytes, at most 512 fit"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("claims 65535 bytes"), std::string::npos) << log;
}

TEST(MatterChannel, SecondInitializationKeepsTheFirstDeclaration) {
    Calls calls;
    std::string log;
    // Both frames are valid on their own, so only the flag set by the first can stop the second.
    deliver({bytes(initialization(10, "1", 1)), bytes(initialization(20, "2", 1))}, calls, log);
    EXPECT_EQ(calls.lines, std::vector<std::string>{"initialization 10 4 1"});
    EXPECT_EQ(calls.declaration.size(), 10u);
    EXPECT_NE(log.find("Initialization ignored: the stack took one already"), std::string::npos) << log;
}

TEST(MatterManualCode, HyphenatesInGroupsOfFourAndThree) {
    struct Case {
        const char* code;
        const char* hyphenated;
    } cases[] = {
        {"12345678901", "1234-567-8901"},
        {"34970112332", "3497-011-2332"},
        {"123456789012345678901", "1234-567-8901-234-5678-901"},
        {"", ""},
    };
    for(const Case& c : cases) {
        // 27 bytes is the exact need of the longest code: 21 digits, five hyphens and the
        // terminator.
        char buffer[MATTER_MANUAL_CODE_SIZE] = {};
        std::strcpy(buffer, c.code);
        kelo_test::run_firmware([&] { matter_hyphenate_manual_code(buffer, sizeof(buffer)); });
        EXPECT_STREQ(buffer, c.hyphenated);
    }
}

TEST(MatterManualCodeDeathTest, SmallBufferOrOddLengthIsACheckFailure) {
    struct Case {
        const char* name;
        const char* code;
        size_t size;
        const char* report;
    } cases[] = {
        {"26-byte buffer", "12345678901", 26, "kelo_check failed"},
        {"12 digits", "123456789012", 27, "a manual pairing code has 11 or 21 digits"},
    };
    // The first case fails on the size it claims, although the real buffer has 27 bytes, so the
    // copy of the code before it stays in bounds. The second passes the size check and is stopped
    // by its 12 digits.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KELO_EXPECT_CRASH(kelo_test::run_firmware([&] {
                              char buffer[MATTER_MANUAL_CODE_SIZE] = {};
                              std::strcpy(buffer, c.code);
                              // The call gets the case's size rather than sizeof(buffer), which is
                              // how the first case reaches the size check.
                              matter_hyphenate_manual_code(buffer, c.size);
                          }),
                          std::string("\\[CRASH\\]\\[Test\\] ") + c.report);
    }
}

}  // namespace
