// The holder of the one link: the attach line, who owns which channel, and a holder between
// a scripted device and clients that speak the host link through it.
#include "hostlink/holder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "hostlink/fake_device.h"
#include "matter/matter_frame.h"

namespace hostlink::hold {
namespace {

using testing::FakeDevice;

// Channels 0 to 10 fit the 16-bit mask: channel 4 gives 0x10. Channel 11 would give 0x800, the
// first mask the attach line refuses.
constexpr uint16_t bit(uint8_t channel) {
    return static_cast<uint16_t>(1u << channel);
}

// The tap stays off and the wait is 0 unless a test says otherwise, so a busy channel is refused
// without waiting for a turn.
AttachRequest request(const std::string& command, long pid, uint16_t channels, Millis wait_ms = 0) {
    AttachRequest r;
    r.command = command;
    r.pid = pid;
    r.channels = channels;
    r.wait_ms = wait_ms;
    return r;
}

TEST(AttachLine, CarriesTheRequest) {
    AttachRequest r = request("monitor", 4242, bit(IntercomChannelIdInput) | bit(IntercomChannelIdDebug), 750);
    r.tap = true;
    std::optional<AttachRequest> back = parse_attach(format_attach(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->command, "monitor");
    EXPECT_EQ(back->pid, 4242);
    EXPECT_EQ(back->channels, r.channels);
    EXPECT_TRUE(back->tap);
    EXPECT_EQ(back->wait_ms, 750);
    // A name that would break the line stays one word.
    EXPECT_EQ(parse_attach(format_attach(request("a b\nc", 1, 0)))->command, "a_b_c");
}

TEST(AttachLine, RefusesWhatIsNotARequestOfThisVersion) {
    // Each line breaks one rule of "attach 1 exec 1 10 0 0": another version, a field missing or
    // one too many, a mask with bit 11 set (800), a mask that is not hexadecimal, a tap other than
    // 0 or 1, a negative wait, another first word.
    for(const char* line : {"", "attach", "attach 2 exec 1 10 0 0", "attach 1 exec 1 10 0", "attach 1 exec 1 10 0 0 x",
                            "attach 1 exec 1 800 0 0", "attach 1 exec 1 1g 0 0", "attach 1 exec 1 10 2 0",
                            "attach 1 exec 1 10 0 -5", "hello 1 exec 1 10 0 0"}) {
        EXPECT_FALSE(parse_attach(line)) << "'" << line << "'";
    }
}

// First bytes of command-line messages. The table tests pass them alone, as messages of size 1.
constexpr uint8_t kSpawn = 0x00;
constexpr uint8_t kDisconnect = 0x40;
constexpr uint8_t kData = 0x81;

TEST(ChannelTable, OneOwnerPerChannelAndAllOrNothing) {
    ChannelTable table;
    std::string busy;
    ASSERT_TRUE(table.claim(1, request("input", 100, bit(IntercomChannelIdInput)), 0, busy));
    // Input is taken, so Cli is not taken either.
    EXPECT_FALSE(table.claim(2, request("monitor", 200, bit(IntercomChannelIdInput) | bit(IntercomChannelIdCli)), 0, busy));
    // The refusal is built from the owner's request, its command and pid, not from the client that
    // asked.
    EXPECT_EQ(busy, "channel Input is in use by hostlink input (pid 100)");
    // Had the refused claim kept Cli, client 2 could send on it here, and client 3 would be turned
    // away in the next step.
    EXPECT_FALSE(table.may_send(2, IntercomChannelIdCli));
    EXPECT_TRUE(table.claim(3, request("exec", 300, bit(IntercomChannelIdCli)), 0, busy));
    EXPECT_TRUE(table.may_send(3, IntercomChannelIdCli));
    EXPECT_FALSE(table.may_send(3, IntercomChannelIdInput));
    // The braces make a list holding client 1. Parentheses would make a vector of one element with
    // value 0.
    EXPECT_EQ(table.receivers(IntercomChannelIdInput), std::vector<ClientId>{1});
    // Leaving frees the channel for the next one.
    EXPECT_FALSE(table.release(1, 0));
    EXPECT_TRUE(table.receivers(IntercomChannelIdInput).empty());
    EXPECT_TRUE(table.claim(2, request("monitor", 200, bit(IntercomChannelIdInput)), 0, busy));
}

TEST(ChannelTable, StatusLightsTakeCommandsFromEveryone) {
    ChannelTable table;
    std::string busy;
    ASSERT_TRUE(table.claim(1, request("lights", 1, bit(IntercomChannelIdStatusLights)), 0, busy));
    ASSERT_TRUE(table.claim(2, request("lights", 2, bit(IntercomChannelIdStatusLights)), 0, busy));
    // Client 3 never claimed the channel and may still send, but it is not among the receivers
    // below: only clients that claimed the channel get the device's frames on it.
    EXPECT_TRUE(table.may_send(3, IntercomChannelIdStatusLights));  // without asking
    EXPECT_EQ(table.receivers(IntercomChannelIdStatusLights), (std::vector<ClientId>{1, 2}));
}

// The command line's terminal across owners: a client that leaves with it open gets it
// closed, and the next one waits until the device confirmed (or a second passed).
TEST(ChannelTable, CommandLineIsServedInTurn) {
    struct Case {
        const char* name;
        std::vector<uint8_t> host;    // messages the owner sent before leaving
        bool device_confirms;         // the device's Disconnect comes after the holder's
        bool holder_disconnects;      // release() asks for a Disconnect
        bool next_waits;              // the next client waits for the terminal's end
    };
    // What counts is the state the messages leave behind. Disconnect, Spawn, Data ends open,
    // because the Disconnect came before the Spawn. Spawn, Disconnect needs no second Disconnect
    // from the holder, yet the next client still waits, since the device has not confirmed the
    // end.
    const Case cases[] = {
        {"never spawned", {}, false, false, false},
        {"left with the terminal open", {kDisconnect, kSpawn, kData}, true, true, true},
        {"left open, device silent", {kSpawn}, false, true, true},
        {"ended it itself", {kSpawn, kDisconnect}, true, false, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelTable table;
        std::string busy;
        ASSERT_TRUE(table.claim(1, request("shell", 10, bit(IntercomChannelIdCli)), 0, busy));
        for(uint8_t m : c.host) table.host_sent_cli(&m, 1, 0);
        // The client leaves at time 100; the one-second limit checked below counts from there.
        EXPECT_EQ(table.release(1, 100), c.holder_disconnects);
        AttachRequest next = request("exec", 20, bit(IntercomChannelIdCli));
        if(c.next_waits) {
            EXPECT_FALSE(table.claim(2, next, 200, busy));
            EXPECT_EQ(busy, "channel Cli is ending the terminal of a hostlink that left");
            if(c.device_confirms) {
                // The device confirms with a message that starts with the same byte. The same
                // claim at the same time 200 then succeeds, so it is the confirmation that frees
                // the channel, not the clock.
                table.device_sent_cli(&kDisconnect, 1);
                EXPECT_TRUE(table.claim(2, next, 200, busy));
            } else {
                // With the limit at 1000 ms and the client gone at 100, a claim at 1099 is still
                // refused and one at 1100 is granted: the limit itself counts as passed.
                EXPECT_FALSE(table.claim(2, next, 100 + ChannelTable::kCliCloseMs - 1, busy));
                EXPECT_TRUE(table.claim(2, next, 100 + ChannelTable::kCliCloseMs, busy));
            }
        } else {
            EXPECT_TRUE(table.claim(2, next, 200, busy));
        }
    }
}

// ---- A holder between a scripted device and clients ------------------------------------------

const std::string kRevision = "0a1b2c3d";

// Runs a real Holder on its own thread. A socket pair joins the scripted device to the upstream
// link, and clients come in through a Unix socket in a temporary directory. The test body plays
// both ends: it reads and writes frames as the device and uses client links as the tools would.
class HolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char dir_template[] = "/tmp/holder-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        socket_ = dir_ + "/dev.sock";

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        device_ = std::make_unique<FakeDevice>(fds[1]);
        LinkConfig config;
        config.engine.revision = kRevision;
        upstream_ = std::make_unique<Link>(std::make_unique<FdTransport>(fds[0]), config);
        upstream_->enable_tap();
        upstream_->start();
        ASSERT_TRUE(device_->handshake(kRevision));
        ASSERT_TRUE(upstream_->wait_while(LinkState::Syncing, 2000).ok());
        device_->announce(IntercomChannelIdInput);
        device_->announce(IntercomChannelIdCli);
        // Input was announced before Cli on the same stream, so waiting for Cli covers both.
        ASSERT_TRUE(upstream_->wait_device_channel(IntercomChannelIdCli, 2000));

        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = holder_path(socket_);
        // The extra byte copies the terminating zero. The path must fit sun_path: 23 characters of
        // directory, 9 of "/dev.sock" and 5 of ".hold" make 38 bytes with the zero.
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Listening starts before the holder's thread does, so a client that connects early waits
        // in the queue instead of being turned away.
        ASSERT_EQ(listen(listen_fd_, 8), 0);
        holder_ = std::make_unique<Holder>(*upstream_, listen_fd_, log_);
        // run() blocks until stop_ is set or the upstream link fails, so it needs a thread of its
        // own.
        run_ = std::async(std::launch::async, [this] { return holder_->run(stop_); });
    }

    void TearDown() override {
        // The order matters: stop run(), wait for its thread, destroy the holder, and only then
        // close the listening socket and the link it refers to. When SetUp ended early, run_ holds
        // no result and listen_fd_ may still be -1, hence the two checks.
        stop_ = true;
        if(run_.valid()) run_.wait();
        holder_.reset();
        if(listen_fd_ >= 0) close(listen_fd_);
        upstream_.reset();
        std::filesystem::remove_all(dir_);
    }

    // A client through the holder, synchronised; null (with `error`) when refused.
    std::unique_ptr<Link> client(const AttachRequest& r, std::string& error, const std::string& revision = kRevision) {
        std::unique_ptr<Transport> transport;
        std::ostringstream progress;
        std::atomic<bool> never{false};
        // NoHolder gives null as well as Failed. As `never` stays false, only the request's own
        // wait_ms limits how long a busy channel is waited for.
        if(attach(socket_, r, progress, never, transport, error) != AttachResult::Attached) return nullptr;
        LinkConfig config;
        config.engine.revision = revision;
        config.engine.sync_budget_ms = 500;
        auto link = std::make_unique<Link>(std::move(transport), config);
        // The holder grants channels by the mask in the attach line; the client's link must open
        // the same ones on its side.
        for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
            if(r.channels & bit(c)) link->open(c);
        }
        link->start();
        // The outcome is not checked here: a link that failed to synchronise is returned too, so
        // callers look at status(). The revision test depends on that.
        link->wait_while(LinkState::Syncing, 3000);
        return link;
    }

