// The Matter service of the whole firmware, driven by the simulated host on channel 8 in
// virtual time: the stack's start with the host's Initialization (or without one), the switch
// state both ways, the start-up mode, commissioning with the pairing codes, and a scan of the
// log for the secrets of the test device.
#include <gtest/gtest.h>
#include <sim_board.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostlink/matter_protocol.h"
#include "kelo/core/memmgr.h"
#include "app/testing/SimulatedController.h"
#include "matter_controller.h"
#include "matter_factory_data.h"
#include "sim_host_board.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;
namespace matter = hostlink::matter;

// Each case boots the firmware against a simulated host, sends it frames and compares the text
// form of the frames that come back. The fixture writes the flash at power-on and waits for the
// channel; a case then calls initialize() before it expects anything from the stack. Cases note
// how many frames have come, act, and look at what follows that index, so the received list is the
// shared record. What a controller does runs as an action inside the device while the test thread
// advances virtual time. At the end the free heap must equal the figure initialize() stored.
constexpr uint8_t kMatter = IntercomChannelIdMatter;

struct Provisioning {
    bool factory_data = true;
};

class MatterScenario : public ::testing::Test {
protected:
    // Static because the constructor calls it while device_ is still being built, before SetUp or
    // any other member is ready.
    static FirmwareOptions options(bool factory_data) {
        FirmwareOptions o;
        o.host.open_channels = {kMatter};
        // The flag is captured by value, since the firmware runs this hook after options() has
        // returned. The flash is written in both cases: without factory data the record list is
        // empty and the Main partition holds no slots, so nothing from an earlier case is left in
        // it.
        o.at_power_on = [factory_data] {
            std::vector<matter_fixtures::Record> records;
            if(factory_data) records = matter_fixtures::test_device_records();
            sim_board::set_flash_contents(SimFlashCommon, matter_fixtures::common_flash_with(records));
        };
        return o;
    }

    explicit MatterScenario(bool factory_data = true) : device_(options(factory_data)) {}

    // A case starts with the channel open but with no Initialization sent, so the stack's own wait
    // for that frame is already under way.
    void SetUp() override { ASSERT_TRUE(device_.run_until_ready(kMatter, 5000)) << device_.log(); }

    // After every case that started the stack: the firmware heap back to its figure.
    void TearDown() override {
        // A figure of 0 means initialize() never finished, so there is nothing to compare with.
        // After a failure the case may have stopped halfway, and a heap difference would only hide
        // the real error.
        if(heap_ready_ == 0 || HasFailure()) return;
        device_.run(100);
        EXPECT_EQ(xPortGetFreeHeapSize(), heap_ready_) << "the firmware heap is back to its figure";
    }

    // Every Matter frame the host received, in order.
    std::vector<MatterIntercomFrame> frames() {
        // Decodes the whole history again on each call. Frames are only added at the end, so an
        // index taken earlier still points at the same place. A payload that can't be decoded
        // fails the case but is left out of the result, which keeps the later comparisons running.
        std::vector<MatterIntercomFrame> out;
        for(const std::vector<uint8_t>& payload : device_.host().payloads(kMatter)) {
            std::string error;
            std::optional<MatterIntercomFrame> frame = matter::decode(payload, &error);
            EXPECT_TRUE(frame) << error;
            if(frame) out.push_back(*frame);
        }
        return out;
    }
    // `from` is the frame count noted before an action, which gives only what came after it; a
    // value at or past the end gives an empty list.
    std::vector<std::string> described(size_t from = 0) {
        std::vector<std::string> out;
        std::vector<MatterIntercomFrame> all = frames();
        for(size_t i = from; i < all.size(); i++) out.push_back(matter::describe(all[i]));
        return out;
    }

    void send(const std::vector<uint8_t>& frame) { ASSERT_EQ(device_.send(kMatter, frame.data(), frame.size()), frame.size()); }

    // The host's Initialization; runs until the stack reports it is ready.
    void initialize() {
        // Must run once, before a case uses the stack: a second Initialization is ignored with a
        // log line. It leaves heap_ready_ at 0 if the stack does not report ready within 3 s of
        // virtual time.
        std::vector<uint8_t> frame;
        std::string error;
        ASSERT_TRUE(matter::encode_initialization(2, "rev B", std::vector<uint8_t>(240, 0xCD), frame, &error)) << error;
        send(frame);
        ASSERT_TRUE(device_.run_until([&] { return has_frame(MatterIntercomFrameTypeBackendReady); }, 3000))
            << device_.log();
        // the start's short-lived work (the key-value table's cleanup and save) is over by then
        device_.run(2500);
        // Taken only after the extra 2.5 s, because memory still held by the start's work would
        // make the figure too low and TearDown's exact comparison would fail.
        heap_ready_ = xPortGetFreeHeapSize();
    }

