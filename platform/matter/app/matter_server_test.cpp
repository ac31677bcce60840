/* The stand-in's server on the test platform and the test tables, as a controller sees it
 * through the simulated controller: start-up and StartUpOnOff across restarts, persistence,
 * access rules, the commissioning window and fail-safe in virtual time, fabrics and factory
 * reset, Identify, the timed on, and the pairing codes from the providers. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "app/clusters/identify-server/identify-server.h"
#include "app/clusters/on-off-server/on-off-server.h"
#include "app/server/Dnssd.h"
#include "app/server/OnboardingCodesUtil.h"
#include "app/server/Server.h"
#include "app/testing/SimulatedController.h"
#include "app/testing/TestDataModel.h"
#include "app/testing/TestPlatform.h"
#include "kelo_test.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/DeviceInstanceInfoProvider.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters;
using Access::Privilege;
using Protocols::InteractionModel::Status;
namespace Controller = chip::Testing::SimulatedController;

namespace {

/* Counts the fabric-table delegate's calls, as the Matter service's delegate would. */
class CountingDelegate : public FabricTable::Delegate {
public:
    // The count is read from the table inside the callback, which shows whether the fabric was
    // already gone when the delegate was told. Removing one of two fabrics must give 1, not 2.
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override {
        removed.push_back(index);
        count_after_removal = table.FabricCount();
    }
    void OnFabricCommitted(const FabricTable&, FabricIndex index) override { committed.push_back(index); }
    std::vector<FabricIndex> removed, committed;
    // -1 means the delegate was never called. 0 could not serve for that, since it is the right
    // answer once the last fabric has gone.
    int count_after_removal = -1;
};

// The order matters: the platform first, then the parameters' static resources, then the server.
// Running the queue at the end dispatches what Init posted, such as kServerReady, before a test
// looks at it.
void start_server() {
    chip::Testing::StartPlatform();
    CommonCaseDeviceServerInitParams params;
    ASSERT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
    // The stack expects its lock to be held around calls such as Init. A timer started without it
    // stops the process, as the platform tests show.
    DeviceLayer::PlatformMgr().LockChipStack();
    ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::PlatformManagerForTest().RunPending();
}

// Undoes start_server in reverse: the server goes down under the lock while the platform is still
// running, and the platform follows.
void stop_server() {
    DeviceLayer::PlatformMgr().LockChipStack();
    Server::GetInstance().Shutdown();
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::StopPlatform();
}

/* A restart: memory goes, the key-value store stays. */
void restart() {
    stop_server();
    // Forgets the changes logged before the restart, so what a test finds afterwards comes from
    // the new start or later.
    app::Testing::AttributeChanges().clear();
    start_server();
}

/* The whole test on a fresh store; the heap is checked by run_firmware. */
void with_server(const std::function<void()>& body) {
    kelo_test::run_firmware([&] {
        // The store is emptied before the server starts, because the start loads attributes and
        // fabrics from it. restart() must not do this, or nothing would survive.
        chip::Testing::Kvs().mValues.clear();
        app::Testing::AttributeChanges().clear();
        start_server();
        // A failed ASSERT in the body returns from the body alone, so stop_server still runs and
        // the next test finds a stopped platform.
        body();
        stop_server();
    });
}

const ConcreteAttributePath kOnOffPath(1, OnOff::Id, OnOff::Attributes::OnOff::Id);
const ConcreteAttributePath kStartUpPath(1, OnOff::Id, OnOff::Attributes::StartUpOnOff::Id);

// Returns the single byte of the attribute. Any other length gives 0xEE, which matches none of the
// values the tests expect, so a wrong size also fails the caller's comparison.
uint8_t read_u8(const ConcreteAttributePath& path) {
    std::vector<uint8_t> value;
    EXPECT_EQ(Controller::Read(path, Privilege::kView, value), Status::Success);
    return value.size() == 1 ? value[0] : 0xEE;
}

// Decodes a list of ids stored back to back, four bytes each with the lowest first and no count in
// front: 06 00 00 00 becomes 6. One to three bytes left at the end are ignored.
std::vector<uint32_t> read_u32_list(const ConcreteAttributePath& path) {
    std::vector<uint8_t> value;
    EXPECT_EQ(Controller::Read(path, Privilege::kView, value), Status::Success);
    std::vector<uint32_t> out;
    for(size_t i = 0; i + 4 <= value.size(); i += 4) {
        // The top byte is cast before the shift because a value of 0x80 or more would otherwise be
        // shifted into the sign bit of an int.
        out.push_back(value[i] | (value[i + 1] << 8) | (value[i + 2] << 16) | ((uint32_t)value[i + 3] << 24));
    }
    return out;
}

