// The host link against the simulated host, on a stand-in of the USART0 driver, in virtual
// time: synchronisation, channels both ways, splitting, heartbeats, and every fault that ends
// the link.
#include <gtest/gtest.h>
#include <kelo_test.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "intercom/testing/intercom_testing.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "sim_host_serial.h"

using sim_fixtures::HostPresence;
using sim_fixtures::SimHost;
using sim_fixtures::SimHostConfig;

namespace {

// The link is built once and never freed, as on the device: no heap check.
kelo_test::BootOptions link_boot() {
    kelo_test::BootOptions options;
    options.check_heap = false;
    return options;
}

// Hands the link from its service thread to the test thread. The pointer stays null until the link
// is built, and with_link polls it for that reason.
struct LinkThread {
    Intercom* link = nullptr;
};

// The link is built in the same thread that then runs its event loop, because that thread has to
// own the loop. The pointer is stored before the loop starts, since the call that runs the loop
// keeps the thread from then on.
int32_t link_thread_body(void* context) {
    auto* holder = static_cast<LinkThread*>(context);
    Intercom* link = intercom_alloc();
    holder->link = link;
    kelo_event_loop_run(intercom_get_event_loop(link));
    return 0;
}

IntercomStatus link_status(Intercom* link) {
    IntercomStatus status;
    kelo_state_get(intercom_get_state(link), &status);
    return status;
}

// Waits in 1 ms steps until `done` or `limit_ms` passed; true if done.
bool wait_for(const std::function<bool()>& done, uint32_t limit_ms) {
    // The condition is tested before the first delay, so one that already holds costs no virtual
    // time. With a limit of 100 it is tested up to 101 times, at 0 to 100 ms, and a limit of 0
    // still tests it once.
    for(uint32_t waited = 0; waited <= limit_ms; waited++) {
        if(done()) return true;
        kelo_delay_ms(1);
    }
    return false;
}

// Boots the firmware with `host` on the line, starts the link in "IntercomSrv" and runs
// `body` in the test thread with a log capture (none in death tests: the crash report goes to
// the log handlers, and with none to standard error).
void with_link(SimHost& host, const std::function<void(Intercom*, kelo_test::LogCapture*)>& body,
               bool capture_log) {
    // The host goes on the line before the firmware boots, so the link finds it there from its
    // first presence sample.
    sim_fixtures::sim_host_serial_attach(&host);
    kelo_test::run_firmware(
        [&] {
            kelo_log_set_level(KeloLogLevelDebug);  // as at start-up
            // Declared outside the condition so that the capture lives until the body has
            // returned; it stays null when no capture is wanted.
            std::unique_ptr<kelo_test::LogCapture> log;
            if(capture_log) log = std::make_unique<kelo_test::LogCapture>();
            // Lives on the test thread's stack. The link thread writes to it once, before the wait
            // below ends, so the body gets a link that is built but perhaps not yet synchronised.
            LinkThread holder;
            KeloThread* thread =
                kelo_thread_alloc_service("IntercomSrv", INTERCOM_SRV_STACK_SIZE, link_thread_body, &holder);
            kelo_thread_start(thread);
            while(!holder.link) kelo_delay_ms(1);
            body(holder.link, log.get());
        },
        link_boot());
}

// The form for ordinary tests: the capture is always requested here, so the pointer can be
// dereferenced and the body gets a reference.
void with_link(SimHost& host, const std::function<void(Intercom*, kelo_test::LogCapture&)>& body) {
    with_link(host, [&](Intercom* link, kelo_test::LogCapture* log) { body(link, *log); }, true);
}

// True once the handshake is through. The wait is as long as the link's own budget for
// synchronising, 2000 ms, after which the link would report a sync error instead.
bool synced(Intercom* link) {
    return wait_for([&] { return link_status(link) == IntercomStatusOk; }, 2000);
}

// Sends as a well-behaved host does, so a payload longer than one frame is split: 1500 bytes reach
// the device as two frames. The kick comes after the send, when the host has something to
// transmit.
void host_send(SimHost& host, uint8_t channel, const std::vector<uint8_t>& data) {
    host.send(channel, data.data(), data.size(), sim_fixtures::sim_host_serial_now());
    sim_fixtures::sim_host_serial_kick();
}

// Puts the frame on the line as it stands, which lets a test send a wrong check or an impossible
// size.
void host_send_raw(SimHost& host, const IntercomFrame& frame) {
    host.send_raw_frame(frame);
    sim_fixtures::sim_host_serial_kick();
}

// Consecutive bytes differ by 7 modulo 256, so the sequence repeats after 256 bytes. That does not
// line up with the frame size: byte 0 is 3 while byte 1019, the first of a second frame, is 224,
// so swapped or repeated frames show up in a comparison.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// One entry for each call of the callback, so a test can check where the frames were cut as well
// as their bytes.
struct Received {
    std::vector<std::vector<uint8_t>> frames;
};

// A channel callback; the context is the Received given at opening, which must outlive the
// traffic. The bytes are copied, so the later comparison does not depend on the link's buffer.
void collect(const void* data, size_t size, void* context) {
    auto* received = static_cast<Received*>(context);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    received->frames.emplace_back(bytes, bytes + size);
}

TEST(Intercom, SynchronisesAndSendsHeartbeatsEveryFiveSeconds) {
    SimHost host;
    with_link(host, [&](Intercom* link, kelo_test::LogCapture&) {
        ASSERT_TRUE(synced(link));
        // The first heartbeat follows synchronisation at once, so 21 s hold those at about 0, 5,
        // 10, 15 and 20 s: five. The extra second keeps the fifth clear of the limit.
        kelo_delay_ms(21000);
        EXPECT_TRUE(host.status().ok()) << host.status().message;
        std::vector<hostlink::Millis> beats = host.heartbeat_times();
        ASSERT_EQ(beats.size(), 5u);
        for(size_t i = 1; i < beats.size(); i++) {
            EXPECT_GE(beats[i] - beats[i - 1], 5000) << "heartbeat " << i;
            // Up to 2 ms late is accepted, but never early: the lower bound above is exact.
            EXPECT_LE(beats[i] - beats[i - 1], 5002) << "heartbeat " << i;
        }
    });
}

TEST(Intercom, ChannelsAreAnnouncedBothWays) {
    SimHostConfig config;
    // The host announces Cli and never Ble, so the two sends below take different paths: one goes
    // out, the other runs into its timeout.
    config.open_channels = {IntercomChannelIdCli};
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture& log) {
        // opened before synchronisation: returns once the link is up
        IntercomChannel* cli = intercom_channel_open(link, IntercomChannelIdCli, nullptr, nullptr);
        // No wait is needed before this check, because the open call above has already waited for
        // synchronisation.
        EXPECT_EQ(link_status(link), IntercomStatusOk);
        IntercomChannel* ble = intercom_channel_open(link, IntercomChannelIdBle, nullptr, nullptr);
        // The announcement still has to cross the line after the open call returns, hence the
        // wait. Cli was announced earlier, and Matter was never opened on the device, so it must
        // not be ready.
        ASSERT_TRUE(wait_for([&] { return host.device_channel_ready(IntercomChannelIdBle); }, 100));
        EXPECT_TRUE(host.device_channel_ready(IntercomChannelIdCli));
        EXPECT_FALSE(host.device_channel_ready(IntercomChannelIdMatter));

        uint8_t byte = 0x41;
        // the host opened Cli: no waiting, even with timeout 0 once the host's frame is in
        ASSERT_TRUE(wait_for([&] { return intercom_tx(cli, &byte, 1, 0) == 1; }, 100));
        // the host never opens Ble: 0 after the timeout
        uint32_t before = kelo_get_tick();
        // Being open on the device is not enough to send: without the host's own announcement
        // nothing goes out, and the call uses up its full 100 ms.
        EXPECT_EQ(intercom_tx(ble, &byte, 1, 100), 0u);
        EXPECT_GE(kelo_get_tick() - before, 100u);

        std::string text = log.text();
        // OTHER is the host's announcement and THIS the device's own. The escape sequence is the
        // colour reset the logger puts between tag and message.
        EXPECT_NE(text.find("[IntercomMeta] \x1b[0mOTHER side ready: Cli"), std::string::npos) << text;
        EXPECT_NE(text.find("[IntercomMeta] \x1b[0mTHIS side ready: Cli"), std::string::npos) << text;
        EXPECT_NE(text.find("THIS side ready: Ble"), std::string::npos) << text;
    });
}

