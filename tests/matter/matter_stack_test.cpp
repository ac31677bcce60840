// The Matter stack of the whole firmware on the network: the station joined to an access point
// of the simulated air, a commissioner on its wired side speaking IPv6. DNS-SD answers while
// the commissioning window is open, PASE through lwIP and the Matter thread up to the host's
// CommissionStatus, datagrams that find the Matter thread busy. Virtual time; the firmware heap
// back to its figure after every case.
#include <gtest/gtest.h>
#include <sim_board.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlink/matter_protocol.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr.h"
#include "matter_air_peer.h"
#include "matter_controller.h"
#include "matter_im.h"
#include "app/testing/SimulatedController.h"
#include "matter_stack.h"
#include "app/server/Server.h"
#include "platform/PlatformManager.h"
#include "sim_host_board.h"

namespace {

using matter_fixtures::Bytes;
using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;
namespace matter = hostlink::matter;

// These cases test the stack from the network side: a simulated peer queries mDNS, pairs over PASE
// and sends interaction requests, while the host's channel and the log show what the device made
// of them. The fixture first brings up the air, the device and the peer, then stores the free heap
// that TearDown compares with. Most cases open the commissioning window with commission() before
// they pair. Anything that blocks or takes the stack lock runs in a firmware thread through
// in_firmware(), while the test thread advances virtual time.
constexpr uint8_t kMatter = IntercomChannelIdMatter;

// Sets up the simulated surroundings from a constructor, so that a member of this type can do it
// before the members declared after it are built.
struct World {
    World() { matter_fixtures::air_rig_world(); }
};

class MatterStackScenario : public ::testing::Test {
protected:
    // The bring-up returns a description of the step that failed, or an empty string. On failure
    // the assertion leaves before heap_ready_ is set, and TearDown then skips its comparison.
    void SetUp() override {
        std::string failed = matter_fixtures::air_rig_bring_up(device_, peer_);
        ASSERT_EQ(failed, "") << device_.log();
        heap_ready_ = xPortGetFreeHeapSize();
    }

    void TearDown() override {
        if(heap_ready_ == 0 || HasFailure()) return;
        device_.run(100);
        EXPECT_EQ(xPortGetFreeHeapSize(), heap_ready_) << "the firmware heap is back to its figure";
    }

    void send(uint8_t channel, const std::vector<uint8_t>& frame) {
        ASSERT_EQ(device_.send(channel, frame.data(), frame.size()), frame.size());
    }

    // Frames that can't be decoded are skipped without failing the case, so a check on this list
    // sees only well-formed frames.
    std::vector<std::string> described() {
        std::vector<std::string> out;
        for(const std::vector<uint8_t>& payload : device_.host().payloads(kMatter)) {
            std::optional<MatterIntercomFrame> frame = matter::decode(payload, nullptr);
            if(frame) out.push_back(matter::describe(*frame));
        }
        return out;
    }
    bool has_frame(uint8_t type) {
        for(const std::vector<uint8_t>& payload : device_.host().payloads(kMatter)) {
            if(!payload.empty() && payload[0] == type) return true;
        }
        return false;
    }
    // Looks for an exact description anywhere in the history, including frames from the start; it
    // says nothing about order or number.
    bool said(const std::string& description) {
        for(const std::string& d : described()) {
            if(d == description) return true;
        }
        return false;
    }
    bool logged(const std::string& text) const { return device_.log().find(text) != std::string::npos; }

    // Waits for the log line about the service and not just for the host's codes, since the
    // queries and the pairing need the device to be discoverable. The search covers the whole log,
    // so the line only proves the first opening in a case.
    void commission() {
        send(kMatter, matter::encode(MatterIntercomFrameTypeCommission));
        ASSERT_TRUE(device_.run_until([&] { return logged("DNS-SD: commissionable"); }, 1000)) << device_.log();
    }

    // Runs `action` in a firmware thread of its own until it returns.
    void in_firmware(std::function<void()> action, uint32_t limit_ms = 20000) {
        std::atomic<bool> done{false};
        matter_fixtures::start_controller_action(std::move(action), &done);
        // The caller's locals stay valid for the action because the helper waits for its end.
        // Unlike the host-side waits, the limit is long, as a pairing that gets no answer has to
        // run into its own timeouts.
        ASSERT_TRUE(device_.run_until([&] { return done.load(); }, limit_ms)) << device_.log();
    }