// The node id is derived from the fabric id, so each fabric has its own: fabric(2) gets
// 0x112233445566778A. The restart test uses this to see that the right record was loaded.
FabricDescriptor fabric(uint64_t id) {
    return FabricDescriptor{id, 0x1122334455667788ull + id, 0xFFF1, CharSpan::fromCharString("home"), ByteSpan()};
}

}  // namespace

TEST(MatterServer, DescriptorListsTheComposition) {
    with_server([] {
        // The comparison includes the order, so the ids must come in ascending order as well as be
        // complete.
        EXPECT_EQ(read_u32_list({1, Descriptor::Id, Descriptor::Attributes::ServerList::Id}),
                  (std::vector<uint32_t>{0x0003, 0x0004, 0x0006, 0x001D}));
        EXPECT_EQ(read_u32_list({0, Descriptor::Id, Descriptor::Attributes::ServerList::Id}),
                  (std::vector<uint32_t>{0x001D, 0x001F, 0x0028, 0x0030, 0x0033, 0x003C, 0x003E, 0x003F}));
        std::vector<uint8_t> parts;
        EXPECT_EQ(Controller::Read({0, Descriptor::Id, Descriptor::Attributes::PartsList::Id}, Privilege::kView, parts),
                  Status::Success);
        // One endpoint id of two bytes, lowest first: {1, 0} is endpoint 1. The root does not list
        // itself.
        EXPECT_EQ(parts, (std::vector<uint8_t>{1, 0}));
        std::vector<uint8_t> types;
        EXPECT_EQ(Controller::Read({1, Descriptor::Id, Descriptor::Attributes::DeviceTypeList::Id}, Privilege::kView,
                                   types),
                  Status::Success);
        // One entry of six bytes: four for the device type, 0x00000100, then two for its revision,
        // 1.
        EXPECT_EQ(types, (std::vector<uint8_t>{0x00, 0x01, 0, 0, 1, 0}));
        EXPECT_TRUE(read_u32_list({0, Descriptor::Id, Descriptor::Attributes::ClientList::Id}).empty());
        EXPECT_EQ(read_u32_list({1, OnOff::Id, Globals::Attributes::AcceptedCommandList}),
                  (std::vector<uint32_t>{0x00, 0x01, 0x02, 0x40, 0x41, 0x42}));
        /* Globals from the table, and those the cluster logic answers. */
        struct Global {
            ConcreteAttributePath path;
            std::vector<uint8_t> value;
        } globals[] = {
            {{1, OnOff::Id, Globals::Attributes::FeatureMap}, {1, 0, 0, 0}},
            {{1, OnOff::Id, Globals::Attributes::ClusterRevision}, {6, 0}},
            {{1, Descriptor::Id, Globals::Attributes::ClusterRevision}, {2, 0}},
            {{0, GroupKeyManagement::Id, Globals::Attributes::ClusterRevision}, {1, 0}},
            {{0, GeneralDiagnostics::Id, Globals::Attributes::ClusterRevision}, {2, 0}},
        };
        for(const Global& g : globals) {
            std::vector<uint8_t> value;
            EXPECT_EQ(Controller::Read(g.path, Privilege::kView, value), Status::Success);
            EXPECT_EQ(value, g.value) << g.path.mEndpointId << "/" << g.path.mClusterId;
        }
        /* Every server cluster's init hook and the generic init ran once, at start. */
        EXPECT_EQ(app::Testing::ClusterInits().size(), 12u);
    });
}