TEST(Intercom, SplitsPayloadsIntoFramesOfAtMost1019Bytes) {
    struct Case {
        size_t size;
        size_t frames;
    };
    // Sizes on both sides of each boundary: 1019 fills one frame, 1020 needs a second for a single
    // byte, 2038 is exactly two full frames and must not be followed by an empty third, 2039
    // spills one byte into a third.
    const Case cases[] = {{1, 1}, {1019, 1}, {1020, 2}, {2038, 2}, {2039, 3}};
    SimHostConfig config;
    config.open_channels = {IntercomChannelIdDebug};
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture&) {
        IntercomChannel* debug = intercom_channel_open(link, IntercomChannelIdDebug, nullptr, nullptr);
        for(const Case& c : cases) {
            // Drops the frames of the previous case, so that the count and the joined bytes below
            // belong to this size alone.
            host.forget_frames();
            std::vector<uint8_t> data = pattern(c.size);
            EXPECT_EQ(intercom_tx(debug, data.data(), data.size(), 1000), c.size);
            // The send can return while its last frame is still on the wire, so the host's count
            // is awaited rather than read at once.
            ASSERT_TRUE(wait_for([&] { return host.payloads(IntercomChannelIdDebug).size() == c.frames; }, 100))
                << c.size << " bytes";
            std::vector<uint8_t> joined;
            for(const auto& payload : host.payloads(IntercomChannelIdDebug)) {
                EXPECT_LE(payload.size(), 1019u);
                joined.insert(joined.end(), payload.begin(), payload.end());
            }
            EXPECT_EQ(joined, data) << c.size << " bytes";
        }
    });
}

