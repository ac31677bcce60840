// The protocol engine in virtual time: every byte and every millisecond is the test's.
#include "hostlink/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace hostlink {
namespace {

const std::string kRevision = "1a2b3c4d";

// The struct is zeroed before it is built because bytes_of sends it whole: the bytes beyond the
// payload travel too and need a known value.
IntercomFrame frame_of(uint8_t channel, std::vector<uint8_t> payload) {
    IntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

std::string bytes_of(const IntercomFrame& frame) {
    return std::string(reinterpret_cast<const char*>(&frame), sizeof(frame));
}

struct Recorder : EngineListener {
    std::vector<std::pair<uint8_t, std::string>> frames;
    std::vector<uint8_t> ready;
    std::vector<std::string> warnings;
    void on_frame(uint8_t channel, const uint8_t* data, size_t size) override {
        frames.emplace_back(channel, std::string(reinterpret_cast<const char*>(data), size));
    }
    void on_channel_ready(uint8_t channel) override { ready.push_back(channel); }
    void on_warning(const std::string& text) override { warnings.push_back(text); }
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest() : engine_(EngineConfig{kRevision}, recorder_) {}

    void feed(const std::string& bytes, Millis now = 0) {
        engine_.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    }
    // Copies the pending bytes before telling the engine they are gone. `now` matters: the engine
    // counts how long output stays untaken, so a test that moves time on passes the current time
    // here.
    std::string take_output(Millis now = 0) {
        std::string out(reinterpret_cast<const char*>(engine_.output_data()), engine_.output_size());
        engine_.consume_output(out.size(), now);
        return out;
    }
    // For output that holds whole frames, so the echoed revision has to be taken first. A trailing
    // part of a frame fails the expectation and is then left out by the integer division.
    std::vector<IntercomFrame> take_frames(Millis now = 0) {
        std::string out = take_output(now);
        EXPECT_EQ(out.size() % sizeof(IntercomFrame), 0u);
        std::vector<IntercomFrame> frames(out.size() / sizeof(IntercomFrame));
        memcpy(frames.data(), out.data(), frames.size() * sizeof(IntercomFrame));
        return frames;
    }
    // Leaves the engine linked with nothing to send: the echo of the eight characters and the
    // first heartbeat are taken and thrown away. Heartbeat and silence times in the tests count
    // from this `now`.
    void synchronise(Millis now = 0) {
        engine_.start(now);
        feed(kRevision, now);
        ASSERT_TRUE(engine_.status().ok());
        take_output(now);
    }

    // Declared before engine_ so that it is constructed before the engine's constructor receives
    // it, and destroyed after the engine.
    Recorder recorder_;
    Engine engine_;
};

bool is_meta(const IntercomFrame& frame, IntercomMetaFrameType type, uint8_t value) {
    return frame.channel_id == IntercomChannelIdMax && frame.data_size == 2 &&
           frame.data[0] == type && frame.data[1] == value && intercom_frame_is_valid(&frame);
}

// The handshake echoes the device's revision character by character: a host revision that is
// not one (a prefix, a control byte, capitals) is refused before anything is sent.
TEST(EngineRevision, OnlyARevisionInTheDevicesFormatIsOffered) {
    // Three of the five have the right length of eight characters, so a check of the length alone
    // would let them through.
    for(const std::string revision : {"1a2b3c", "1a2b3c4\x01", "1A2B3C4D", "1a2b3c4d5", " 1a2b3c4"}) {
        Recorder recorder;
        Engine engine(EngineConfig{revision}, recorder);
        engine.start(0);
        EXPECT_EQ(engine.status().state, LinkState::RevisionMismatch) << revision;
        EXPECT_NE(engine.status().message.find("which is not a revision (8 hexadecimal digits)"), std::string::npos)
            << engine.status().message;
        // Eight proper digits from the device draw no echo either: after the refusal in start()
        // the engine takes no part in a handshake.
        std::string echo = "1a2b3c4d";
        engine.receive(reinterpret_cast<const uint8_t*>(echo.data()), echo.size(), 1);
        EXPECT_EQ(engine.output_size(), 0u) << revision;
    }
}

TEST_F(EngineTest, AnswersEachCharacterOnceSkippingNoise) {
    engine_.start(0);
    EXPECT_EQ(engine_.output_size(), 0u) << "the device speaks first";
    // Four bytes: NUL, 0xFF, 'z' and '1'. The escape \xFF ends at 'z', which is no hexadecimal
    // digit. The first three bytes are passed over and '1' is the first character answered.
    feed(std::string("\x00\xFFz1", 4));  // a literal would stop at the NUL
    EXPECT_EQ(take_output(), "1");
    feed("a");
    feed("?!2b3c4");
    EXPECT_EQ(take_output(), "a2b3c4");
    EXPECT_EQ(engine_.status().state, LinkState::Syncing);
    // The last character and the device's first frame in one read: the frame is frame data.
    IntercomFrame ready = frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, 5});
    feed("d" + bytes_of(ready));
    EXPECT_TRUE(engine_.status().ok());
    EXPECT_EQ(recorder_.ready, std::vector<uint8_t>{5});
    std::string out = take_output();
    ASSERT_EQ(out.size(), 1 + sizeof(IntercomFrame));
    EXPECT_EQ(out[0], 'd');
    IntercomFrame first;
    // Copied because the frame starts one byte into the string, where a pointer to IntercomFrame
    // might be misaligned.
    memcpy(&first, out.data() + 1, sizeof(first));
    EXPECT_TRUE(is_meta(first, IntercomMetaFrameTypeHeartbeat, 0)) << "a heartbeat right away";
}