TEST(MatterServer, PathsAndPrivilegesAreChecked) {
    with_server([] {
        // The bad paths are tried with Administer, so that their errors come from the path and not
        // from missing rights. The privilege cases use valid paths and values for the same reason.
        struct Case {
            const char* what;
            ConcreteAttributePath path;
            Privilege privilege;
            // The raw attribute bytes. A string starts with its length: 34 bytes of 33 are a
            // well-formed string of 33 characters, one too many, while {5, 'h'} announces five
            // characters and brings one.
            std::vector<uint8_t> value;
            Status status;
        } cases[] = {
            {"no such endpoint", {2, OnOff::Id, 0}, Privilege::kAdminister, {1}, Status::UnsupportedEndpoint},
            {"no such cluster", {1, 0x0008, 0}, Privilege::kAdminister, {1}, Status::UnsupportedCluster},
            {"no such attribute", {1, OnOff::Id, 0x1234}, Privilege::kAdminister, {1}, Status::UnsupportedAttribute},
            {"OnOff is read-only", kOnOffPath, Privilege::kAdminister, {1}, Status::UnsupportedWrite},
            {"StartUpOnOff needs Manage", kStartUpPath, Privilege::kOperate, {1}, Status::UnsupportedAccess},
            {"StartUpOnOff 3 is out of range", kStartUpPath, Privilege::kManage, {3}, Status::ConstraintError},
            {"StartUpOnOff 2 is Toggle", kStartUpPath, Privilege::kManage, {2}, Status::Success},
            {"StartUpOnOff null", kStartUpPath, Privilege::kManage, {0xFF}, Status::Success},
            {"wrong length", kStartUpPath, Privilege::kManage, {1, 0}, Status::ConstraintError},
            {"OnTime by Operate", {1, OnOff::Id, OnOff::Attributes::OnTime::Id}, Privilege::kOperate, {5, 0},
             Status::Success},
            {"View cannot write", {1, OnOff::Id, OnOff::Attributes::OnTime::Id}, Privilege::kView, {5, 0},
             Status::UnsupportedAccess},
            {"NodeLabel needs Manage", {0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id},
             Privilege::kOperate, {2, 'h', 'i'}, Status::UnsupportedAccess},
            {"NodeLabel over 32 characters", {0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id},
             Privilege::kManage, std::vector<uint8_t>(34, 33), Status::ConstraintError},
            {"NodeLabel length beyond the value", {0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id},
             Privilege::kManage, {5, 'h'}, Status::InvalidDataType},
            {"Breadcrumb needs Administer", {0, GeneralCommissioning::Id, 0}, Privilege::kManage,
             std::vector<uint8_t>(8, 0), Status::UnsupportedAccess},
        };
        // The cases share one server and run in order. The check after the loop needs null to stay
        // the last StartUpOnOff write that succeeds, so mind that when adding cases.
        for(const Case& c : cases) {
            EXPECT_EQ(Controller::Write(c.path, c.privilege, c.value), c.status) << c.what;
        }
        EXPECT_EQ(read_u8(kStartUpPath), 0xFF) << "the last successful write was null";

        std::vector<uint8_t> value;
        // Manage is one step below the Administer that the access control list needs, and here the
        // limit applies to reading.
        EXPECT_EQ(Controller::Read({0, AccessControl::Id, AccessControl::Attributes::Acl::Id}, Privilege::kManage, value),
                  Status::UnsupportedAccess);
        EXPECT_EQ(Controller::Read({0, AccessControl::Id, AccessControl::Attributes::Acl::Id}, Privilege::kAdminister,
                                   value),
                  Status::Success);
    });
}

TEST(MatterServer, ControllersToggleWithOperateAndTheHookSeesEveryChange) {
    with_server([] {
        ConcreteCommandPath toggle(1, OnOff::Id, OnOff::Commands::Toggle::Id);
        EXPECT_EQ(Controller::Invoke(toggle, Privilege::kView), Status::UnsupportedAccess);
        // Operate would be enough for the cluster's commands, so the answer is about the unknown
        // id 0x07.
        EXPECT_EQ(Controller::Invoke({1, OnOff::Id, 0x07}, Privilege::kOperate), Status::UnsupportedCommand);
        // Toggle has no fields, so a single payload byte is already too much.
        EXPECT_EQ(Controller::Invoke(toggle, Privilege::kOperate, {1}), Status::InvalidCommand);
        // Taken after the refused commands, so the difference below covers the accepted ones
        // alone.
        DataVersion before = *emberAfDataVersionStorage({1, OnOff::Id});
        EXPECT_EQ(Controller::Invoke(toggle, Privilege::kOperate), Status::Success);
        EXPECT_EQ(read_u8(kOnOffPath), 1);
        EXPECT_EQ(Controller::Invoke({1, OnOff::Id, OnOff::Commands::On::Id}, Privilege::kOperate), Status::Success);
        EXPECT_EQ(Controller::Invoke({1, OnOff::Id, OnOff::Commands::Off::Id}, Privilege::kOperate), Status::Success);

        std::vector<std::vector<uint8_t>> on_off_changes;
        for(const auto& change : app::Testing::AttributeChanges()) {
            // The log may hold other attributes too, so entries are picked by path before the
            // exact comparison.
            if(change.path == kOnOffPath) on_off_changes.push_back(change.value);
        }
        /* Toggle on, On (no change), Off. */
        EXPECT_EQ(on_off_changes, (std::vector<std::vector<uint8_t>>{{1}, {0}}));
        // Two real changes, Toggle and Off, raise the version by two; the On in between changes
        // nothing. Comparing the difference makes the test independent of the version's starting
        // value.
        EXPECT_EQ(*emberAfDataVersionStorage({1, OnOff::Id}) - before, 2u);

        /* The device's own change (the host's switch) goes through the same hook. */
        app::Testing::AttributeChanges().clear();
        // These calls go straight to the cluster's server, so the test takes the stack lock
        // itself. It does not do so around the simulated controller's calls.
        DeviceLayer::PlatformMgr().LockChipStack();
        EXPECT_EQ(OnOff::OnOffServer::Instance().setOnOffValue(1, OnOff::Commands::On::Id, false), Status::Success);
        bool on = false;
        EXPECT_EQ(OnOff::OnOffServer::Instance().getOnOffValue(1, &on), Status::Success);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        EXPECT_TRUE(on);
        // The light was off after the last command and the log has just been cleared, so switching
        // on must leave exactly one entry.
        ASSERT_EQ(app::Testing::AttributeChanges().size(), 1u);
        EXPECT_EQ(app::Testing::AttributeChanges()[0].value, std::vector<uint8_t>{1});
    });
}

