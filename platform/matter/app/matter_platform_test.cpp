/* The generic halves of the platform manager and the configuration manager, on the test
 * platform: handler list and dispatch, work, the start-up steps, the operational-hours timer,
 * the unique id and the regulatory location. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/testing/TestPlatform.h"
#include "kelo_test.h"
#include "platform/PlatformManager.h"

using namespace chip;
using namespace chip::DeviceLayer;
using chip::Testing::PlatformManagerForTest;

namespace {

// Both handlers and the work function append here, so one vector shows the order across all three.
// It outlives a single test, so a test that compares it clears it first.
std::vector<std::string> calls;

// The type is logged relative to kRange_Public, followed by the argument: offset 3 with argument 1
// gives "a3:1". handler_b leaves the argument out.
void handler_a(const ChipDeviceEvent* event, intptr_t arg) {
    calls.push_back("a" + std::to_string(event->Type - DeviceEventType::kRange_Public) + ":" + std::to_string(arg));
}
void handler_b(const ChipDeviceEvent* event, intptr_t) {
    calls.push_back("b" + std::to_string(event->Type - DeviceEventType::kRange_Public));
}
void work(intptr_t arg) {
    calls.push_back("work" + std::to_string(arg));
}

// A failed ASSERT returns from this helper alone; the calling test is marked as failed but goes
// on.
void post(uint16_t type) {
    ChipDeviceEvent event{};
    event.Type = type;
    ASSERT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR);
}

}  // namespace

TEST(MatterPlatform, HandlersRunNewestFirstOnlyForPublicEvents) {
    kelo_test::run_firmware([] {
        calls.clear();
        Testing::StartPlatform();
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_a, 1), CHIP_NO_ERROR);
        // The same function with the same argument is accepted without an error, yet a second
        // entry would show up as a repeated "a" line in calls.
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_a, 1), CHIP_NO_ERROR);  // not twice
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_b), CHIP_NO_ERROR);
        post(DeviceEventType::kDnssdRestartNeeded);
        post(DeviceEventType::kChipSystemLayerEvent);  // internal: device layer only
        EXPECT_EQ(PlatformMgr().ScheduleWork(work, 7), CHIP_NO_ERROR);
        post(DeviceEventType::kNoOp);
        // The events and the work item are handled here, in the order they were posted, which is
        // why "work7" comes last in the expected list.
        PlatformManagerForTest().RunPending();
        int restart = DeviceEventType::kDnssdRestartNeeded - DeviceEventType::kRange_Public;
        // handler_b was added last and therefore runs first. The internal event and the no-op
        // leave no line.
        std::vector<std::string> expected = {"b" + std::to_string(restart), "a" + std::to_string(restart) + ":1",
                                             "work7"};
        EXPECT_EQ(calls, expected);
        /* The device layer saw the public and the internal event, not work or no-ops. */
        std::vector<uint16_t> device_layer = {DeviceEventType::kDnssdRestartNeeded,
                                              DeviceEventType::kChipSystemLayerEvent};
        EXPECT_EQ(Testing::Connectivity().mEvents, device_layer);

        calls.clear();
        PlatformMgr().RemoveEventHandler(handler_b);
        post(DeviceEventType::kServerReady);
        PlatformManagerForTest().RunPending();
        ASSERT_EQ(calls.size(), 1u);
        // Comparing the first letter is enough to tell the handlers apart and keeps the check free
        // of the event's number.
        EXPECT_EQ(calls[0][0], 'a');
        Testing::StopPlatform();
    });
}

TEST(MatterPlatform, FullQueueFailsWorkWithItsLogLine) {
    kelo_test::run_firmware([] {
        Testing::StartPlatform();
        kelo_test::LogCapture log;
        // With one slot, the first work item fills the queue and the second has to fail. Nothing
        // may run in between, or the slot would be free again.
        PlatformManagerForTest().mQueueCapacity = 1;
        EXPECT_EQ(PlatformMgr().ScheduleWork(work, 1), CHIP_NO_ERROR);
        CHIP_ERROR err = PlatformMgr().ScheduleWork(work, 2);
        // The caller gets a platform-range error, and the same failure must also reach the log, so
        // both are checked.
        EXPECT_TRUE(err.IsRange(ChipError::Range::kPlatform));
        EXPECT_NE(log.text().find("Failed to schedule work: 1fffffd"), std::string::npos) << log.text();
        // The capacity goes up again before the queue is run and the platform stopped, so these
        // steps are not held to a single slot.
        PlatformManagerForTest().mQueueCapacity = 64;
        PlatformManagerForTest().RunPending();
        Testing::StopPlatform();
    });
}