    bool has_frame(uint8_t type) {
        for(const MatterIntercomFrame& f : frames()) {
            if(f.type == type) return true;
        }
        return false;
    }

    // Sends `frame` and runs until `count` more frames have come, or a second passed.
    std::vector<std::string> exchange(const std::vector<uint8_t>& frame, size_t count) {
        // The count is noted before sending so that frames already received don't satisfy the
        // wait. After initialize() there are 3 frames, so with a count of 1 the wait ends at 4 and
        // the result starts at index 3.
        size_t before = frames().size();
        send(frame);
        device_.run_until([&] { return frames().size() >= before + count; }, 1000);
        // Runs on a little after the expected count is reached, so a surplus frame shows up in the
        // result and breaks the caller's exact comparison.
        device_.run(20);
        return described(before);
    }

    bool logged(const std::string& text) const { return device_.log().find(text) != std::string::npos; }

    // Runs a controller's action on the device and lets the device tell the host.
    void controller(std::function<void()> action) {
        std::atomic<bool> done{false};
        matter_fixtures::start_controller_action(std::move(action), &done);
        // Virtual time moves only while the device runs, so the test thread drives it until the
        // action sets the flag. Because the helper waits here, actions may capture the caller's
        // locals by reference.
        ASSERT_TRUE(device_.run_until([&] { return done.load(); }, 2000)) << device_.log();
        device_.run(50);
    }

    FirmwareWithHost device_;
    // Free heap once the stack is ready and idle; 0 until initialize() has completed, which tells
    // TearDown to skip its check.
    size_t heap_ready_ = 0;
};

// Brackets the timeout from both sides, counted from the moment the channel is ready: nothing at
// 4.9 s, the failure line by 5.2 s. No initialize() here, so heap_ready_ stays 0 and the heap is
// not compared.
TEST_F(MatterScenario, WithoutInitializationTheStackGivesUpAfter5Seconds) {
    long opened = device_.log_tick_of("Matter");
    device_.run(4900);
    EXPECT_FALSE(logged("Initialization failed")) << "not before 5 s";
    device_.run(300);
    EXPECT_TRUE(logged("[MatterSrv] \x1b[0mInitialization failed: 0x32")) << device_.log();
    EXPECT_FALSE(has_frame(MatterIntercomFrameTypeBackendReady)) << "no BackendReady: Matter is not available";
    (void)opened;
}

// Fixes the order as well as the content: the host learns the switch state and the fabric count
// before it is told the stack is ready. Other cases rely on these being the only three frames at
// the start.
TEST_F(MatterScenario, InitializationReportsStateFabricsAndReadiness) {
    initialize();
    EXPECT_EQ(described(), (std::vector<std::string>{"switch Off", "fabrics 0", "backend ready"}));
    EXPECT_TRUE(logged("Initialization frame")) << device_.log();
}