TEST(Intercom, DeliversHostFramesToTheChannelCallback) {
    SimHost host;
    with_link(host, [&](Intercom* link, kelo_test::LogCapture& log) {
        Received received;
        // Opening waits for the link to be up, so the frames sent below are not taken for bytes of
        // the handshake.
        intercom_channel_open(link, IntercomChannelIdTlsCrypto, collect, &received);
        std::vector<uint8_t> data = pattern(1500);
        host_send(host, IntercomChannelIdInput, {1, 2, 3});  // no callback: dropped
        host_send(host, IntercomChannelIdTlsCrypto, data);
        // The 1500 bytes arrive as 1019 and 481. The frame for Input must neither reach this
        // callback nor end the link; it only leaves the log line checked below.
        ASSERT_TRUE(wait_for([&] { return received.frames.size() == 2; }, 100));
        EXPECT_EQ(received.frames[0], std::vector<uint8_t>(data.begin(), data.begin() + 1019));
        EXPECT_EQ(received.frames[1], std::vector<uint8_t>(data.begin() + 1019, data.end()));
        EXPECT_NE(log.text().find("[IntercomChannel] \x1b[0mReceive callback is NOT set, but other side is sending data"),
                  std::string::npos);
        EXPECT_EQ(link_status(link), IntercomStatusOk);
    });
}

// A ChannelReady frame for a channel nobody opened yet still marks it ready.
TEST(Intercom, HostChannelReadyBeforeTheServiceOpensIt) {
    SimHostConfig config;
    config.open_channels = {IntercomChannelIdMatter};
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture&) {
        ASSERT_TRUE(synced(link));
        // Gives the host's announcement time to arrive while the device has not opened the channel
        // yet, which is the order under test.
        kelo_delay_ms(10);
        IntercomChannel* matter = intercom_channel_open(link, IntercomChannelIdMatter, nullptr, nullptr);
        uint8_t byte = 1;
        uint32_t before = kelo_get_tick();
        // The timeout is finite, so a lost announcement would show as 0 bytes after 10 ms instead
        // of hanging the test.
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 10), 1u);  // behind the announcement only
        EXPECT_LT(kelo_get_tick() - before, 10u);
    });
}

// The deadline is counted from the call, so a finite timeout of any length (beyond half the
// tick range too) leaves time for every frame.
TEST(Intercom, FiniteTimeoutsOfAnyLengthSendEveryFrame) {
    SimHostConfig config;
    config.open_channels = {IntercomChannelIdDebug};
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture&) {
        IntercomChannel* debug = intercom_channel_open(link, IntercomChannelIdDebug, nullptr, nullptr);
        std::vector<uint8_t> data = pattern(3000);
        // 0x7FFFFFFF and 0x80000000 lie on either side of half the tick range, where a deadline
        // compared as a signed difference would seem to have passed already. 3000 bytes make three
        // frames (1019, 1019 and 962), so the deadline is looked at again after the first.
        for(uint32_t timeout : {1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, KeloWaitForever}) {
            EXPECT_EQ(intercom_tx(debug, data.data(), data.size(), timeout), data.size()) << timeout;
        }
        // timeout 0: the first frame only, and only while the transmitter is free
        EXPECT_EQ(intercom_tx(debug, data.data(), data.size(), 0), 0u) << "the last frame is still on the wire";
        kelo_delay_ms(5);
        // After 5 ms the transmitter is free again, so one full frame goes out and the count is
        // short: 1019 of 3000.
        EXPECT_EQ(intercom_tx(debug, data.data(), data.size(), 0), 1019u);
    });
}

