// The threaded link against a scripted device over a socketpair, in virtual time: timeouts
// happen when the test moves the clock, never on their own.
#include "hostlink/link.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

#include "hostlink/fake_device.h"

namespace hostlink {
namespace {

using testing::FakeDevice;
using testing::is_heartbeat;

// OtherRevisionIsReportedWithTheDevicesCharacters sends "5e7", which agrees with this in two
// characters and differs in the third.
const std::string kRevision = "5e6f7a8b";

class LinkTest : public ::testing::Test {
protected:
    // Each test starts with a default link that is not yet started; a test needing other limits
    // calls make_link() again.
    void SetUp() override { make_link(LinkConfig{}); }

    void make_link(LinkConfig config) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        config.engine.revision = kRevision;
        // Runs on the link's receive thread while the test reads warnings_ on its own, hence the
        // mutex.
        config.on_warning = [this](const std::string& text) {
            std::lock_guard<std::mutex> guard(warnings_mutex_);
            warnings_.push_back(text);
        };
        // An earlier link is closed before its device is replaced, so it never sees its line close
        // under it.
        link_.reset();
        device_ = std::make_unique<FakeDevice>(fds[1]);
        link_ = std::make_unique<Link>(std::make_unique<FdTransport>(fds[0]), config, clock_);
    }

    // Handshake from the device's side, then its heartbeat; the host is up afterwards.
    void synchronise(const std::string& junk = "") {
        link_->start();
        ASSERT_TRUE(device_->handshake(kRevision, junk));
        ASSERT_EQ(link_->wait_while(LinkState::Syncing, kNever).state, LinkState::Ok);
        // Taking this heartbeat off the line lets later reads begin with what the test itself
        // causes.
        std::optional<IntercomFrame> first = device_->read_frame();
        ASSERT_TRUE(first && is_heartbeat(*first)) << "the host's first frame is a heartbeat";
        // The line has the bytes; wait until the host has counted them as taken, or a step of
        // the clock made meanwhile would find them waiting past the transmit timeout.
        ASSERT_TRUE(link_->flush(kNever));
    }