    // The device's mDNS answers to a query for `name`, asked from port 5353 to the group.
    std::vector<Bytes> ask_mdns(const std::string& name, uint16_t type) {
        // Discards what came in earlier, so that an old announcement is not counted as an answer
        // to this query.
        peer_.take();
        // A non-fatal check, because gtest's ASSERT macros can't be used in a function that
        // returns a value. Asking from port 5353 makes this a full mDNS query, not a legacy one
        // that is answered by unicast.
        EXPECT_TRUE(peer_.send_udp(5353, matter_fixtures::kMdnsGroup, 5353, matter_fixtures::mdns_query(name, type)));
        device_.run(200);
        std::vector<Bytes> answers;
        for(const matter_fixtures::Datagram& d : peer_.take(5353)) answers.push_back(d.payload);
        return answers;
    }

    // Declared first on purpose: members are built in this order, so the world exists before the
    // device and the peer, and it is destroyed after them.
    World world_;
    FirmwareWithHost device_{matter_fixtures::air_rig_options()};
    matter_fixtures::AirPeer peer_{"home"};
    size_t heap_ready_ = 0;
};

struct MdnsCase {
    const char* name;
    uint16_t type;
    const char* label;  // what the answer must name
};

// Type 12 is PTR. The subtypes follow from the setup data: _L carries the whole 12-bit
// discriminator, 3840, and _S its upper four bits, 3840 >> 8 = 15. A different test discriminator
// changes both rows. _CM selects devices in commissioning mode.
const MdnsCase kCommissionableQueries[] = {
    {"_matterc._udp.local", 12, "_matterc"},
    {"_L3840._sub._matterc._udp.local", 12, "_L3840"},
    {"_S15._sub._matterc._udp.local", 12, "_S15"},
    {"_CM._sub._matterc._udp.local", 12, "_CM"},
};

TEST_F(MatterStackScenario, CommissionableServiceIsAnsweredOnlyWhileTheWindowIsOpen) {
    for(const MdnsCase& c : kCommissionableQueries) {
        // No answer at all passes here as well; what must not happen is that an answer names the
        // service.
        for(const Bytes& a : ask_mdns(c.name, c.type)) {
            EXPECT_FALSE(matter_fixtures::dns_mentions(a, "_matterc")) << c.name << ": no window, no service";
        }
    }
    commission();
    for(const MdnsCase& c : kCommissionableQueries) {
        std::vector<Bytes> answers = ask_mdns(c.name, c.type);
        // Exactly one answer: silence and a duplicate both fail, and the check is fatal because
        // answers[0] is read next.
        ASSERT_EQ(answers.size(), 1u) << c.name << "\n" << device_.log();
        EXPECT_TRUE(matter_fixtures::dns_mentions(answers[0], c.label)) << c.name;
        EXPECT_TRUE(matter_fixtures::dns_mentions(answers[0], "_matterc")) << c.name;
    }
    in_firmware([] {
        // The window manager belongs to the Matter thread's state, so another thread may call it
        // only while it holds the stack lock.
        chip::DeviceLayer::PlatformMgr().LockChipStack();
        chip::Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
        chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    });
    ASSERT_TRUE(device_.run_until([&] { return logged("PASE closed with the commissioning window"); }, 1000))
        << device_.log();
    for(const MdnsCase& c : kCommissionableQueries) {
        for(const Bytes& a : ask_mdns(c.name, c.type)) {
            EXPECT_FALSE(matter_fixtures::dns_mentions(a, "_matterc")) << c.name << ": window closed";
        }
    }
    EXPECT_GE(matter_stack_counters().announcements, 3u) << "each change announced";
}

// One pairing attempt and the step at which it must stop. The text has to match what pase_pair()
// returns.
struct PaseCase {
    const char* name;
    bool window_open;
    uint32_t passcode;
    const char* failed_at;  // "" when the pairing succeeds
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PaseCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const PaseCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MatterStackPase : public MatterStackScenario, public ::testing::WithParamInterface<PaseCase> {};

TEST_P(MatterStackPase, CommissionerPairsOnlyWithTheWindowOpenAndTheRightPasscode) {
    const PaseCase& c = GetParam();
    if(c.window_open) commission();
    // Starts with a text that no case expects, because an empty string means success and would
    // pass if the action never ran.
    std::string failed_at = "not run";
    // With the window closed the peer never gets the first response. With passcode 20202020, one
    // less than the right one, the exchange goes on until the device's confirmation fails to
    // match.
    in_firmware([&] { failed_at = matter_fixtures::pase_pair(peer_, c.passcode, matter_fixtures::kTestSalt, 1000); });
    device_.run(100);
    EXPECT_EQ(failed_at, c.failed_at) << device_.log();
    bool paired = std::string(c.failed_at).empty();
    // Compared as equal to `paired`, so the refused cases also prove that the line, the host's
    // frame and the counter are absent.
    EXPECT_EQ(logged("[MatterSrv] \x1b[0mPASE established"), paired) << device_.log();
    EXPECT_EQ(said("commissioning Started"), paired);
    EXPECT_EQ(matter_stack_counters().pase_established, paired ? 1u : 0u);
    if(!c.window_open) {
        EXPECT_TRUE(logged("PASE request while commissioning is closed")) << device_.log();
    }
    // the device's unanswered messages give up within reliable messaging's limits
    device_.run(15000);
}

// The last argument turns each case's name into the test's suffix, as in .../WindowClosed. gtest
// accepts only letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Cases, MatterStackPase,
                         ::testing::Values(PaseCase{"WindowOpen", true, 20202021, ""},
                                           PaseCase{"WindowClosed", false, 20202021, "PBKDFParamResponse"},
                                           PaseCase{"WrongPasscode", true, 20202020, "the device's confirmation"}),
                         [](const ::testing::TestParamInfo<PaseCase>& info) { return std::string(info.param.name); });

Bytes invoke_request(uint16_t endpoint, uint32_t cluster, uint32_t command) {
    const MatterImCommandPath path = {endpoint, cluster, command};
    // An empty TLV structure, 0x15 opening an anonymous one and 0x18 closing it: On, Off and
    // Toggle take no fields.
    const uint8_t no_fields[] = {0x15, 0x18};
    uint8_t buf[128];
    size_t n = 0;
    EXPECT_EQ(matter_im_invoke_request_encode(&path, no_fields, sizeof no_fields, false, buf, sizeof buf, &n),
              MatterImStatusOk);
    // Copies just the n bytes that were written, as the buffer ends with this function.
    return Bytes(buf, buf + n);
}

Bytes read_request(uint16_t endpoint, uint32_t cluster, uint32_t attribute) {
    MatterImAttributePath path = {};
    path.present = 0xFF;
    path.endpoint = endpoint;
    path.cluster = cluster;
    path.attribute = attribute;
    uint8_t buf[128];
    size_t n = 0;
    EXPECT_EQ(matter_im_read_request_encode(&path, 1, true, buf, sizeof buf, &n), MatterImStatusOk);
    return Bytes(buf, buf + n);
}

// The interaction server behind the node: the commissioner's commands switch the light, and
// the host hears each change on its channel.
TEST_F(MatterStackScenario, CommissionerSwitchesTheLightOverItsPaseSession) {
    commission();
    struct Step {
        uint32_t command;  // On/Off cluster: Off 0, On 1, Toggle 2
        const char* host_sees;
    } steps[] = {{1, "switch On"}, {0, "switch Off"}, {2, "switch On"}, {2, "switch Off"}};
    // The steps start from a light that is Off, so 1, 0, 2, 2 give On, Off, On, Off and each
    // command changes something the host can hear.
    std::string failed_at = "not run";
    std::vector<uint8_t> answers;
    uint8_t read_answer = 0;
    in_firmware([&] {
        matter_fixtures::PaseCommissioner commissioner(peer_);
        failed_at = commissioner.pair(20202021, matter_fixtures::kTestSalt, 1000);
        // Leaves only the action; the text is checked on the test thread after it, before the
        // empty answer list can cause a less telling failure.
        if(!failed_at.empty()) return;
        for(const Step& step : steps) {
            uint8_t opcode = 0;
            Bytes reply;
            // Stores the opcode of the reply, or 0 when none came, so that a lost answer keeps its
            // place in the list and the failure shows which command it was.
            answers.push_back(commissioner.request(MATTER_IM_INVOKE_REQUEST, invoke_request(1, 0x0006, step.command),
                                                   &opcode, &reply)
                                  ? opcode
                                  : 0);
            // Gives the change time to reach the host before the next command follows.
            kelo_delay_ms(50);
        }
        Bytes reply;
        if(!commissioner.request(MATTER_IM_READ_REQUEST, read_request(1, 0x0006, 0x0000), &read_answer, &reply)) {
            read_answer = 0;
        }
    });
    ASSERT_EQ(failed_at, "") << device_.log();
    EXPECT_EQ(answers, std::vector<uint8_t>(4, MATTER_IM_INVOKE_RESPONSE)) << device_.log();
    EXPECT_EQ(read_answer, MATTER_IM_REPORT_DATA);
    std::vector<std::string> switches;
    for(const std::string& d : described()) {
        // True only when the text starts with \"switch \"; rfind with position 0 does not search
        // further.
        if(d.rfind("switch ", 0) == 0) switches.push_back(d);
    }
    // the first is the state at start, the rest one per command
    ASSERT_EQ(switches.size(), 5u) << ::testing::PrintToString(described());
    for(size_t i = 0; i < 4; i++) EXPECT_EQ(switches[i + 1], steps[i].host_sees) << "command " << i;
    // As after the PASE cases, lets the device give up on unacknowledged messages, whose memory
    // would otherwise still be in use when TearDown compares the heap.
    device_.run(15000);
}

// Once commissioning is complete the commissioner goes on over CASE: its PASE session ends, and
// the new fabric is advertised.
TEST_F(MatterStackScenario, PaseSessionEndsWhenCommissioningCompletes) {
    commission();
    uint8_t root_key[65];
    // Has the form of an uncompressed P-256 public key, 0x04 and then 64 bytes, but the rest is
    // just the counting values 1 to 64. It lives outside the action because the descriptor's span
    // only points to it.
    for(size_t i = 0; i < sizeof root_key; i++) root_key[i] = static_cast<uint8_t>(i == 0 ? 0x04 : i);
    chip::FabricDescriptor fabric{};
    fabric.fabricId = 0x2906C908D115D362ull;
    fabric.nodeId = 0xD01;
    fabric.vendorId = 0xFFF1;
    fabric.label = chip::CharSpan("home", 4);
    fabric.rootPublicKey = chip::ByteSpan(root_key, sizeof root_key);
    std::string failed_at = "not run";
    uint8_t before = 0, after = 0;
    in_firmware([&] {
        matter_fixtures::PaseCommissioner commissioner(peer_);
        failed_at = commissioner.pair(20202021, matter_fixtures::kTestSalt, 1000);
        if(!failed_at.empty()) return;
        Bytes reply;
        // The same read is sent before and after completion, so the first answer shows that the
        // second one fails because of the session and not because of the request. 0 stands for no
        // answer.
        if(!commissioner.request(MATTER_IM_READ_REQUEST, read_request(1, 0x0006, 0x0000), &before, &reply)) before = 0;
        EXPECT_EQ(chip::Testing::SimulatedController::CompleteCommissioning(fabric), CHIP_NO_ERROR);
        // Lets the Matter thread finish closing the session before the second read is tried.
        kelo_delay_ms(100);
        if(!commissioner.request(MATTER_IM_READ_REQUEST, read_request(1, 0x0006, 0x0000), &after, &reply)) after = 0;
    });
    ASSERT_EQ(failed_at, "") << device_.log();
    EXPECT_EQ(before, MATTER_IM_REPORT_DATA) << "the session works before";
    EXPECT_EQ(after, 0) << "and is gone after";
    EXPECT_TRUE(said("commissioning Complete"));
    EXPECT_TRUE(logged("DNS-SD: not commissionable, 1 operational, 1 addresses")) << device_.log();
    device_.run(15000);
}

TEST_F(MatterStackScenario, DatagramsThatFindTheMatterThreadBusyAreDroppedWithoutALeak) {
    constexpr int kSent = 20;
    // Traffic during the bring-up may already have been counted, so the case compares differences
    // and not totals.
    MatterStackCounters before = matter_stack_counters();
    in_firmware([&] {
        // holding the stack lock keeps the Matter thread from taking anything off its queue
        chip::DeviceLayer::PlatformMgr().LockChipStack();
        for(int i = 0; i < kSent; i++) {
            Bytes junk(40 + i, static_cast<uint8_t>(i));
            // Odd i goes to port 5550 and even i to 5540, ten datagrams each. Since 8 are accepted
            // in total, the limit is shared by both ports. The lengths run from 40 to 59 bytes.
            peer_.send_udp(5541, matter_fixtures::kStationLinkLocal, i % 2 ? 5550 : 5540, junk);
            kelo_delay_ms(2);
        }
        chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    });
    device_.run(200);
    MatterStackCounters after = matter_stack_counters();
    EXPECT_EQ(after.datagrams_received - before.datagrams_received, 8u) << "as many as may wait";
    // 20 sent less 8 waiting makes 12 dropped. Together the two counters account for each
    // datagram, and TearDown's heap comparison shows that the dropped ones were freed.
    EXPECT_EQ(after.datagrams_dropped - before.datagrams_dropped, static_cast<uint32_t>(kSent - 8));
    EXPECT_TRUE(logged("dropped: 8 are waiting for the Matter thread")) << device_.log();
    // the next one gets through and says how many were lost
    peer_.send_udp(5541, matter_fixtures::kStationLinkLocal, 5540, Bytes(12, 0));
    device_.run(50);
    EXPECT_TRUE(logged("12 datagrams were dropped while the Matter thread was busy")) << device_.log();
}

}  // namespace
