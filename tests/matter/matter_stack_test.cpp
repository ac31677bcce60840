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
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "kelo/core/memmgr.h"
#include "matter_air_peer.h"
#include "matter_controller.h"
#include "matter_factory_data.h"
#include "matter_stack.h"
#include "app/server/Server.h"
#include "platform/PlatformManager.h"
#include "sim_air.h"
#include "sim_host_board.h"
#include "sl_wifi_sim.h"
#include "wifi/wifi_protocol.h"

namespace {

using matter_fixtures::Bytes;
using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;
namespace matter = hostlink::matter;

constexpr uint8_t kMatter = IntercomChannelIdMatter;
constexpr uint8_t kWifi = IntercomChannelIdWifiControl;

// The SPAKE2+ verifier (w0, L) of the test device: passcode 20202021, salt 16 x 0x53, 1000
// iterations, worked out apart from the firmware (PBKDF2 and P-256 of Node.js's crypto).
const char* kVerifierHex =
    "43323e78790fa3f864432cdc810e3bce5acca52e0b46df843ced0e7f644d772e0487947028a1a3a0feb45d619c30291a377351d4f8"
    "3ddd0787ef735b2b27d663606c9ece832ea17dc4469cfb0781cace8bf01e5db9490e202428c02412f487aa10";

Bytes from_hex(const char* hex) {
    Bytes out;
    for(size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

const Bytes kSalt(16, 0x53);

struct World {
    World() {
        sim_air::clear();
        sl_wifi_sim::reset();
        sim_air::AccessPoint ap;
        ap.ssid = "home";
        ap.security = sim_air::Security::Open;
        sim_air::add(ap);
    }
};

class MatterStackScenario : public ::testing::Test {
protected:
    static FirmwareOptions options() {
        FirmwareOptions o;
        o.host.open_channels = {kWifi, kMatter};
        o.at_power_on = [] {
            std::vector<matter_fixtures::Record> records = matter_fixtures::test_device_records();
            for(matter_fixtures::Record& r : records) {
                if(r.type == KeloHalCryptoKeyTypeMatterSetup && r.id == 1) r.data = from_hex(kVerifierHex);
            }
            sim_board::set_flash_contents(SimFlashCommon, matter_fixtures::common_flash_with(records));
        };
        return o;
    }

    void SetUp() override {
        ASSERT_TRUE(device_.run_until_ready(kMatter, 5000)) << device_.log();
        std::vector<uint8_t> init;
        std::string error;
        ASSERT_TRUE(matter::encode_initialization(2, "rev B", std::vector<uint8_t>(240, 0xCD), init, &error)) << error;
        send(kMatter, init);
        ASSERT_TRUE(device_.run_until([&] { return has_frame(MatterIntercomFrameTypeBackendReady); }, 3000))
            << device_.log();
        ASSERT_TRUE(logged("Matter transport on UDP ports 5540 and 5550")) << device_.log();

        WifiRequest join;
        std::memset(&join, 0, sizeof join);
        join.type = WifiRequestTypeConnect;
        std::memcpy(join.connect.ssid, "home", 4);
        join.connect.security_mode = WifiSecurityModeOpen;
        send(kWifi, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&join), reinterpret_cast<uint8_t*>(&join + 1)));
        ASSERT_TRUE(device_.run_until([&] { return logged("DNS-SD: not commissionable, 0 operational, 1 addresses"); },
                                      10000))
            << device_.log();
        // the peer introduces itself, so the device answers without asking where it is
        ASSERT_TRUE(peer_.send(matter_fixtures::neighbour_solicitation(matter_fixtures::kStationLinkLocal)));
        device_.run(2500);  // the start's short-lived work (key-value table cleanup and save) is over
        peer_.take();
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
    bool said(const std::string& description) {
        for(const std::string& d : described()) {
            if(d == description) return true;
        }
        return false;
    }
    bool logged(const std::string& text) const { return device_.log().find(text) != std::string::npos; }

    void commission() {
        send(kMatter, matter::encode(MatterIntercomFrameTypeCommission));
        ASSERT_TRUE(device_.run_until([&] { return logged("DNS-SD: commissionable"); }, 1000)) << device_.log();
    }

    // Runs `action` in a firmware thread of its own until it returns.
    void in_firmware(std::function<void()> action, uint32_t limit_ms = 20000) {
        std::atomic<bool> done{false};
        matter_fixtures::start_controller_action(std::move(action), &done);
        ASSERT_TRUE(device_.run_until([&] { return done.load(); }, limit_ms)) << device_.log();
    }

    // The device's mDNS answers to a query for `name`, asked from port 5353 to the group.
    std::vector<Bytes> ask_mdns(const std::string& name, uint16_t type) {
        peer_.take();
        EXPECT_TRUE(peer_.send_udp(5353, matter_fixtures::kMdnsGroup, 5353, matter_fixtures::mdns_query(name, type)));
        device_.run(200);
        std::vector<Bytes> answers;
        for(const matter_fixtures::Datagram& d : peer_.take(5353)) answers.push_back(d.payload);
        return answers;
    }

    World world_;
    FirmwareWithHost device_{options()};
    matter_fixtures::AirPeer peer_{"home"};
    size_t heap_ready_ = 0;
};

struct MdnsCase {
    const char* name;
    uint16_t type;
    const char* label;  // what the answer must name
};

const MdnsCase kCommissionableQueries[] = {
    {"_matterc._udp.local", 12, "_matterc"},
    {"_L3840._sub._matterc._udp.local", 12, "_L3840"},
    {"_S15._sub._matterc._udp.local", 12, "_S15"},
    {"_CM._sub._matterc._udp.local", 12, "_CM"},
};

TEST_F(MatterStackScenario, CommissionableServiceIsAnsweredOnlyWhileTheWindowIsOpen) {
    for(const MdnsCase& c : kCommissionableQueries) {
        for(const Bytes& a : ask_mdns(c.name, c.type)) {
            EXPECT_FALSE(matter_fixtures::dns_mentions(a, "_matterc")) << c.name << ": no window, no service";
        }
    }
    commission();
    for(const MdnsCase& c : kCommissionableQueries) {
        std::vector<Bytes> answers = ask_mdns(c.name, c.type);
        ASSERT_EQ(answers.size(), 1u) << c.name << "\n" << device_.log();
        EXPECT_TRUE(matter_fixtures::dns_mentions(answers[0], c.label)) << c.name;
        EXPECT_TRUE(matter_fixtures::dns_mentions(answers[0], "_matterc")) << c.name;
    }
    in_firmware([] {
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

struct PaseCase {
    const char* name;
    bool window_open;
    uint32_t passcode;
    const char* failed_at;  // "" when the pairing succeeds
};

void PrintTo(const PaseCase& c, std::ostream* os) { *os << c.name; }

class MatterStackPase : public MatterStackScenario, public ::testing::WithParamInterface<PaseCase> {};

TEST_P(MatterStackPase, CommissionerPairsOnlyWithTheWindowOpenAndTheRightPasscode) {
    const PaseCase& c = GetParam();
    if(c.window_open) commission();
    std::string failed_at = "not run";
    in_firmware([&] { failed_at = matter_fixtures::pase_pair(peer_, c.passcode, kSalt, 1000); });
    device_.run(100);
    EXPECT_EQ(failed_at, c.failed_at) << device_.log();
    bool paired = std::string(c.failed_at).empty();
    EXPECT_EQ(logged("[MatterSrv] \x1b[0mPASE established"), paired) << device_.log();
    EXPECT_EQ(said("commissioning Started"), paired);
    EXPECT_EQ(matter_stack_counters().pase_established, paired ? 1u : 0u);
    if(!c.window_open) {
        EXPECT_TRUE(logged("PASE request while commissioning is closed")) << device_.log();
    }
    // the device's unanswered messages give up within reliable messaging's limits
    device_.run(15000);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatterStackPase,
                         ::testing::Values(PaseCase{"WindowOpen", true, 20202021, ""},
                                           PaseCase{"WindowClosed", false, 20202021, "PBKDFParamResponse"},
                                           PaseCase{"WrongPasscode", true, 20202020, "the device's confirmation"}),
                         [](const ::testing::TestParamInfo<PaseCase>& info) { return std::string(info.param.name); });

TEST_F(MatterStackScenario, DatagramsThatFindTheMatterThreadBusyAreDroppedWithoutALeak) {
    constexpr int kSent = 20;
    MatterStackCounters before = matter_stack_counters();
    in_firmware([&] {
        // holding the stack lock keeps the Matter thread from taking anything off its queue
        chip::DeviceLayer::PlatformMgr().LockChipStack();
        for(int i = 0; i < kSent; i++) {
            Bytes junk(40 + i, static_cast<uint8_t>(i));
            peer_.send_udp(5541, matter_fixtures::kStationLinkLocal, i % 2 ? 5550 : 5540, junk);
            kelo_delay_ms(2);
        }
        chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    });
    device_.run(200);
    MatterStackCounters after = matter_stack_counters();
    EXPECT_EQ(after.datagrams_received - before.datagrams_received, 8u) << "as many as may wait";
    EXPECT_EQ(after.datagrams_dropped - before.datagrams_dropped, static_cast<uint32_t>(kSent - 8));
    EXPECT_TRUE(logged("dropped: 8 are waiting for the Matter thread")) << device_.log();
    // the next one gets through and says how many were lost
    peer_.send_udp(5541, matter_fixtures::kStationLinkLocal, 5540, Bytes(12, 0));
    device_.run(50);
    EXPECT_TRUE(logged("12 datagrams were dropped while the Matter thread was busy")) << device_.log();
}

}  // namespace