// One way for the handshake to fail. With close_line the line is closed at 200 ms, otherwise time
// runs until the budget is spent. `name` becomes part of the test's name, so it may hold letters,
// digits and underscores but no spaces; message_start is compared as a prefix.
struct SyncFailure {
    const char* name;
    std::string device_sends;
    bool close_line;
    LinkState state;
    std::string message_start;
};

class EngineSyncFailure : public EngineTest, public ::testing::WithParamInterface<SyncFailure> {};

TEST_P(EngineSyncFailure, EndsWithAClearStatus) {
    const SyncFailure& c = GetParam();
    // Starting at 100 instead of 0 shows that the budget of 3000 ms counts from start(): with
    // bytes arriving at 150, the engine is still syncing at 3099 and gives up at 3100, not 3150.
    engine_.start(100);
    feed(c.device_sends, 150);
    if(c.close_line) {
        engine_.peer_closed(200);
    } else {
        engine_.tick(100 + 2999);
        EXPECT_EQ(engine_.status().state, LinkState::Syncing) << "not before the budget is spent";
        EXPECT_EQ(engine_.next_deadline(), 100 + 3000);
        engine_.tick(100 + 3000);
    }
    EXPECT_EQ(engine_.status().state, c.state);
    EXPECT_EQ(engine_.status().message.rfind(c.message_start, 0), 0u) << engine_.status().message;
    engine_.tick(100000);
    EXPECT_EQ(engine_.status().state, c.state) << "final";
    EXPECT_EQ(engine_.output_size(), 0u);
}

// A wrong character does not end the handshake by itself, as noise may precede the right one; at
// the deadline it decides between mismatch and no presence. "1a" matched as far as it went and
// counts as a quiet device, "1a2x" as another revision. The message puts "..." after what it has
// seen, except when eight characters are known, as with "1a2b3c4\x01".
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSyncFailure,
    ::testing::Values(
        SyncFailure{"Silence", "", false, LinkState::NoPresence, "no presence: no answer"},
        SyncFailure{"OtherRevision", "9", false, LinkState::RevisionMismatch,
                    "revision mismatch: device has 9..., this host has 1a2b3c4d"},
        SyncFailure{"DiffersLater", "1a2x", false, LinkState::RevisionMismatch,
                    "revision mismatch: device has 1a2x..., this host has 1a2b3c4d"},
        SyncFailure{"DiffersInTheLast", std::string("1a2b3c4\x01", 8), false,
                    LinkState::RevisionMismatch,
                    "revision mismatch: device has 1a2b3c4\\x01, this host has"},
        SyncFailure{"QuietHalfWay", "1a", false, LinkState::NoPresence,
                    "no presence: the device went quiet during the handshake after 2 of 8"},
        SyncFailure{"LineClosed", "1", true, LinkState::NoPresence, "no presence: the line was closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, HeartbeatEveryPeriodAndSilenceEndsTheLink) {
    synchronise(1000);
    engine_.tick(1000 + 4999);
    EXPECT_EQ(engine_.output_size(), 0u);
    EXPECT_EQ(engine_.next_deadline(), 1000 + 5000);
    engine_.tick(1000 + 5000);
    std::vector<IntercomFrame> frames = take_frames(6000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(is_meta(frames[0], IntercomMetaFrameTypeHeartbeat, 0));
    // is_meta relies on intercom_frame_is_valid, which would change along with the check
    // algorithm; the literal value pins the algorithm itself.
    EXPECT_EQ(frames[0].check, 0x2EE5);

    // The device's heartbeat at 5000 ms keeps the link up past 11 s after sync ...
    feed(bytes_of(frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0})), 6000);
    // Counted from the synchronisation at 1000, 11000 ms of silence would end the link exactly
    // now; the frame at 6000 has moved that end to 17000.
    engine_.tick(12000);
    // Takes the heartbeat that has come due, so that the one-second limit on untaken output cannot
    // end the link before the silence does.
    take_output(12000);
    EXPECT_TRUE(engine_.status().ok());
    EXPECT_EQ(engine_.stats().heartbeats_received, 1u);
    // ... and 11 s without any frame end it.
    engine_.tick(16999);
    take_output(16999);
    EXPECT_TRUE(engine_.status().ok());
    engine_.tick(17000);
    EXPECT_EQ(engine_.status().state, LinkState::DeviceStopped);
    EXPECT_EQ(engine_.status().message.rfind("device stopped answering: no frame from it for 11000 ms", 0), 0u)
        << engine_.status().message;
}