    // The device's next frame that is not a heartbeat nor a channel announcement.
    std::optional<IntercomFrame> device_data_frame() {
        for(;;) {
            std::optional<IntercomFrame> frame = device_->read_frame_skipping_heartbeats();
            // Announcements travel on IntercomChannelIdMax. An empty read is returned at once, so
            // a frame that never comes fails the caller's check instead of looping.
            if(!frame || frame->channel_id != IntercomChannelIdMax) return frame;
        }
    }

    std::string dir_, socket_;
    std::unique_ptr<FakeDevice> device_;
    std::unique_ptr<Link> upstream_;
    int listen_fd_ = -1;
    std::ostringstream log_;
    std::unique_ptr<Holder> holder_;
    // Set by the test's thread and read by the holder's, hence atomic.
    std::atomic<bool> stop_{false};
    // The destructor of a future from std::async waits for its thread, so stop_ must be set before
    // this member goes.
    std::future<LinkStatus> run_;
};

TEST_F(HolderTest, ClientsShareTheLinkEachOnItsChannels) {
    std::string error;
    auto input = client(request("input", 11, bit(IntercomChannelIdInput)), error);
    ASSERT_TRUE(input && input->status().ok()) << error;
    auto exec = client(request("exec", 22, bit(IntercomChannelIdCli)), error);
    ASSERT_TRUE(exec && exec->status().ok()) << error;
    // The device's announcements reach every client.
    EXPECT_TRUE(input->wait_device_channel(IntercomChannelIdCli, 2000));

    const uint8_t event[4] = {1, 2, 3, 4};
    device_->send_frame(IntercomChannelIdInput, event, sizeof(event));
    std::optional<Frame> got = input->receive(IntercomChannelIdInput, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, std::vector<uint8_t>(event, event + 4));
    // The owner already has the event, so a short wait is enough to show that exec gets no copy.
    EXPECT_FALSE(exec->receive(IntercomChannelIdInput, 100)) << "Input is not exec's";

    const uint8_t spawn = kSpawn;
    ASSERT_EQ(exec->send(IntercomChannelIdCli, &spawn, 1, 2000), 1u);
    // Reading the Spawn at the device proves that it passed through the holder, which therefore
    // knows of an open terminal before exec leaves.
    std::optional<IntercomFrame> at_device = device_data_frame();
    ASSERT_TRUE(at_device);
    EXPECT_EQ(at_device->channel_id, IntercomChannelIdCli);
    EXPECT_EQ(at_device->data[0], kSpawn);
    // Frames on a channel another client holds do not reach the device.
    ASSERT_EQ(exec->send(IntercomChannelIdInput, event, sizeof(event), 2000), sizeof(event));

    // Leaving with the terminal open: the holder ends it for the next client.
    exec.reset();  // the connection ends with the link
    // Frames keep their order, so had the Input frame been passed on, it would arrive here ahead
    // of the Disconnect.
    at_device = device_data_frame();
    ASSERT_TRUE(at_device);
    EXPECT_EQ(at_device->channel_id, IntercomChannelIdCli) << "not the Input frame exec had no right to send";
    EXPECT_EQ(at_device->data[0], kDisconnect);
    EXPECT_TRUE(input->status().ok());
}

TEST_F(HolderTest, BusyChannelIsRefusedNamingItsOwner) {
    std::string error;
    auto first = client(request("input", 11, bit(IntercomChannelIdInput)), error);
    ASSERT_TRUE(first && first->status().ok()) << error;
    // The first client keeps Input throughout, so this claim uses up its 300 ms and is refused.
    auto second = client(request("monitor", 33, bit(IntercomChannelIdInput), 300), error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error,
              "channel Input is in use by hostlink input (pid 11) and did not come free within 300 ms; end that one "
              "first (or use it), or wait longer with --wait MS");
    // Its turn comes once the first leaves.
    first.reset();
    // The holder may notice the closed connection a little later than this claim arrives; the 2000
    // ms wait covers that.
    auto third = client(request("monitor", 44, bit(IntercomChannelIdInput), 2000), error);
    EXPECT_TRUE(third && third->status().ok()) << error;
}

TEST_F(HolderTest, LaterMatterClientGetsTheLatestReportOfEachKind) {
    std::string error;
    device_->announce(IntercomChannelIdMatter);
    ASSERT_TRUE(upstream_->wait_device_channel(IntercomChannelIdMatter, 2000));
    auto first = client(request("matter", 11, bit(IntercomChannelIdMatter)), error);
    ASSERT_TRUE(first && first->status().ok()) << error;
    ASSERT_TRUE(first->wait_device_channel(IntercomChannelIdMatter, 2000));
    // Byte 0 carries the type and byte 2 the value. The rest stays zero, so whole frames can be
    // compared.
    const auto matter_frame = [](uint8_t type, uint8_t value) {
        std::vector<uint8_t> frame(MATTER_FRAME_SIZE, 0);
        frame[0] = type;
        frame[2] = value;
        return frame;
    };
    // Switch state and fabric count come twice with different values, so a replay of the first
    // report would show. Of the six frames, the third, fifth and sixth should be kept.
    const std::vector<std::vector<uint8_t>> sent = {
        matter_frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff),
        matter_frame(MatterIntercomFrameTypeFabricCountUpdate, 0),
        matter_frame(MatterIntercomFrameTypeBackendReady, 0),
        matter_frame(MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusStarted),
        matter_frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn),
        matter_frame(MatterIntercomFrameTypeFabricCountUpdate, 1),
    };
    // once the client's frame reaches the device, the holder carries the device's frames to it
    const std::vector<uint8_t> commission = matter_frame(MatterIntercomFrameTypeCommission, 0);
    ASSERT_EQ(first->send(IntercomChannelIdMatter, commission.data(), commission.size(), 2000), commission.size());
    ASSERT_TRUE(device_data_frame());
    for(const auto& frame : sent) device_->send_frame(IntercomChannelIdMatter, frame.data(), frame.size());
    // Taking all six proves that the holder has handled the last one before the first client
    // leaves and the later one attaches.
    for(size_t i = 0; i < sent.size(); i++) ASSERT_TRUE(first->receive(IntercomChannelIdMatter, 2000));
    first.reset();

    auto later = client(request("matter", 22, bit(IntercomChannelIdMatter)), error);
    ASSERT_TRUE(later && later->status().ok()) << error;
    const std::vector<std::vector<uint8_t>> expected = {
        matter_frame(MatterIntercomFrameTypeBackendReady, 0),
        matter_frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn),
        matter_frame(MatterIntercomFrameTypeFabricCountUpdate, 1),
    };
    // The replay arrives at once; a loaded machine may still space its frames out, so wait for
    // each as long as for any frame, then briefly for one too many.
    std::vector<std::vector<uint8_t>> replayed;
    while(replayed.size() < expected.size()) {
        std::optional<Frame> f = later->receive(IntercomChannelIdMatter, 2000);
        // A missing frame ends the loop, and the comparison below then shows which ones did come.
        if(!f) break;
        replayed.push_back(f->data);
    }
    if(std::optional<Frame> extra = later->receive(IntercomChannelIdMatter, 300)) replayed.push_back(extra->data);
    EXPECT_EQ(replayed, expected) << "progress reports are news of their moment and are not kept";
}