TEST(MatterServer, StartUpOnOffDecidesTheStateAfterARestart) {
    struct Case {
        const char* what;
        // before is the state set by command ahead of the restart and after the one expected
        // behind it. With 2 and the light on, the stored 1 is inverted at start and 0 is read.
        uint8_t startup; /* 0xFF: null */
        bool before;
        bool after;
    } cases[] = {
        {"Off", 0, true, false},     {"On", 1, false, true},       {"Toggle from on", 2, true, false},
        {"Toggle from off", 2, false, true}, {"null keeps on", 0xFF, true, true}, {"null keeps off", 0xFF, false, false},
    };
    for(const Case& c : cases) {
        // Each case has its own server on an empty store, so no state carries over from the case
        // before it.
        with_server([&] {
            ASSERT_EQ(Controller::Write(kStartUpPath, Privilege::kManage, {c.startup}), Status::Success) << c.what;
            ASSERT_EQ(Controller::Invoke({1, OnOff::Id, c.before ? OnOff::Commands::On::Id : OnOff::Commands::Off::Id},
                                         Privilege::kOperate),
                      Status::Success);
            restart();
            EXPECT_EQ(read_u8(kOnOffPath), c.after ? 1 : 0) << c.what;
            // Applying the setting must not use it up: the value has to be there for the next
            // start as well.
            EXPECT_EQ(read_u8(kStartUpPath), c.startup) << c.what << ": StartUpOnOff survives";
        });
    }
}

TEST(MatterServer, PersistedValuesSurviveAndDamagedOnesFallBack) {
    with_server([] {
        ASSERT_EQ(Controller::Write({0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id},
                                    Privilege::kManage, {4, 'd', 'e', 's', 'k'}),
                  Status::Success);
        ASSERT_EQ(Controller::Write({1, OnOff::Id, OnOff::Attributes::OnTime::Id}, Privilege::kOperate, {9, 0}),
                  Status::Success);
        // The key holds endpoint, cluster and attribute in hexadecimal: 0/28/5 is NodeLabel in
        // cluster 0x0028 of endpoint 0. By the same scheme, 1/6/4001 is OnTime and 1/6/4003
        // StartUpOnOff.
        EXPECT_EQ(chip::Testing::Kvs().mValues.count("g/a/0/28/5"), 1u);
        EXPECT_EQ(chip::Testing::Kvs().mValues.count("g/a/1/6/4001"), 0u) << "OnTime is not persisted";
        /* A stored StartUpOnOff of the wrong length is ignored at start. */
        chip::Testing::Kvs().mValues["g/a/1/6/4003"] = {1, 1};
        // The damaged value was put straight into the store, so the running server does not know
        // of it. It takes a restart to load it.
        restart();
        std::vector<uint8_t> label;
        EXPECT_EQ(Controller::Read({0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id},
                                   Privilege::kView, label),
                  Status::Success);
        EXPECT_EQ(label, (std::vector<uint8_t>{4, 'd', 'e', 's', 'k'}));
        // Both damaged bytes are 1, so reading 0 shows that not even the first of them was taken
        // over.
        EXPECT_EQ(read_u8(kStartUpPath), 0) << "the default";
        std::vector<uint8_t> on_time;
        EXPECT_EQ(Controller::Read({1, OnOff::Id, OnOff::Attributes::OnTime::Id}, Privilege::kView, on_time),
                  Status::Success);
        // The 9 written before the restart is gone, which agrees with the missing key above.
        EXPECT_EQ(on_time, (std::vector<uint8_t>{0, 0}));
    });
}