TEST_F(EngineTest, OutputNotTakenForASecondIsAStoppedDevice) {
    synchronise(0);
    uint8_t byte = 7;
    ASSERT_EQ(engine_.send_frame(IntercomChannelIdCli, &byte, 1, 100), 1u);
    engine_.consume_output(500, 600);  // the line takes half a frame, then holds
    // The second counts from the last progress, not from the send: bytes were taken at 600, so the
    // limit is 1600. Counted from the send at 100, it would have passed at 1100.
    engine_.tick(1599);
    EXPECT_TRUE(engine_.status().ok());
    engine_.tick(1600);
    EXPECT_EQ(engine_.status().state, LinkState::DeviceStopped);
    EXPECT_NE(engine_.status().message.find("flow control held"), std::string::npos);
    EXPECT_EQ(engine_.send_frame(IntercomChannelIdCli, &byte, 1, 1700), 0u) << "nothing after a failure";
}

struct Corruption {
    const char* name;
    void (*spoil)(IntercomFrame*);
    std::string message_start;
};

class EngineCorruptFrame : public EngineTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(EngineCorruptFrame, EndsTheLinkNamingTheChannel) {
    synchronise();
    IntercomFrame bad = frame_of(IntercomChannelIdBle, {1, 2, 3});
    GetParam().spoil(&bad);
    IntercomFrame good = frame_of(IntercomChannelIdBle, {4});
    feed(bytes_of(frame_of(IntercomChannelIdBle, {9})) + bytes_of(bad) + bytes_of(good));
    EXPECT_EQ(engine_.status().state, LinkState::CorruptFrame);
    EXPECT_EQ(engine_.status().message.rfind(GetParam().message_start, 0), 0u)
        << engine_.status().message;
    ASSERT_EQ(recorder_.frames.size(), 1u) << "the frame before is delivered, none after";
    EXPECT_EQ(recorder_.frames[0].second, "\x09");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineCorruptFrame,
    ::testing::Values(
        Corruption{"Payload", [](IntercomFrame* f) { f->data[1] ^= 0x10; },
                   "corrupt frame on channel 5: check 0x"},
        Corruption{"Size", [](IntercomFrame* f) {
                       f->data_size = 1020;
                       // The check is computed again after the size is changed, over 3 + 1019 =
                       // 1022 bytes, so the expected complaint is the size and not a stale check.
                       f->check = intercom_crc16(0, f, 3 + 1019);
                   },
                   "corrupt frame on channel 5: size 1020 is above 1019"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, FramesThatBreakTheProtocolAreDroppedAndTheLinkGoesOn) {
    synchronise();
    // The check of each frame is right, so the stream is still in step and leaving out one frame
    // is enough. In order: no such channel, an announcement one byte too long, an unknown meta
    // type, an announcement of a channel out of range, and a meta frame with no payload.
    const IntercomFrame cases[] = {
        frame_of(200, {1, 2}),
        frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, 5, 0}),
        frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeMax, 0}),
        frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, 11}),
        frame_of(IntercomChannelIdMax, {}),
    };
    std::string bytes;
    for(const IntercomFrame& frame : cases) bytes += bytes_of(frame);
    bytes += bytes_of(frame_of(IntercomChannelIdCli, {'o', 'k'}));
    feed(bytes);
    EXPECT_TRUE(engine_.status().ok());
    EXPECT_EQ(recorder_.warnings.size(), std::size(cases));
    EXPECT_EQ(engine_.stats().frames_dropped, std::size(cases));
    EXPECT_EQ(engine_.device_channels(), 0) << "no channel marked by a broken announcement";
    ASSERT_EQ(recorder_.frames.size(), 1u);
    EXPECT_EQ(recorder_.frames[0], std::make_pair(uint8_t(IntercomChannelIdCli), std::string("ok")));
}

TEST_F(EngineTest, HostChannelsAreAnnouncedOnceWhenSynchronised) {
    // Opened twice before the link exists: the engine remembers the channel and announces it once,
    // after the first heartbeat. Opening it a third time on the running link, below, adds no
    // frame.
    engine_.open_channel(IntercomChannelIdCli, 0);
    engine_.open_channel(IntercomChannelIdCli, 0);
    engine_.start(0);
    feed(kRevision);
    std::string out = take_output();
    ASSERT_EQ(out.size(), kRevision.size() + 2 * sizeof(IntercomFrame));
    std::vector<IntercomFrame> frames(2);
    memcpy(frames.data(), out.data() + kRevision.size(), 2 * sizeof(IntercomFrame));
    EXPECT_TRUE(is_meta(frames[0], IntercomMetaFrameTypeHeartbeat, 0));
    EXPECT_TRUE(is_meta(frames[1], IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli));

    engine_.open_channel(IntercomChannelIdBle, 10);
    engine_.open_channel(IntercomChannelIdCli, 10);
    frames = take_frames(10);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(is_meta(frames[0], IntercomMetaFrameTypeChannelReady, IntercomChannelIdBle));
    EXPECT_EQ(engine_.host_channels(), (1u << IntercomChannelIdCli) | (1u << IntercomChannelIdBle));
}

}  // namespace
}  // namespace hostlink