    // Waits until the host has read `count` bytes from the line.
    void wait_received(uint64_t count) {
        // Polls in real time because bytes cross a real socket while the virtual clock stands
        // still. The count of 5000 one-millisecond sleeps only bounds a failing run.
        for(int i = 0; i < 5000 && link_->stats().bytes_received < count; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(link_->stats().bytes_received, count);
    }

    // Declared before link_ and so destroyed after it: the link's destructor still removes its
    // listener from this clock.
    ManualClock clock_{1000};
    std::unique_ptr<FakeDevice> device_;
    std::unique_ptr<Link> link_;
    std::mutex warnings_mutex_;
    std::vector<std::string> warnings_;
};

TEST_F(LinkTest, SynchronisesThroughNoiseBeforeEachEcho) {
    // The length is given because the text begins with a zero byte; without it the string would
    // end there and be empty.
    synchronise(std::string("\x00junk", 5));
    EXPECT_TRUE(link_->status().ok());
    EXPECT_EQ(link_->revision(), kRevision);
}

TEST_F(LinkTest, OtherRevisionIsReportedWithTheDevicesCharacters) {
    link_->start();
    device_->send("5e7");
    // The characters must have reached the engine before the clock jumps, or the handshake could
    // time out without them and the message would lack "5e7".
    wait_received(3);
    clock_.advance(3000);
    LinkStatus status = link_->wait_while(LinkState::Syncing, kNever);
    EXPECT_EQ(status.state, LinkState::RevisionMismatch);
    // rfind() with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(status.message.rfind("revision mismatch: device has 5e7..., this host has 5e6f7a8b", 0), 0u)
        << status.message;
}

TEST_F(LinkTest, PayloadsAreSplitIntoFramesOfAtMost1019Bytes) {
    synchronise();
    std::vector<uint8_t> payload(1020);
    // Neighbouring bytes differ, so a split at the wrong place shows: byte 1018 is 214 and byte
    // 1019, alone in the second frame, is 221.
    for(size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(link_->send(IntercomChannelIdCli, payload.data(), 5, 0), 0u)
        << "nothing is sent before the device opened the channel";
    device_->announce(IntercomChannelIdCli);
    ASSERT_TRUE(link_->wait_device_channel(IntercomChannelIdCli, kNever));

    EXPECT_EQ(link_->send(IntercomChannelIdCli, payload.data(), 1019, kNever), 1019u);
    std::optional<IntercomFrame> one = device_->read_frame_skipping_heartbeats();
    ASSERT_TRUE(one);
    EXPECT_TRUE(intercom_frame_is_valid(&*one));
    EXPECT_EQ(one->channel_id, IntercomChannelIdCli);
    EXPECT_EQ(one->data_size, 1019);

    // One byte over the limit: send() loops twice, taking 1019 bytes and then 1. The case before
    // it, exactly 1019, must not produce a second, empty frame; one would turn up in the reads
    // here.
    EXPECT_EQ(link_->send(IntercomChannelIdCli, payload.data(), 1020, kNever), 1020u);
    std::optional<IntercomFrame> first = device_->read_frame_skipping_heartbeats();
    std::optional<IntercomFrame> second = device_->read_frame_skipping_heartbeats();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data_size, 1019);
    EXPECT_EQ(second->data_size, 1);
    EXPECT_EQ(second->data[0], payload[1019]);
    EXPECT_TRUE(intercom_frame_is_valid(&*second));
    EXPECT_TRUE(device_->nothing_pending());
}

TEST_F(LinkTest, ChannelAnnouncementsBothWays) {
    link_->open(IntercomChannelIdCli);  // before sync: announced once synchronised
    synchronise();
    std::optional<IntercomFrame> ready = device_->read_frame_skipping_heartbeats();
    ASSERT_TRUE(ready);
    // The announcement travels on the meta channel, with its type in the first data byte and the
    // opened channel in the second.
    EXPECT_EQ(ready->channel_id, IntercomChannelIdMax);
    EXPECT_EQ(ready->data[0], IntercomMetaFrameTypeChannelReady);
    EXPECT_EQ(ready->data[1], IntercomChannelIdCli);

    device_->announce(IntercomChannelIdBle);
    device_->announce(IntercomChannelIdSlInfo);
    uint16_t channels = 0;
    // The two announcements may be seen as one change or as two, depending on when this thread
    // wakes, so the loop runs until both bits are set. With kNever, an unchanged set would mean
    // the link had failed.
    while(channels != ((1u << IntercomChannelIdBle) | (1u << IntercomChannelIdSlInfo))) {
        uint16_t now = link_->wait_device_channels_change(channels, kNever);
        ASSERT_NE(now, channels);
        channels = now;
    }
    EXPECT_TRUE(link_->wait_device_channel(IntercomChannelIdBle, 0));
    // The host opened Cli but the device did not. The two directions are separate, and only the
    // device's side counts here.
    EXPECT_FALSE(link_->wait_device_channel(IntercomChannelIdCli, 0));
}

TEST_F(LinkTest, CorruptFrameEndsTheLinkNamingTheChannel) {
    synchronise();
    IntercomFrame bad = testing::make_frame(IntercomChannelIdStatusLights, {1, 2, 3});
    // One flipped bit in the check is enough; channel and payload stay as built, so the error can
    // still name the channel.
    bad.check ^= 1;
    device_->send_frame(bad);
    LinkStatus status = link_->wait_while(LinkState::Ok, kNever);
    EXPECT_EQ(status.state, LinkState::CorruptFrame);
    EXPECT_EQ(status.message.rfind("corrupt frame on channel 3", 0), 0u) << status.message;
    EXPECT_EQ(link_->send(IntercomChannelIdStatusLights, "x", 1, 0), 0u);
}

TEST_F(LinkTest, HeartbeatsBothWaysAndSilenceMeansStopped) {
    synchronise();
    device_->heartbeat();
    // The device has sent the revision echo, eight bytes, and one whole heartbeat frame.
    wait_received(kRevision.size() + sizeof(IntercomFrame));
    // The bytes are counted as they are read, the heartbeat once its frame is parsed.
    for(int i = 0; i < 5000 && link_->stats().heartbeats_received == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(link_->stats().heartbeats_received, 1u);
    clock_.advance(5000);
    std::optional<IntercomFrame> beat = device_->read_frame();
    ASSERT_TRUE(beat);
    EXPECT_TRUE(is_heartbeat(*beat));
    EXPECT_EQ(beat->check, 0x2EE5);
    // The second step must not find this heartbeat still waiting in the output, or the link could
    // fail for a transmit timeout instead of silence.
    ASSERT_TRUE(link_->flush(kNever));
    // The device was last heard at 1000. The first step led to 6000 and this one leads to 12000,
    // so it has been silent for 11000 milliseconds.
    clock_.advance(6000);
    LinkStatus status = link_->wait_while(LinkState::Ok, kNever);
    EXPECT_EQ(status.state, LinkState::DeviceStopped);
    EXPECT_EQ(status.message.rfind("device stopped answering", 0), 0u) << status.message;
}

TEST_F(LinkTest, ClosedLineMeansStopped) {
    synchronise();
    // The clock is not moved: the receive thread notices the end of the line from read() and not
    // from a timeout.
    device_->close_line();
    LinkStatus status = link_->wait_while(LinkState::Ok, kNever);
    EXPECT_EQ(status.state, LinkState::DeviceStopped);
    EXPECT_EQ(status.message, "device stopped answering: it closed the line; restart it and synchronise again");
}

TEST_F(LinkTest, SlowConsumerOfOneChannelDoesNotStallAnother) {
    LinkConfig config;
    // Small enough to overflow quickly: of the 50 frames sent below, the first 8 are kept and 42
    // are dropped.
    config.channel_queue_limit = 8;
    make_link(config);
    synchronise();
    for(int i = 0; i < 50; i++) device_->send_frame(IntercomChannelIdCli, &i, 1);
    device_->send_frame(IntercomChannelIdBle, "ble", 3);
    // This frame was sent last on the same line, so once it arrives all 50 Cli frames have been
    // handled and the drop count is final.
    std::optional<Frame> ble = link_->receive(IntercomChannelIdBle, kNever);
    ASSERT_TRUE(ble);
    EXPECT_EQ(std::string(ble->data.begin(), ble->data.end()), "ble");
    EXPECT_EQ(link_->dropped(IntercomChannelIdCli), 42u);
    // What was kept arrives in order.
    for(int i = 0; i < 8; i++) {
        std::optional<Frame> cli = link_->receive(IntercomChannelIdCli, 0);
        ASSERT_TRUE(cli);
        EXPECT_EQ(cli->data, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    EXPECT_FALSE(link_->receive(IntercomChannelIdCli, 0));
    std::lock_guard<std::mutex> guard(warnings_mutex_);
    // Drop 1 gives a warning and the next would come with drop 1001, so 42 drops give exactly one.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("receive queue of Cli is full"), std::string::npos);
}

TEST_F(LinkTest, ReceiveWaitsUntilTheClockSaysSo) {
    synchronise();
    // The async policy gives the receive its own thread; a deferred call would not begin until
    // pending.get(). The result is the same whether the frame arrives before or after the wait
    // begins.
    auto pending = std::async(std::launch::async, [this] {
        return link_->receive(IntercomChannelIdWifiControl, kNever);
    });
    device_->send_frame(IntercomChannelIdWifiControl, "w", 1);
    std::optional<Frame> frame = pending.get();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->channel, IntercomChannelIdWifiControl);
    // The queue is empty again and the timeout is 0, so this returns at once although the clock
    // never moves.
    EXPECT_FALSE(link_->receive(IntercomChannelIdWifiControl, 0));
}

}  // namespace
}  // namespace hostlink