TEST(MatterServer, CommissioningWindowPaseFailSafeAndCompletion) {
    with_server([] {
        auto& platform = chip::Testing::PlatformManagerForTest();
        auto& timers = chip::Testing::Timers();
        EXPECT_EQ(Controller::EstablishPase(), CHIP_ERROR_INCORRECT_STATE) << "no window open";
        // This event was dispatched by start_server. The list is compared as a whole in each step,
        // so it is cleared between steps to hold just the new events.
        EXPECT_EQ(platform.mDispatched, std::vector<uint16_t>{DeviceLayer::DeviceEventType::kServerReady});
        platform.mDispatched.clear();

        DeviceLayer::PlatformMgr().LockChipStack();
        CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
        // One second above the default of 900, and refused. The refusal must leave the window
        // closed and usable, since the next call opens it with the default.
        EXPECT_EQ(window.OpenBasicCommissioningWindow(System::Clock::Seconds32(901)), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(window.OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        EXPECT_TRUE(DnssdServer::Instance().AdvertisingCommissionable());
        EXPECT_EQ(read_u8({0, AdministratorCommissioning::Id, 0}), 2) << "basic window open";
        platform.RunPending();
        EXPECT_EQ(platform.mDispatched, std::vector<uint16_t>{DeviceLayer::DeviceEventType::kCommissioningWindowOpened});

        platform.mDispatched.clear();
        ASSERT_EQ(Controller::EstablishPase(), CHIP_NO_ERROR);
        // Sixty seconds of virtual time, far less than the window's own 900, so the fail-safe runs
        // out first.
        ASSERT_EQ(Controller::ArmFailSafe(60), CHIP_NO_ERROR);
        platform.RunPending();
        EXPECT_EQ(platform.mDispatched, std::vector<uint16_t>{DeviceLayer::DeviceEventType::kSecureSessionEstablished});

        /* The fail-safe runs out after 60 s; the window stays open for another try. */
        platform.mDispatched.clear();
        // 59999 ms must leave everything quiet, and one more reaches 60000. The event is then
        // checked without RunPending, so AdvanceTime has to dispatch it as well.
        timers.AdvanceTime(59999);
        EXPECT_TRUE(platform.mDispatched.empty());
        timers.AdvanceTime(1);
        EXPECT_EQ(platform.mDispatched, std::vector<uint16_t>{DeviceLayer::DeviceEventType::kFailSafeTimerExpired});
        EXPECT_TRUE(window.IsCommissioningWindowOpen());

        /* A second PASE, and completion: one fabric, the window closed. */
        platform.mDispatched.clear();
        ASSERT_EQ(Controller::EstablishPase(), CHIP_NO_ERROR);
        // Starts at 0, which is not the index expected below, so a call that leaves it unset is
        // noticed.
        FabricIndex index = 0;
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(1), &index), CHIP_NO_ERROR);
        platform.RunPending();
        EXPECT_EQ(index, 1);
        EXPECT_FALSE(window.IsCommissioningWindowOpen());
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1);
        EXPECT_EQ(read_u8({0, OperationalCredentials::Id, OperationalCredentials::Attributes::CommissionedFabrics::Id}), 1);
        // The order is part of the check: the window closes before completion is announced, so a
        // listener told of completion already finds it closed.
        std::vector<uint16_t> expected = {DeviceLayer::DeviceEventType::kSecureSessionEstablished,
                                          DeviceLayer::DeviceEventType::kCommissioningWindowClosed,
                                          DeviceLayer::DeviceEventType::kCommissioningComplete};
        EXPECT_EQ(platform.mDispatched, expected);
        // Expiring a fail-safe that is not armed is an error, which makes this call a way to ask
        // whether completion has disarmed it.
        EXPECT_EQ(Controller::ExpireFailSafe(), CHIP_ERROR_INCORRECT_STATE) << "disarmed by completion";
        EXPECT_EQ(DnssdServer::Instance().OperationalRecords(), 1);
    });
}