// A dump after a framing error shows every payload byte in rows of 32, except on the channels
// that carry passphrases, key-storage images and signing requests: header and check only.
TEST(Intercom, DumpShowsThePayloadIn32ByteRowsExceptOnSecretChannels) {
    // Channels 1, 6 and 7 keep their payload out of the log. 200 belongs to no channel and is
    // dumped in full, so an unknown number does not count as secret.
    const struct {
        uint8_t channel;
        bool payload_shown;
    } cases[] = {{0, true}, {1, false}, {2, true}, {4, true}, {5, true}, {6, false}, {7, false}, {8, true}, {11, true}, {200, true}};
    for(const auto& c : cases) {
        kelo_test::run_firmware([&] {
            IntercomFrame frame;
            // Gives neighbouring bytes different values, A5, A4, A7 and so on, so a skipped or
            // repeated byte changes the text.
            for(size_t i = 0; i < sizeof(frame.data); i++) frame.data[i] = static_cast<uint8_t>(i ^ 0xA5);
            frame.channel_id = c.channel;
            frame.data_size = 3;  // the dump shows every byte whatever the size
            frame.check = 0xBEEF;
            std::string expected = "chan : " + std::to_string(c.channel) + "\r\nsize : 3\r\ndata : \r\n";
            // Two digits, the space and the terminating zero.
            char hex[4];
            if(c.payload_shown) {
                for(size_t i = 0; i < sizeof(frame.data); i++) {
                    // The break comes before bytes 32, 64 and so on, not after each row, so the
                    // text neither starts with an empty line nor gets a second break before the
                    // check.
                    if(i != 0 && i % 32 == 0) expected += "\r\n";
                    snprintf(hex, sizeof(hex), "%02X ", frame.data[i]);
                    expected += hex;
                }
            } else {
                expected += "(not shown: the channel carries secrets)";
            }
            expected += "\r\ncheck: 0xBEEF\r\n";
            kelo_test::LogCapture log;
            intercom_dump_frame(&frame);
            EXPECT_EQ(log.text(), expected) << "channel " << int(c.channel);
        });
    }
}

// A frame that passes the check, for the cases below to spoil or to fill with a payload the
// protocol refuses. It is cleared first, so the bytes behind a short payload are zero and the
// frame is the same on each run.
IntercomFrame valid_frame(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

// Host input that breaks the protocol ends the link like a corrupt frame; nothing crashes.
struct MalformedCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing, and the frame is
    // built when its test runs rather than with the table.
    IntercomFrame (*frame)();
    const char* reason;  // the log line that names what was wrong, or nullptr
};

// The first two cases fail the frame check, which logs no particular reason. The others carry a
// correct check and are refused later, by channel number or by the content of a meta frame: a type
// byte, 0 for ready, and a channel byte. IntercomChannelIdMax is 11, the meta channel's own number
// and one that cannot be announced.
const MalformedCase kMalformedCases[] = {
    {"BadCheck",
     [] {
         IntercomFrame f = valid_frame(IntercomChannelIdCli, {1, 2, 3});
         // Flipping a single bit makes sure that the value is wrong, whatever the correct check
         // was.
         f.check ^= 1;
         return f;
     },
     nullptr},
    {"Size1020",
     [] {
         IntercomFrame f = valid_frame(IntercomChannelIdCli, {1});
         f.data_size = 1020;
         // Calculated over the 3 header bytes and the 1019 data bytes a frame can hold; going by
         // the claimed 1020 would run on into the check field.
         f.check = intercom_crc16(0, &f, 3 + 1019);
         return f;
     },
     nullptr},
    {"Channel200", [] { return valid_frame(200, {1, 2}); }, "[IntercomMeta] \x1b[0mFrame for unknown channel 200"},
    {"MetaOf3Bytes", [] { return valid_frame(IntercomChannelIdMax, {1, 0, 0}); }, "Meta frame of 3 bytes, expected 2"},
    {"MetaType2", [] { return valid_frame(IntercomChannelIdMax, {2, 0}); }, "Meta frame of unknown type 2"},
    {"ReadyFor11", [] { return valid_frame(IntercomChannelIdMax, {0, 11}); }, "Channel ready for unknown channel 11"},
};

class IntercomMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(IntercomMalformed, EndsTheLinkAsCorrupt) {
    const MalformedCase& c = GetParam();
    SimHost host;
    with_link(host, [&](Intercom* link, kelo_test::LogCapture& log) {
        ASSERT_TRUE(synced(link));
        // Sent after synchronisation, because during the handshake these bytes would be discarded
        // as noise.
        host_send_raw(host, c.frame());
        ASSERT_TRUE(wait_for([&] { return link_status(link) == IntercomStatusErrorFraming; }, 100));
        // The status can change before the error lines are written, so the log is read a little
        // later.
        kelo_delay_ms(10);
        std::string text = log.text();
        if(c.reason) {
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
        EXPECT_NE(text.find("[Intercom] \x1b[0mCorrupt frame received"), std::string::npos) << text;
        EXPECT_NE(text.find("Unrecoverable error encountered. Suspending service..."), std::string::npos);
        EXPECT_NE(text.find("check: 0x"), std::string::npos) << "the frame is dumped";
        // nothing moves any more: no heartbeat after the error
        size_t beats = host.heartbeat_times().size();
        // Longer than the 5 s between heartbeats, so a link that was still running would send at
        // least one more.
        kelo_delay_ms(6000);
        EXPECT_EQ(host.heartbeat_times().size(), beats);
    });
}

INSTANTIATE_TEST_SUITE_P(Frames, IntercomMalformed, testing::ValuesIn(kMalformedCases),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// One way in which synchronising fails, with the log line it must leave and the number of times
// the CTS line is sampled on the way.
struct SyncFailureCase {
    const char* name;
    HostPresence presence;
    const char* revision;  // nullptr: this build's
    const char* reason;
    uint64_t cts_samples;  // one every millisecond until presence or the end of the budget
};

// Without a steady signal, sampling goes on each millisecond for the whole 2000 ms. The
// alternating line raises the confidence to 1 and drops it to 0 again, so it never gets through. A
// ready host is accepted after 10 low samples in a row, and the attempt then fails in the
// handshake.
const SyncFailureCase kSyncFailureCases[] = {
    {"NoHost", HostPresence::Absent, nullptr, "[IntercomSync] \x1b[0mNo presence signal from the other side", 2000},
    {"AlternatingPresence", HostPresence::Alternating, nullptr,
     "[IntercomSync] \x1b[0mNo presence signal from the other side", 2000},
    {"OtherRevision", HostPresence::Ready, "0badc0de", "[IntercomSync] \x1b[0mHandshake failure, possible version mismatch",
     10},
};

class IntercomSyncFailure : public testing::TestWithParam<SyncFailureCase> {};

TEST_P(IntercomSyncFailure, IsFinal) {
    const SyncFailureCase& c = GetParam();
    SimHostConfig config;
    config.presence = c.presence;
    if(c.revision) config.revision = c.revision;
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture& log) {
        uint32_t start = kelo_get_tick();
        ASSERT_TRUE(wait_for([&] { return link_status(link) == IntercomStatusErrorSync; }, 2500));
        // Each case takes the full 2 s, the wrong revision too: presence and handshake share one
        // start time, and the wait for an echo that does not come uses up what is left. The bound
        // is one tick lower because the link may have started just before this clock was read.
        EXPECT_GE(kelo_get_tick() - start, 1999u);
        EXPECT_LE(kelo_get_tick() - start, 2010u);
        kelo_delay_ms(10);
        std::string text = log.text();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find("[Intercom] \x1b[0mFailed to sync with the other side"), std::string::npos) << text;
        EXPECT_NE(text.find("Unrecoverable error encountered. Suspending service..."), std::string::npos);
        EXPECT_FALSE(host.status().ok());
        // An exact count: sampling stops for good once presence is accepted or the budget is
        // spent, and there is no second attempt.
        EXPECT_EQ(sim_fixtures::sim_host_serial_stats().cts_reads, c.cts_samples);
    });
}

INSTANTIATE_TEST_SUITE_P(Hosts, IntercomSyncFailure, testing::ValuesIn(kSyncFailureCases),
                         [](const testing::TestParamInfo<SyncFailureCase>& info) { return info.param.name; });