TEST(MatterPlatform, StartWithoutEntropySourceFails) {
    kelo_test::run_firmware([] {
        kelo_test::LogCapture log;
        // StartPlatform is left out on purpose: without it no entropy source is registered. The
        // stack must then stay uninitialised, so there is nothing to stop at the end.
        EXPECT_EQ(PlatformMgr().InitChipStack(), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_FALSE(PlatformMgr().IsInitialized());
        EXPECT_NE(log.text().find("Entropy initialization failed: 3"), std::string::npos) << log.text();
    });
}

TEST(MatterPlatform, OperationalHoursCountEveryHour) {
    kelo_test::run_firmware([] {
        Testing::StartPlatform();
        // Set after the start, so the checks see plain increments of a known number and not
        // whatever the start stored.
        Testing::Configuration().mOperationalHours = 41;
        // One millisecond short of an hour must not count yet. The next one completes 3600000 ms,
        // and the full hour after that shows that the timer is armed again.
        Testing::Timers().AdvanceTime(3599999);
        EXPECT_EQ(Testing::Configuration().mOperationalHours, 41u);
        Testing::Timers().AdvanceTime(1);
        EXPECT_EQ(Testing::Configuration().mOperationalHours, 42u);
        Testing::Timers().AdvanceTime(3600000);
        EXPECT_EQ(Testing::Configuration().mOperationalHours, 43u);
        Testing::StopPlatform();
    });
}

TEST(MatterPlatform, UniqueIdIsGeneratedOnceAndKept) {
    kelo_test::run_firmware([] {
        Testing::StartPlatform();
        // Cleared to zero with room for 32 characters and a terminator. The generated id uses 16
        // of them, all digits or upper-case A to F.
        char id[33] = {};
        ASSERT_EQ(ConfigurationMgr().GetUniqueId(id, sizeof(id)), CHIP_NO_ERROR);
        ASSERT_EQ(strlen(id), 16u);
        for(const char* c = id; *c; c++) EXPECT_TRUE(isdigit(*c) || (*c >= 'A' && *c <= 'F')) << id;
        /* A second start keeps it. */
        ASSERT_EQ(ConfigurationMgr().Init(), CHIP_NO_ERROR);
        char again[33] = {};
        ASSERT_EQ(ConfigurationMgr().GetUniqueId(again, sizeof(again)), CHIP_NO_ERROR);
        EXPECT_STREQ(id, again);
        Testing::StopPlatform();
    });
}

TEST(MatterPlatform, RegulatoryLocationDefaultsToTheCapabilityAndIsStored) {
    kelo_test::run_firmware([] {
        Testing::StartPlatform();
        // 0xFF differs from the expected 0, so the check fails if the call succeeds without
        // writing the value.
        uint8_t location = 0xFF;
        ASSERT_EQ(ConfigurationMgr().GetRegulatoryLocation(location), CHIP_NO_ERROR);
        EXPECT_EQ(location, 0);
        // The test has stored nothing itself by now, so the key's presence shows that the default
        // was written and not merely returned.
        EXPECT_EQ(Testing::TestConfig::Values().count(Testing::TestConfig::kConfigKey_RegulatoryLocation), 1u);
        ASSERT_EQ(ConfigurationMgr().StoreRegulatoryLocation(2), CHIP_NO_ERROR);
        ASSERT_EQ(ConfigurationMgr().GetRegulatoryLocation(location), CHIP_NO_ERROR);
        EXPECT_EQ(location, 2);
        Testing::StopPlatform();
    });
}

TEST(MatterPlatformDeathTest, TimerWithoutTheLockStops) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          Testing::StartPlatform();
                          // The lock is not taken before StartTimer, and that alone must end the
                          // process. The callback is empty because it is never reached.
                          SystemLayer().StartTimer(System::Clock::Timeout(10), [](System::Layer*, void*) {}, nullptr);
                      }),
                      "Chip stack locking error at '.*'. Code is unsafe/racy");
}