TEST(MatterServer, WindowClosesWhenItsTimeRunsOut) {
    with_server([] {
        DeviceLayer::PlatformMgr().LockChipStack();
        CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
        ASSERT_EQ(window.OpenBasicCommissioningWindow(CommissioningWindowManager::kDefaultTimeout,
                                                      CommissioningWindowAdvertisement::kAllSupported),
                  CHIP_NO_ERROR);
        // The default of 900 s in milliseconds. The exact comparison works because virtual time
        // stands still until AdvanceTime is called.
        EXPECT_EQ(window.GetRemainingTime().count(), 900000u);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        // One millisecond before the end the window must still be open. The next one closes it,
        // and the commissionable advertising has to end with it.
        chip::Testing::Timers().AdvanceTime(899999);
        EXPECT_TRUE(window.IsCommissioningWindowOpen());
        chip::Testing::Timers().AdvanceTime(1);
        EXPECT_FALSE(window.IsCommissioningWindowOpen());
        EXPECT_FALSE(DnssdServer::Instance().AdvertisingCommissionable());
    });
}

TEST(MatterServer, FabricsPersistAndRemovalTellsTheDelegate) {
    with_server([] {
        CountingDelegate delegate;
        FabricTable& table = Server::GetInstance().GetFabricTable();
        ASSERT_EQ(table.AddFabricDelegate(&delegate), CHIP_NO_ERROR);
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(1)), CHIP_NO_ERROR);
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(2)), CHIP_NO_ERROR);
        // The same fabric a second time is refused, and the check below shows that the delegate is
        // not told about it.
        EXPECT_EQ(Controller::CompleteCommissioning(fabric(2)), CHIP_ERROR_FABRIC_EXISTS);
        EXPECT_EQ(delegate.committed, (std::vector<FabricIndex>{1, 2}));
        // The delegate lives on this function's stack and belongs to the server being stopped
        // next, so it is taken off the table before the restart.
        table.RemoveFabricDelegate(&delegate);

        restart();
        FabricTable& reloaded = Server::GetInstance().GetFabricTable();
        EXPECT_EQ(reloaded.FabricCount(), 2);
        const FabricInfo* second = reloaded.FindFabricWithIndex(2);
        // A missing fabric gives a null pointer, so the test stops here before the lines below use
        // it.
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->GetFabricId(), 2u);
        EXPECT_EQ(second->GetNodeId(), 0x1122334455667788ull + 2);
        EXPECT_EQ(std::string(second->GetFabricLabel().data(), second->GetFabricLabel().size()), "home");

        CountingDelegate after;
        reloaded.AddFabricDelegate(&after);
        /* RemoveFabric from a controller (Administer), then an index it does not hold. */
        EXPECT_EQ(Controller::Invoke({0, OperationalCredentials::Id, 0x0A}, Privilege::kManage, {1}),
                  Status::UnsupportedAccess);
        EXPECT_EQ(Controller::Invoke({0, OperationalCredentials::Id, 0x0A}, Privilege::kAdminister, {1}), Status::Success);
        EXPECT_EQ(after.removed, std::vector<FabricIndex>{1});
        EXPECT_EQ(after.count_after_removal, 1);
        EXPECT_EQ(Controller::RemoveFabric(1), CHIP_ERROR_NOT_FOUND);
        reloaded.RemoveFabricDelegate(&after);

        /* A new fabric never reuses a live index, and the next one goes on from the last. */
        FabricIndex index = 0;
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(3), &index), CHIP_NO_ERROR);
        EXPECT_EQ(index, 3);
    });
}

TEST(MatterServer, DamagedFabricRecordsAreSkipped) {
    with_server([] {
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(1)), CHIP_NO_ERROR);
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(2)), CHIP_NO_ERROR);
        struct Case {
            const char* what;
            // The third record gives 40 as the label's length with a single byte after it. The
            // fourth gives 3 as the key's length and three bytes do follow, so it is complete and
            // fails on the length alone.
            std::vector<uint8_t> record;
        } cases[] = {
            {"empty", {}},
            {"other version", std::vector<uint8_t>(21, 9)},
            {"label longer than the record", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0}},
            {"key of a wrong length", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 4, 4}},
        };
        for(const Case& c : cases) {
            // Overwrites fabric 1's record in the store. Fabric 2 is untouched and must load in
            // each round, so one bad record may not stop the loading of those after it.
            chip::Testing::Kvs().mValues["f/1/m"] = c.record;
            restart();
            EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1) << c.what;
            EXPECT_NE(Server::GetInstance().GetFabricTable().FindFabricWithIndex(2), nullptr) << c.what;
        }
        chip::Testing::Kvs().mValues["g/fidx"] = {9, 1};
        restart();
        // The test has left fabric 2's own record alone, so a count of 0 shows that a damaged
        // index list keeps even good records from being loaded.
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0) << "an index list that lies";
    });
}