// The light starts Off and the rows alternate, so each frame sent is a real change: On, Off (by
// way of Unknown), On, Off. Each must be answered by exactly one frame.
TEST_F(MatterScenario, HostSwitchStateComesBackAsTheLightsState) {
    initialize();
    struct Case {
        uint8_t sent;
        const char* back;
    } cases[] = {
        {MatterSwitchStateOn, "switch On"},
        {MatterSwitchStateUnknown, "switch Off"},  // anything but On turns it off
        {MatterSwitchStateOn, "switch On"},
        {MatterSwitchStateOff, "switch Off"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(exchange(matter::encode(MatterIntercomFrameTypeSwitchState, c.sent), 1),
                  std::vector<std::string>{c.back})
            << "sent " << int(c.sent);
    }
}

TEST_F(MatterScenario, CommissionOpensTheWindowAndSendsTheCodesAtOnce) {
    initialize();
    size_t before = frames().size();
    send(matter::encode(MatterIntercomFrameTypeCommission));
    // 200 ms is the bound for "at once". The wait ends with the first new frame, which therefore
    // has the index `before`.
    ASSERT_TRUE(device_.run_until([&] { return frames().size() > before; }, 200)) << device_.log();
    MatterIntercomFrame codes = frames()[before];
    ASSERT_EQ(codes.type, MatterIntercomFrameTypePairingCodes);
    matter::PairingCodes got = matter::pairing_codes(codes);
    EXPECT_TRUE(got.success);
    EXPECT_EQ(got.qr_code, matter_fixtures::kQrCode);
    EXPECT_EQ(got.manual_code, matter_fixtures::kManualCode);
    device_.run(100);
    EXPECT_TRUE(logged("Commission frame"));
    // the codes go to the host only: neither they, their payload nor the passcode reach the log
    for(const std::string& secret : {std::string("20202021"), std::string("34970112332"), std::string("3497-011-2332"),
                                     std::string("Y.K90AFN00KA0648G00")}) {
        // A plain substring search. The manual code is looked for with and without its dashes, and
        // the QR payload without its \"MT:\" prefix, so that it is found whether or not the prefix
        // was printed.
        EXPECT_FALSE(logged(secret)) << secret;
    }
}

// Three ways a frame can be refused: wrong length, a type that only the device sends, and a valid
// Initialization that comes too late. Each leaves its own log line and none brings a frame back.
TEST_F(MatterScenario, MalformedFramesAreDroppedWithAnErrorLine) {
    initialize();
    size_t before = frames().size();
    std::vector<uint8_t> short_frame = matter::encode(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn);
    // One byte off a full frame: 538 - 1 = 537, the two numbers the log line must show.
    short_frame.pop_back();
    send(short_frame);
    send(matter::encode(MatterIntercomFrameTypePairingCodes));
    std::vector<uint8_t> late;
    std::string error;
    ASSERT_TRUE(matter::encode_initialization(9, "second", std::vector<uint8_t>(10, 1), late, &error));
    send(late);
    device_.run(200);
    EXPECT_EQ(frames().size(), before) << "none of them is acted upon";
    EXPECT_TRUE(logged("Frame dropped: 537 bytes received, a frame is 538 bytes")) << device_.log();
    EXPECT_TRUE(logged("Frame dropped: type 6 is not one the host sends"));
    EXPECT_TRUE(logged("Initialization ignored: the stack took one already"));
}

namespace controller = chip::Testing::SimulatedController;
using chip::Access::Privilege;
using Status = chip::Protocols::InteractionModel::Status;

constexpr chip::ClusterId kOnOff = 0x0006;
constexpr chip::AttributeId kOnOffAttribute = 0x0000;
constexpr chip::AttributeId kStartUpOnOff = 0x4003;

// The label is a span, which only points at its characters; the string literal lives as long as
// the program, so the descriptor can be returned by value. The length 4 leaves out the terminating
// zero.
chip::FabricDescriptor test_fabric() {
    chip::FabricDescriptor fabric{};
    fabric.fabricId = 0x2906C908D115D362ull;
    fabric.nodeId = 0x0000000000000D01ull;
    fabric.vendorId = 0xFFF1;
    fabric.label = chip::CharSpan("home", 4);
    return fabric;
}

// Follows one fabric from pairing to removal. The index that CompleteCommissioning fills in is
// what RemoveFabric needs afterwards, so it is kept outside both actions.
TEST_F(MatterScenario, CommissioningAsTheHostSeesIt) {
    initialize();
    size_t before = frames().size();
    send(matter::encode(MatterIntercomFrameTypeCommission));
    device_.run(50);
    controller([] { EXPECT_EQ(controller::EstablishPase(), CHIP_NO_ERROR); });
    chip::FabricIndex index = 0;
    controller([&] { EXPECT_EQ(controller::CompleteCommissioning(test_fabric(), &index), CHIP_NO_ERROR); });
    // Starts at before + 1 because the frame at `before` is the answer to Commission, the pairing
    // codes.
    EXPECT_EQ(described(before + 1),
              (std::vector<std::string>{"commissioning Started", "commissioning Complete", "fabrics 1"}));
    EXPECT_TRUE(logged("PASE established"));
    EXPECT_TRUE(logged("Commissioning complete"));
    size_t now = frames().size();
    controller([&] { EXPECT_EQ(controller::RemoveFabric(index), CHIP_NO_ERROR); });
    EXPECT_EQ(described(now), std::vector<std::string>{"fabrics 0"}) << "removing a fabric sends the new count";
}

TEST_F(MatterScenario, FactoryResetDropsTheFabricsAtOnce) {
    initialize();
    send(matter::encode(MatterIntercomFrameTypeCommission));
    device_.run(50);
    controller([] { EXPECT_EQ(controller::EstablishPase(), CHIP_NO_ERROR); });
    controller([] { EXPECT_EQ(controller::CompleteCommissioning(test_fabric()), CHIP_NO_ERROR); });
    // Counted after commissioning has finished, so the only frame left to see is the one the reset
    // causes.
    size_t before = frames().size();
    send(matter::encode(MatterIntercomFrameTypeReset));
    device_.run(200);
    // the old controllers lose the device now, not at the next restart
    EXPECT_EQ(described(before), std::vector<std::string>{"fabrics 0"});
    EXPECT_TRUE(logged("Reset frame"));
    EXPECT_TRUE(logged("Performing factory reset")) << device_.log();
    // Asks the stack itself as well as the host's channel: attribute 0x0003 of the Operational
    // Credentials cluster (0x003E) on endpoint 0 must read 0.
    controller([] {
        std::vector<uint8_t> value;
        EXPECT_EQ(controller::Read({0, 0x003E, 0x0003}, Privilege::kView, value), Status::Success);
        EXPECT_EQ(value, std::vector<uint8_t>{0}) << "CommissionedFabrics";
    });
}

TEST_F(MatterScenario, FailSafeExpiryIsAFailedCommissioning) {
    initialize();
    send(matter::encode(MatterIntercomFrameTypeCommission));
    device_.run(50);
    size_t before = frames().size();
    // All three steps run in one action. ExpireFailSafe brings the end about directly, so the 60 s
    // that were armed need not pass in virtual time; the helper would give up after 2 s.
    controller([] {
        EXPECT_EQ(controller::EstablishPase(), CHIP_NO_ERROR);
        EXPECT_EQ(controller::ArmFailSafe(60), CHIP_NO_ERROR);
        EXPECT_EQ(controller::ExpireFailSafe(), CHIP_NO_ERROR);
    });
    EXPECT_EQ(described(before), (std::vector<std::string>{"commissioning Started", "commissioning Failed"}));
    EXPECT_TRUE(logged("Fail-safe expired"));
}

// Checks both directions on one attribute: a controller's Toggle from the initial Off reaches the
// host as On, then the host's Off is what a controller reads.
TEST_F(MatterScenario, ControllerAndHostShareTheSwitch) {
    initialize();
    size_t before = frames().size();
    controller([] {
        EXPECT_EQ(controller::Invoke({1, kOnOff, 0x02}, Privilege::kOperate), Status::Success);  // Toggle
    });
    EXPECT_EQ(described(before), std::vector<std::string>{"switch On"}) << "one SwitchState with the new state";
    exchange(matter::encode(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff), 1);
    controller([] {
        std::vector<uint8_t> value;
        EXPECT_EQ(controller::Read({1, kOnOff, kOnOffAttribute}, Privilege::kView, value), Status::Success);
        EXPECT_EQ(value, std::vector<uint8_t>{0}) << "the host's state is what a controller reads";
    });
}

TEST_F(MatterScenario, StartUpModeFromTheHostAndItsAccessRule) {
    initialize();
    struct Case {
        uint8_t mode;
        std::vector<uint8_t> stored;  // the attribute as a controller reads it (0xFF: null)
    } cases[] = {{MatterSwitchStartupModeToggle, {2}}, {MatterSwitchStartupModeLast, {0xFF}}, {MatterSwitchStartupModeOn, {1}},
                 {MatterSwitchStartupModeOff, {0}}};
    // Toggle, Last, On and Off must be stored as 2, null, 1 and 0, the values StartUpOnOff has in
    // the On/Off cluster. The light itself is not switched by these frames' checks; only the
    // stored attribute is read back.
    for(const Case& c : cases) {
        send(matter::encode(MatterIntercomFrameTypeSwitchStartupMode, c.mode));
        device_.run(50);
        controller([&] {
            std::vector<uint8_t> value;
            EXPECT_EQ(controller::Read({1, kOnOff, kStartUpOnOff}, Privilege::kView, value), Status::Success);
            EXPECT_EQ(value, c.stored) << "mode " << int(c.mode);
        });
    }
    controller([] {
        // Operate may toggle the light but not choose its start-up state; Manage may, within 0 to 2
        EXPECT_EQ(controller::Write({1, kOnOff, kStartUpOnOff}, Privilege::kOperate, {1}), Status::UnsupportedAccess);
        // 3 is the first value past the allowed range. The next write, 0xFF, is larger still but
        // stands for null and is accepted, so the range check must let null through.
        EXPECT_EQ(controller::Write({1, kOnOff, kStartUpOnOff}, Privilege::kManage, {3}), Status::ConstraintError);
        EXPECT_EQ(controller::Write({1, kOnOff, kStartUpOnOff}, Privilege::kManage, {0xFF}), Status::Success);
        // Command 0x01 is On: the privilege refused for the start-up attribute above is enough to
        // switch the light.
        EXPECT_EQ(controller::Invoke({1, kOnOff, 0x01}, Privilege::kOperate), Status::Success);
    });
}

TEST_F(MatterScenario, DescriptorListsTheClustersOfEachEndpoint) {
    initialize();
    controller([] {
        std::vector<uint8_t> value;
        EXPECT_EQ(controller::Read({1, 0x001D, 0x0001}, Privilege::kView, value), Status::Success);
        // The Descriptor's ServerList as 4-byte little-endian cluster ids in ascending order:
        // Identify 0x03, Groups 0x04, On/Off 0x06 and Descriptor 0x1D, 16 bytes in all. A cluster
        // added to the light endpoint has to be added here too.
        const std::vector<uint8_t> light = {0x03, 0, 0, 0, 0x04, 0, 0, 0, 0x06, 0, 0, 0, 0x1D, 0, 0, 0};
        EXPECT_EQ(value, light);
        EXPECT_EQ(controller::Read({0, 0x001D, 0x0001}, Privilege::kView, value), Status::Success);
        EXPECT_EQ(value.size(), 8u * 4) << "the eight root clusters";
        EXPECT_EQ(controller::Read({0, 0x0031, 0x0000}, Privilege::kView, value), Status::UnsupportedCluster)
            << "no Network Commissioning: commissioned on the network it is on";
    });
}

TEST_F(MatterScenario, IdentifyBlinksTheStatusLedUntilItsTimeRunsOut) {
    initialize();
    // green and blue of the blink colour (255, 170, 0) at full brightness; red as the LED shows it
    auto blinking = [] { return sim_board::pwm_channel(0).running && sim_board::pwm_channel(2).duty > 0; };
    // Must hold before the command is sent, or the LED activity seen later could not be put down
    // to Identify.
    ASSERT_FALSE(sim_board::pwm_channel(0).running) << "dark once the link is up";
    controller([] {
        // Identify for 2 s: Operate may not ask for it, Manage may
        EXPECT_EQ(controller::Invoke({1, 0x0003, 0x00}, Privilege::kOperate, {2, 0}), Status::UnsupportedAccess);
        // The argument is the identify time in seconds as a little-endian 16-bit number: {2, 0} is
        // 2.
        EXPECT_EQ(controller::Invoke({1, 0x0003, 0x00}, Privilege::kManage, {2, 0}), Status::Success);
    });
    EXPECT_TRUE(device_.run_until(blinking, 1000)) << "the identify start blinks the LED";
    EXPECT_TRUE(device_.run_until([] { return !sim_board::pwm_channel(0).running; }, 3000))
        << "and its end turns it off";
}

// TEST_F builds its fixture without arguments, so the choice of an empty key storage is made by a
// subclass with a default constructor.
class UnprovisionedMatterScenario : public MatterScenario {
protected:
    UnprovisionedMatterScenario() : MatterScenario(false) {}
};

// Missing setup data does not keep the stack from becoming ready; it shows only when codes are
// asked for. The host still gets an answer, with success false and both strings empty, so it need
// not wait for a timeout.
TEST_F(UnprovisionedMatterScenario, CommissionWithoutSetupDataSaysTheCodesFailed) {
    initialize();
    size_t before = frames().size();
    send(matter::encode(MatterIntercomFrameTypeCommission));
    ASSERT_TRUE(device_.run_until([&] { return frames().size() > before; }, 200)) << device_.log();
    matter::PairingCodes got = matter::pairing_codes(frames()[before]);
    EXPECT_FALSE(got.success);
    EXPECT_EQ(got.qr_code, "");
    EXPECT_EQ(got.manual_code, "");
    device_.run(50);
    EXPECT_TRUE(logged("Pairing codes not generated")) << device_.log();
}

}  // namespace