TEST(Intercom, NoiseBeforeAnEchoIsDiscarded) {
    SimHostConfig config;
    // None of these bytes is a hexadecimal digit in ASCII, so none can pass for the echo of a
    // character of the git hash.
    config.noise_before_echo = {0x00, 0xFF, 'x', 0x55, 0x0B, 0x02, 0x00, 0x01, 0x00, 0x7E, 0x20, 0x13,
                                0x10, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture&) {
        ASSERT_TRUE(synced(link));
        kelo_delay_ms(10);
        EXPECT_TRUE(host.status().ok()) << host.status().message;
        // The first heartbeat goes out right after synchronisation and the next is 5 s away, so
        // exactly one is expected after 10 ms.
        EXPECT_EQ(host.heartbeat_times().size(), 1u);
    });
}

TEST(Intercom, HostThatStopsReadingTimesOutWithinOneHeartbeatAndASecond) {
    SimHostConfig config;
    config.open_channels = {IntercomChannelIdCli};
    SimHost host(config);
    with_link(host, [&](Intercom* link, kelo_test::LogCapture& log) {
        IntercomChannel* cli = intercom_channel_open(link, IntercomChannelIdCli, nullptr, nullptr);
        kelo_delay_ms(100);
        host.stop_reading();
        uint32_t stopped = kelo_get_tick();
        ASSERT_TRUE(wait_for([&] { return link_status(link) == IntercomStatusErrorTimeout; }, 7000));
        // The worst case is a host that stops just after a heartbeat: up to 5000 ms until the link
        // sends again, 1000 ms until that send is given up, and 5 ms of slack.
        EXPECT_LE(kelo_get_tick() - stopped, 5000u + 1000u + 5u);
        kelo_delay_ms(1);
        std::string text = log.text();
        EXPECT_NE(text.find("[Intercom] \x1b[0mOther side is not responding"), std::string::npos) << text;
        EXPECT_NE(text.find("Unrecoverable error encountered. Suspending service..."), std::string::npos);

        // later sends with a finite timeout come back with 0 or a short count
        std::vector<uint8_t> data = pattern(3000);
        // The first send may still place part of the data, so just a short count is required. By
        // the second nothing moves any more, and it must give 0.
        EXPECT_LT(intercom_tx(cli, data.data(), data.size(), 200), data.size());
        EXPECT_EQ(intercom_tx(cli, data.data(), data.size(), 200), 0u);
    });
}

TEST(IntercomDeathTest, MisuseIsACheckFailure) {
    // The brackets are escaped because the report is matched as a regular expression. Test is the
    // thread that crashed: misuse is caught in the caller, not in the link's thread.
    const char* check = "\\[CRASH\\]\\[Test\\] kelo_check failed";
    const char* assertion = "\\[CRASH\\]\\[Test\\] kelo_assert failed";
    struct Case {
        const char* name;
        std::function<void(Intercom*)> misuse;
        const char* report;
    };
    // Each case breaks one rule and keeps the other arguments valid, so the crash can be put down
    // to that rule. The channel's slot is fetched without opening it, which avoids a wait for
    // synchronisation.
    const Case cases[] = {
        {"empty send",
         [](Intercom* link) {
             uint8_t byte = 0;
             intercom_tx(intercom_get_channel(link, IntercomChannelIdCli), &byte, 0, 0);
         },
         check},
        {"send without data", [](Intercom* link) { intercom_tx(intercom_get_channel(link, IntercomChannelIdCli), nullptr, 1, 0); },
         check},
        {"send without channel",
         [](Intercom*) {
             uint8_t byte = 0;
             intercom_tx(nullptr, &byte, 1, 0);
         },
         check},
        {"channel 11", [](Intercom* link) { intercom_channel_open(link, IntercomChannelIdMax, nullptr, nullptr); }, check},
        {"open without instance",
         [](Intercom*) { intercom_channel_open(nullptr, IntercomChannelIdCli, nullptr, nullptr); }, check},
        {"no instance", [](Intercom*) { intercom_get_state(nullptr); }, check},
        {"name of channel 11", [](Intercom*) { intercom_channel_get_name(IntercomChannelIdMax); }, assertion},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host and the firmware are created inside the crashing statement, so each case starts
        // afresh. No log is captured, which lets the crash report reach standard error, where it
        // is matched.
        KELO_EXPECT_CRASH(
            {
                SimHost host;
                with_link(host, [&](Intercom* link, kelo_test::LogCapture*) { c.misuse(link); }, false);
            },
            c.report);
    }
}

}  // namespace