TEST(MatterServer, FactoryResetDropsTheFabricsAtOnce) {
    with_server([] {
        CountingDelegate delegate;
        Server::GetInstance().GetFabricTable().AddFabricDelegate(&delegate);
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(1)), CHIP_NO_ERROR);
        ASSERT_EQ(Controller::CompleteCommissioning(fabric(2)), CHIP_NO_ERROR);
        DeviceLayer::PlatformMgr().LockChipStack();
        // Opened so that the reset has a window to close; the check after the reset would
        // otherwise pass without any work.
        ASSERT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        DeviceLayer::PlatformMgr().UnlockChipStack();

        Server::GetInstance().ScheduleFactoryReset();
        EXPECT_EQ(chip::Testing::Configuration().mFactoryResets, 0) << "scheduled, not run in the caller";
        chip::Testing::PlatformManagerForTest().RunPending();
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0);
        // Each fabric is reported once, in index order. The count noted by the delegate is
        // overwritten with each call, so the 0 below comes from the second removal.
        EXPECT_EQ(delegate.removed, (std::vector<FabricIndex>{1, 2}));
        EXPECT_EQ(delegate.count_after_removal, 0);
        EXPECT_FALSE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
        EXPECT_EQ(chip::Testing::Configuration().mFactoryResets, 1);
        // The sum is 0 only if both records are gone from the store. The restart at the end
        // confirms that no fabric comes back.
        EXPECT_EQ(chip::Testing::Kvs().mValues.count("f/1/m") + chip::Testing::Kvs().mValues.count("f/2/m"), 0u);
        Server::GetInstance().GetFabricTable().RemoveFabricDelegate(&delegate);
        restart();
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0);
    });
}

namespace {
// The callbacks are lambdas without captures, so they can reach variables at namespace scope but
// no locals of the test. The test sets both to 0 before it uses them.
int identify_starts = 0, identify_stops = 0;
}