TEST_F(HolderTest, ClientOfAnotherRevisionHearsTheDevicesRevision) {
    std::string error;
    // An empty channel mask claims nothing, so the attach succeeds and the failure comes from the
    // handshake.
    auto other = client(request("sync", 55, 0), error, "ffffffff");
    ASSERT_TRUE(other) << error;
    EXPECT_EQ(other->status().state, LinkState::RevisionMismatch);
    // The revision is offered one character at a time, and the first already differs: '0' of
    // "0a1b2c3d" against 'f'. The message therefore starts with just that 0; rfind from position 0
    // checks the beginning only.
    EXPECT_EQ(other->status().message.rfind("revision mismatch: device has 0", 0), 0u) << other->status().message;
}

TEST(HolderAttach, WithoutAHolderTheDeviceIsReachedDirectly) {
    char dir_template[] = "/tmp/holder-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::unique_ptr<Transport> transport;
    std::ostringstream progress;
    std::atomic<bool> never{false};
    std::string error;
    // Nothing exists at the holder's path yet, so there is no socket file to connect to.
    EXPECT_EQ(attach(dir + "/dev.sock", request("exec", 1, 0), progress, never, transport, error),
              AttachResult::NoHolder);
    // A socket left behind by a holder that ended counts as none.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string stale = holder_path(dir + "/dev.sock");
    memcpy(address.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Closing a bound Unix socket leaves its file in place. The path now exists but nobody
    // listens, so a connection is refused, unlike the first case, where the file is missing.
    close(fd);
    EXPECT_EQ(attach(dir + "/dev.sock", request("exec", 1, 0), progress, never, transport, error),
              AttachResult::NoHolder);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hostlink::hold
