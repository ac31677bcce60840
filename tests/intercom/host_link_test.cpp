// The host link of the whole firmware as the host sees it: the image boots on the simulated
// board, the simulated host is on USART0, everything in virtual time. Synchronisation,
// channel announcements both ways, heartbeats, and the faults that end the link, each seen
// in the device's log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_host_board.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;
using sim_fixtures::HostPresence;

constexpr uint8_t kCli = IntercomChannelIdCli;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs one healthy link long enough to measure its heartbeat spacing, then looks in the log for
// both directions of the channel announcement and for the absence of link errors.
TEST(HostLink, SynchronisesAnnouncesChannelsBothWaysAndBeats) {
    FirmwareOptions options;
    options.host.open_channels = {kCli};
    FirmwareWithHost device(options);
    ASSERT_TRUE(device.run_until_ready(kCli)) << device.log();
    // With at most 5003 ms between beats, 16000 ms has room for three full periods (15009 ms),
    // which covers the three beats required below.
    device.run(16000);
    EXPECT_TRUE(device.host().status().ok()) << device.host().status().message;

    std::vector<hostlink::Millis> beats = device.host().heartbeat_times();
    // Fatal on purpose: with fewer than two beats the loop below would compare nothing and pass.
    ASSERT_GE(beats.size(), 3u);
    for(size_t i = 1; i < beats.size(); i++) {
        EXPECT_GE(beats[i] - beats[i - 1], 5000) << "heartbeat " << i;
        EXPECT_LE(beats[i] - beats[i - 1], 5003) << "heartbeat " << i;
    }
    std::string log = device.log();
    EXPECT_TRUE(has(log, "[IntercomMeta] \x1b[0mTHIS side ready: Cli")) << log;
    EXPECT_TRUE(has(log, "[IntercomMeta] \x1b[0mOTHER side ready: Cli")) << log;
    // The closing bracket and space matter: "[IntercomMeta] " lines are expected here and do not
    // match this text.
    EXPECT_FALSE(has(log, "[Intercom] ")) << "no link error: " << log;
}

TEST(HostLink, NoiseBeforeAnEchoStillSynchronises) {
    FirmwareOptions options;
    options.host.noise_before_echo = {0xFF, 0x00, 'z', 0x0B, 0x02, 0x00, 0x01};
    FirmwareWithHost device(options);
    EXPECT_TRUE(device.run_until_ready(kCli)) << device.host().status().message << "\n" << device.log();
}

// Zeroed first, so any byte the builder leaves alone has a fixed value. The channel is passed on
// as given, which lets a test build a frame for a channel the device does not know.
IntercomFrame frame_for(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

// The first two are arranged before the device boots, through its options; the other three are
// injected once the link is ready.
enum class Fault { NoHost, OtherRevision, CorruptFrame, Channel200, StopsReading };

struct FaultCase {
    const char* name;
    Fault fault;
    std::vector<std::string> lines;  // in the device's log, in this order
};

// Each name becomes the last part of a test's name, so it must be unique and hold only letters,
// digits or underscores. Channel200 expects the same two closing lines as CorruptFrame, preceded
// by one that names the channel.
const FaultCase kFaults[] = {
    {"NoHost", Fault::NoHost,
     {"[IntercomSync] \x1b[0mNo presence signal from the other side", "[Intercom] \x1b[0mFailed to sync with the other side",
      "[Intercom] \x1b[0mUnrecoverable error encountered. Suspending service..."}},
    {"OtherRevision", Fault::OtherRevision,
     {"[IntercomSync] \x1b[0mHandshake failure, possible version mismatch",
      "[Intercom] \x1b[0mFailed to sync with the other side",
      "[Intercom] \x1b[0mUnrecoverable error encountered. Suspending service..."}},
    {"CorruptFrame", Fault::CorruptFrame,
     {"[Intercom] \x1b[0mCorrupt frame received", "[Intercom] \x1b[0mUnrecoverable error encountered. Suspending service..."}},
    {"Channel200", Fault::Channel200,
     {"[IntercomMeta] \x1b[0mFrame for unknown channel 200", "[Intercom] \x1b[0mCorrupt frame received",
      "[Intercom] \x1b[0mUnrecoverable error encountered. Suspending service..."}},
    {"StopsReading", Fault::StopsReading,
     {"[Intercom] \x1b[0mOther side is not responding",
      "[Intercom] \x1b[0mUnrecoverable error encountered. Suspending service..."}},
};

class HostLinkFault : public testing::TestWithParam<FaultCase> {};

// Causes one fault per run, gives the device virtual time to react, then checks that the log lines
// appear in order. The steps that wait for readiness are fatal, because a fault injected into a
// link that never came up would prove nothing.
TEST_P(HostLinkFault, EndsTheLinkWithItsLogLines) {
    const FaultCase& c = GetParam();
    FirmwareOptions options;
    options.attach_host = c.fault != Fault::NoHost;
    if(c.fault == Fault::OtherRevision) options.host.revision = "0badc0de";
    FirmwareWithHost device(options);

    long fault_at = -1;
    switch(c.fault) {
    case Fault::NoHost:
    case Fault::OtherRevision:
        device.run(3000);
        break;
    case Fault::CorruptFrame: {
        ASSERT_TRUE(device.run_until_ready(kCli));
        IntercomFrame frame = frame_for(kCli, {0x80 | 1, 'x'});
        // Flipping one bit guarantees a mismatch whatever the check value was: 0x1234 would become
        // 0x1334. It has to happen after the frame is built, since the payload is left as it was.
        frame.check ^= 0x0100;
        device.send_raw_frame(frame);
        device.run(1000);  // the frame dump takes a while on the log UART
        break;
    }
    case Fault::Channel200:
        ASSERT_TRUE(device.run_until_ready(kCli));
        device.send_raw_frame(frame_for(200, {1, 2, 3}));
        device.run(1000);  // the frame dump takes a while on the log UART
        break;
    case Fault::StopsReading:
        ASSERT_TRUE(device.run_until_ready(kCli));
        device.host().stop_reading();
        // Taken before any more virtual time runs, so the delay below counts from the moment the
        // host stopped reading.
        fault_at = FirmwareWithHost::now();
        // Longer than the 6005 ms limit checked below, so a late reaction is still logged and can
        // be measured.
        device.run(7000);
        break;
    }

    std::string log = device.log();
    size_t from = 0;
    for(const std::string& line : c.lines) {
        size_t at = log.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        // The next search starts behind this match, so lines in the wrong order fail, while
        // unrelated log text between them is allowed.
        from = at + line.size();
    }
    if(c.fault == Fault::StopsReading) {
        // noticed within one heartbeat period plus the transmit timeout
        long ended = device.log_tick_of("Other side is not responding");
        // At most 6005 ms: 5000 until the next heartbeat is due, 1000 for the transmit timeout and
        // 5 of slack. The loop above has already required this line to be in the log.
        EXPECT_LE(ended - fault_at, 5000 + 1000 + 5) << log;
    }
    // Required only for the three faults that strike a link already in sync; the two that fail
    // during synchronisation pass with or without the message.
    EXPECT_TRUE(has(log, "Intercom lost sync, signaling death") || c.fault == Fault::NoHost ||
                c.fault == Fault::OtherRevision)
        << "the command line learns of the failure: " << log;
}

INSTANTIATE_TEST_SUITE_P(Faults, HostLinkFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