TEST(MatterServer, IdentifyCountsDownAndCallsStartAndStopOnce) {
    // Written out instead of using with_server, because the Identify object has to exist before
    // the server starts and must outlive stop_server. The store therefore has to be cleared by
    // hand.
    kelo_test::run_firmware([] {
        identify_starts = identify_stops = 0;
        chip::Testing::Kvs().mValues.clear();
        ::Identify identify(
            1, [](::Identify*) { identify_starts++; }, [](::Identify*) { identify_stops++; },
            Identify::IdentifyTypeEnum::kVisibleIndicator);
        start_server();
        EXPECT_EQ(read_u8({1, Identify::Id, Identify::Attributes::IdentifyType::Id}), 2);
        EXPECT_EQ(Controller::Invoke({1, Identify::Id, 0x00}, Privilege::kOperate, {3, 0}), Status::UnsupportedAccess);
        // The payload is the time in seconds, two bytes with the lowest first: {3, 0} is three
        // seconds. The refused attempt before it must not have called the start callback, or the
        // count would be 2.
        EXPECT_EQ(Controller::Invoke({1, Identify::Id, 0x00}, Privilege::kManage, {3, 0}), Status::Success);
        EXPECT_EQ(identify_starts, 1);
        chip::Testing::Timers().AdvanceTime(2000);
        std::vector<uint8_t> time;
        Controller::Read({1, Identify::Id, Identify::Attributes::IdentifyTime::Id}, Privilege::kView, time);
        // After two of the three seconds, one is left, and the stop callback may not have run yet.
        EXPECT_EQ(time, (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(identify_stops, 0);
        chip::Testing::Timers().AdvanceTime(1000);
        EXPECT_EQ(identify_starts, 1);
        EXPECT_EQ(identify_stops, 1);
        /* Writing 0 while idle stops nothing more. */
        EXPECT_EQ(Controller::Write({1, Identify::Id, 0}, Privilege::kOperate, {0, 0}), Status::Success);
        EXPECT_EQ(identify_stops, 1);
        stop_server();
    });
}

TEST(MatterServer, TimedOnTurnsOffWhenOnTimeRunsOut) {
    with_server([] {
        /* control 0, on time 2.0 s, off wait 1.0 s (tenths) */
        EXPECT_EQ(Controller::Invoke({1, OnOff::Id, 0x42}, Privilege::kOperate, {0, 20, 0, 10, 0}), Status::Success);
        EXPECT_EQ(read_u8(kOnOffPath), 1);
        // 19 of the 20 tenths have passed, so the light must still be on. The remaining 100 ms
        // complete the 2.0 s.
        chip::Testing::Timers().AdvanceTime(1900);
        EXPECT_EQ(read_u8(kOnOffPath), 1);
        chip::Testing::Timers().AdvanceTime(100);
        EXPECT_EQ(read_u8(kOnOffPath), 0);
        /* Accept-only-when-on leaves an off light off. */
        EXPECT_EQ(Controller::Invoke({1, OnOff::Id, 0x42}, Privilege::kOperate, {1, 20, 0, 0, 0}), Status::Success);
        EXPECT_EQ(read_u8(kOnOffPath), 0);
    });
}

TEST(MatterServer, PairingCodesComeFromTheProviders) {
    with_server([] {
        char qr[256], manual[27];
        // The spans take their size from the arrays, so the calls know how much room they have.
        // The comparisons below also need both results to be terminated.
        MutableCharSpan qr_span(qr), manual_span(manual);
        RendezvousInformationFlags on_network(RendezvousInformationFlag::kOnNetwork);
        ASSERT_EQ(GetQRCode(qr_span, on_network), CHIP_NO_ERROR);
        ASSERT_EQ(GetManualPairingCode(manual_span, on_network), CHIP_NO_ERROR);
        // Both strings are fixed results of the test providers' values. Changing one of those
        // values means working out new strings here.
        EXPECT_STREQ(qr, "MT:Y.K90AFN00KA0648G00");
        EXPECT_STREQ(manual, "34970112332");
    });
}

TEST(MatterServer, RootClustersAnswerFromTheProviders) {
    with_server([] {
        std::vector<uint8_t> value;
        EXPECT_EQ(Controller::Read({0, BasicInformation::Id, BasicInformation::Attributes::VendorName::Id},
                                   Privilege::kView, value),
                  Status::Success);
        // The first byte is the string's length and is skipped here. "Test Vendor" has 11
        // characters, which the next check compares with that byte.
        EXPECT_EQ(std::string(value.begin() + 1, value.end()), "Test Vendor");
        EXPECT_EQ(value[0], 11);
        EXPECT_EQ(Controller::Read({0, BasicInformation::Id, BasicInformation::Attributes::ProductID::Id},
                                   Privilege::kView, value),
                  Status::Success);
        // Two bytes with the lowest first: 0x8000.
        EXPECT_EQ(value, (std::vector<uint8_t>{0x00, 0x80}));
        /* General Commissioning: ArmFailSafe needs Administer and 10 bytes; the breadcrumb follows it. */
        std::vector<uint8_t> arm = {30, 0, 7, 0, 0, 0, 0, 0, 0, 0};
        // The ten bytes are the time in two, {30, 0} for 30 seconds, and the breadcrumb in eight,
        // with the value 7. Stopping after the time, as the next call does, is an invalid command.
        EXPECT_EQ(Controller::Invoke({0, GeneralCommissioning::Id, 0}, Privilege::kManage, arm), Status::UnsupportedAccess);
        EXPECT_EQ(Controller::Invoke({0, GeneralCommissioning::Id, 0}, Privilege::kAdminister, {30, 0}),
                  Status::InvalidCommand);
        EXPECT_EQ(Controller::Invoke({0, GeneralCommissioning::Id, 0}, Privilege::kAdminister, arm), Status::Success);
        // Same numbers as the command path above, but id 0 here names an attribute: the
        // breadcrumb, which must now hold the 7 that came with the command.
        EXPECT_EQ(Controller::Read({0, GeneralCommissioning::Id, 0}, Privilege::kView, value), Status::Success);
        EXPECT_EQ(value, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
        // Command 4 completes commissioning and disarms the fail-safe. ExpireFailSafe then finds
        // none armed, and a second completion is refused because it needs one.
        EXPECT_EQ(Controller::Invoke({0, GeneralCommissioning::Id, 4}, Privilege::kAdminister), Status::Success);
        EXPECT_EQ(Controller::ExpireFailSafe(), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(Controller::Invoke({0, GeneralCommissioning::Id, 4}, Privilege::kAdminister),
                  Status::FailsafeRequired);
        // Handles the events still queued by these commands before the server is stopped.
        chip::Testing::PlatformManagerForTest().RunPending();
    });
}
