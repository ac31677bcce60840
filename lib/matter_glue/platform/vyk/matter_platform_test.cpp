// The platform manager on the core OS layer: the Matter thread's loop, its event queue of 64,
// the system layer's timers, the clocks and the Wi-Fi state turned into the stack's events, in
// virtual time. The network service is stood in for by this test (its thread registration).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ConnectivityManagerImpl.h"
#include "DiagnosticDataProviderImpl.h"
#include "KeyValueStoreManagerImpl.h"
#include "PlatformManagerImpl.h"
#include "SilabsConfig.h"
#include "SystemLayerImplKelo.h"
#include "SystemTimeSupport.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/record.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "nvm.h"
#include "platform/ConnectivityManager.h"
#include "platform/PlatformManager.h"
#include "platform/SystemLayerAccess.h"
#include "si91x_nwp.h"
#include "testing/matter_platform_vyk_testing.h"
#include "testing/nvm_testing.h"
#include "wifi/wifi_protocol.h"

// The tests publish Wi-Fi states on the pubsub kept under this record name. The connectivity test
// gets its events only because the platform code subscribes through the same record, so the name
// has to agree on both sides.
#define RECORD_WIFI "wifi"


namespace chip {
namespace {

using DeviceLayer::PlatformMgr;
using namespace System::Clock::Literals;

// Shared between the test thread and the Matter thread. It is a local of with_stack and reaches
// matter_thread as a bare pointer, so it must stay alive until that thread has been joined.
struct Stack {
    KeloPubSub* wifi = nullptr;
    KeloThread* matter = nullptr;
    KeloSemaphore* ready = nullptr;
};

// The body of the Matter thread. It uses EXPECT and not ASSERT because ASSERT needs a void
// function, and because `ready` has to be released even after a failed start, or the test thread
// would sit out its whole wait.
int32_t matter_thread(void* context) {
    Stack* stack = static_cast<Stack*>(context);
    EXPECT_EQ(PlatformMgr().InitChipStack(), CHIP_NO_ERROR);
    // Released before the loop is entered, because RunEventLoop returns only after the loop has
    // been stopped.
    kelo_semaphore_release(stack->ready);
    PlatformMgr().RunEventLoop();
    return 0;
}

// The stack started on a thread "Matter" running its loop, then the body on the test thread.
void with_stack(const std::function<void(Stack&)>& body) {
    kelo_test::BootOptions options;
    // the platform manager's objects live for the whole run, as on the device
    options.check_heap = false;
    kelo_test::run_firmware(
        [&] {
            // The records and the NVM service are set up before the Matter thread starts, since
            // InitChipStack runs on that thread as soon as it is scheduled.
            kelo_record_init();
            si91x_nwp_set_running(true);
            Stack stack;
            stack.wifi = kelo_pubsub_alloc();
            kelo_record_create(RECORD_WIFI, stack.wifi);
            kelo_record_create(RECORD_NETWORK, matter_platform_testing::network_record());
            nvm_on_system_start();
            // This pointer is static and still holds the store of the previous test's run.
            // Cleared, it makes the stack open the store of this run.
            DeviceLayer::Internal::SilabsConfig::mNvmInstance = nullptr;
            // Starts without a token, so the acquire below blocks until matter_thread has finished
            // InitChipStack.
            stack.ready = kelo_semaphore_alloc(1, 0);
            stack.matter = kelo_thread_alloc_ex("Matter", 8192, matter_thread, &stack);
            kelo_thread_start(stack.matter);
            ASSERT_EQ(kelo_semaphore_acquire(stack.ready, 1000), KeloStatusOk);
            body(stack);
            // The order matters: the stop lets RunEventLoop return, the join waits for
            // matter_thread to end, and only then can the thread, the semaphore and the local
            // `stack` go away.
            PlatformMgr().StopEventLoopTask();
            kelo_thread_join(stack.matter);
            kelo_thread_free(stack.matter);
            kelo_semaphore_free(stack.ready);
        },
        options);
}

// Written by on_timer on the Matter thread and read by the test thread, hence the atomics. The
// address of a Fired also tells timers apart, because the system layer identifies a timer by
// callback and context together.
struct Fired {
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> at{0};
};

void on_timer(System::Layer*, void* context) {
    Fired* fired = static_cast<Fired*>(context);
    // The tick is stored before the count, so a reader that sees count 1 also sees the tick
    // belonging to it.
    fired->at = kelo_get_tick();
    fired->count++;
}

TEST(MatterPlatform, TimerStartedFromAnotherThreadFiresWithinATickOfItsDue) {
    with_stack([](Stack&) {
        Fired fired;
        // The timer is started from the test thread, so the stack lock keeps the Matter thread out
        // of the timer list meanwhile.
        PlatformMgr().LockChipStack();
        uint32_t started = kelo_get_tick();
        EXPECT_EQ(DeviceLayer::SystemLayer().StartTimer(250_ms, on_timer, &fired), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        kelo_delay_ms(400);
        EXPECT_EQ(fired.count.load(), 1u);
        // A timer may not fire early and may be one tick late. Started at tick 1000 with 250 ms,
        // it must fire at 1250 or 1251.
        EXPECT_GE(fired.at.load() - started, 250u);
        EXPECT_LE(fired.at.load() - started, 251u);
    });
}

TEST(MatterPlatform, SameCallbackAndStateTwiceLeaveOneTimerDueAtTheLaterStart) {
    with_stack([](Stack&) {
        Fired fired;
        PlatformMgr().LockChipStack();
        uint32_t first = kelo_get_tick();
        EXPECT_EQ(DeviceLayer::SystemLayer().StartTimer(100_ms, on_timer, &fired), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        kelo_delay_ms(60);
        PlatformMgr().LockChipStack();
        // The second start falls 60 ms after the first and replaces it. With the first at tick 0,
        // the due time moves from 100 to 160.
        uint32_t second = kelo_get_tick();
        EXPECT_EQ(DeviceLayer::SystemLayer().StartTimer(100_ms, on_timer, &fired), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        // Ends at about tick 360, past both 100 and 160, so a leftover first timer would have
        // raised the count to 2.
        kelo_delay_ms(300);
        EXPECT_EQ(fired.count.load(), 1u);
        EXPECT_GE(fired.at.load() - second, 100u);
        // Firing at about 160 passes and firing at the first due time of 100 does not, which shows
        // that the later start decides.
        EXPECT_GT(fired.at.load() - first, 150u);
    });
}

TEST(MatterPlatform, The33rdTimerFindsThePoolEmpty) {
    with_stack([](Stack&) {
        // the stack's own timer (operational hours) holds one node, the key-value store may
        // hold another: fill the rest
        Fired fired[40];
        // Held until the pool has been filled, checked and emptied again, so that the Matter
        // thread can neither take nor return a node in between.
        PlatformMgr().LockChipStack();
        size_t started = 0;
        CHIP_ERROR err = CHIP_NO_ERROR;
        for(; started < 40; started++) {
            // Each timer gets its own Fired. With a shared context every start would replace the
            // one before it, and the pool would never fill.
            err = DeviceLayer::SystemLayer().StartTimer(10000_ms, on_timer, &fired[started]);
            if(!err.IsSuccess()) break;
        }
        EXPECT_EQ(err, CHIP_ERROR_NO_MEMORY);
        // The pool has 32 nodes and the stack holds at least one, which leaves at most 31 for this
        // loop.
        EXPECT_LE(started, 31u);
        // Scheduled work draws its node from the same pool as the timers, so it fails the same
        // way.
        EXPECT_EQ(DeviceLayer::SystemLayer().ScheduleWork(on_timer, &fired[39]), CHIP_ERROR_NO_MEMORY);
        // Cancelling returns the nodes to the pool. It also removes the pointers into `fired`,
        // which is a local of this body.
        for(size_t i = 0; i < started; i++) DeviceLayer::SystemLayer().CancelTimer(on_timer, &fired[i]);
        EXPECT_EQ(DeviceLayer::SystemLayer().StartTimer(10_ms, on_timer, &fired[0]), CHIP_NO_ERROR) << "freed again";
        PlatformMgr().UnlockChipStack();
        kelo_delay_ms(50);
        EXPECT_EQ(fired[0].count.load(), 1u);
    });
}

// Set before block_loop is scheduled, and freed only after the loop has been let go and has
// drained its queue.
KeloSemaphore* g_release;
// Runs as an event on the Matter thread and holds it there, so nothing more is taken from the
// queue until g_release is released.
void block_loop(intptr_t) {
    kelo_semaphore_acquire(g_release, KeloWaitForever);
}

TEST(MatterPlatform, The65thEventFailsAfterATickWithItsLogLine) {
    with_stack([](Stack&) {
        g_release = kelo_semaphore_alloc(1, 0);
        ASSERT_EQ(PlatformMgr().ScheduleWork(block_loop), CHIP_NO_ERROR);
        kelo_delay_ms(5);  // the loop takes it and blocks
        DeviceLayer::ChipDeviceEvent event{};
        event.Type = DeviceLayer::DeviceEventType::kNoOp;
        // All 64 places are free here because the blocking event has already left the queue.
        // Without the delay above it would still hold a place, and the 64th post would fail.
        for(int i = 0; i < 64; i++) ASSERT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR) << i;
        kelo_test::LogCapture log;
        uint32_t before = kelo_get_tick();
        CHIP_ERROR err = PlatformMgr().PostEvent(&event);
        // With the queue full, PostEvent waits one tick for room before it gives up, and the OS
        // error comes back in the platform range of CHIP_ERROR.
        EXPECT_EQ(kelo_get_tick() - before, 1u);
        EXPECT_TRUE(err.IsRange(ChipError::Range::kPlatform)) << std::hex << err.AsInteger();
        EXPECT_NE(log.text().find("Failed to post event to CHIP Platform event queue"), std::string::npos);
        kelo_semaphore_release(g_release);
        kelo_delay_ms(5);
        EXPECT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR) << "the loop drained the queue";
        kelo_semaphore_free(g_release);
    });
}

TEST(MatterPlatform, RealTimeCountsFromTheYear2000UntilSet) {
    with_stack([](Stack&) {
        kelo_delay_ms(1234);
        System::Clock::Milliseconds64 now;
        ASSERT_EQ(System::SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        uint64_t uptime = System::SystemClock().GetMonotonicMilliseconds64().count();
        // 946684800000 is the Unix time of 1 January 2000 in milliseconds. With an uptime of 1234
        // ms the clock would read 946684801234.
        EXPECT_EQ(now.count(), 946684800000ull + uptime);
        System::Clock::Microseconds64 us;
        // Real time is offered in milliseconds only; the microsecond call is refused even while
        // the clock is known.
        EXPECT_EQ(System::SystemClock().GetClock_RealTime(us), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        // a time before the uptime cannot be right: real time is unknown again
        EXPECT_EQ(System::SystemClock().SetClock_RealTime(System::Clock::Microseconds64(1000)), CHIP_NO_ERROR);
        EXPECT_EQ(System::SystemClock().GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
        EXPECT_EQ(System::Clock::InitClock_RealTime(), CHIP_NO_ERROR);
    });
}

// Filled by record_event on the Matter thread, and cleared and compared on the test thread. The
// delay after each publish lets the handler finish before the comparison.
std::vector<std::string> g_events;
// Turns the events of interest into short strings, so that a whole sequence can be compared at
// once. Other event types are dropped, so unrelated events do not disturb the result.
void record_event(const DeviceLayer::ChipDeviceEvent* event, intptr_t) {
    using namespace DeviceLayer;
    switch(event->Type) {
    case DeviceEventType::kWiFiConnectivityChange:
        g_events.push_back("wifi " + std::to_string(event->WiFiConnectivityChange.Result));
        break;
    case DeviceEventType::kInternetConnectivityChange:
        g_events.push_back("internet " + std::to_string(event->InternetConnectivityChange.IPv4) + " " +
                           std::to_string(event->InternetConnectivityChange.IPv6));
        break;
    case DeviceEventType::kInterfaceIpAddressChanged:
        g_events.push_back("address " + std::to_string(static_cast<int>(event->InterfaceIpAddressChanged.Type)));
        break;
    case DeviceEventType::kDnssdRestartNeeded:
        g_events.push_back("dnssd");
        break;
    default:
        break;
    }
}

TEST(MatterPlatform, WifiStateBecomesTheStacksConnectivityEvents) {
    with_stack([](Stack& stack) {
        g_events.clear();
        PlatformMgr().LockChipStack();
        ASSERT_EQ(PlatformMgr().AddEventHandler(record_event), CHIP_NO_ERROR);
        // Adding the same handler again succeeds without a second entry. Otherwise each event
        // would appear twice in g_events and the exact comparisons below would fail.
        ASSERT_EQ(PlatformMgr().AddEventHandler(record_event), CHIP_NO_ERROR) << "once only";
        PlatformMgr().UnlockChipStack();
        // The cases run in order on one stack, and each flips the connected flag. In the strings 1
        // means gained, -1 lost and 0 unchanged, so IPv4 stays at 0 and only IPv6 moves.
        // Reconnecting already counts as a loss.
        struct Case {
            WifiBackendState state;
            bool connected;
            std::vector<std::string> events;
        } cases[] = {
            {WifiBackendStateConnected, true, {"wifi 1", "internet 0 1", "address 2", "dnssd"}},
            {WifiBackendStateReconnecting, false, {"wifi -1", "internet 0 -1", "address 3", "dnssd"}},
            {WifiBackendStateConnected, true, {"wifi 1", "internet 0 1", "address 2", "dnssd"}},
            {WifiBackendStateDisconnected, false, {"wifi -1", "internet 0 -1", "address 3", "dnssd"}},
        };
        for(const Case& c : cases) {
            g_events.clear();
            WifiBackendState state = c.state;
            kelo_pubsub_publish(stack.wifi, &state);
            kelo_delay_ms(5);
            EXPECT_EQ(g_events, c.events) << c.state;
            EXPECT_EQ(DeviceLayer::ConnectivityMgr().IsWiFiStationConnected(), c.connected) << c.state;
        }
        PlatformMgr().LockChipStack();
        // The platform manager outlives this test, so the handler is taken out again, or later
        // tests would go on filling g_events.
        PlatformMgr().RemoveEventHandler(record_event);
        PlatformMgr().UnlockChipStack();
    });
}

TEST(MatterPlatform, DiagnosticsAnswerFromTheConfiguration) {
    with_stack([](Stack&) {
        DeviceLayer::DiagnosticDataProvider& diagnostics = DeviceLayer::GetDiagnosticDataProvider();
        EXPECT_TRUE(diagnostics.SupportsWatermarks());
        uint64_t figure = 0;
        EXPECT_EQ(diagnostics.GetCurrentHeapFree(figure), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        EXPECT_EQ(diagnostics.GetUpTime(figure), CHIP_ERROR_NOT_FOUND);
        // Starts as a non-null value, so that the null seen below must have been written by
        // GetThreadMetrics.
        DeviceLayer::ThreadMetrics* threads = reinterpret_cast<DeviceLayer::ThreadMetrics*>(1);
        EXPECT_EQ(diagnostics.GetThreadMetrics(&threads), CHIP_NO_ERROR);
        EXPECT_EQ(threads, nullptr);
        DeviceLayer::BootReasonType reason;
        EXPECT_EQ(diagnostics.GetBootReason(reason), CHIP_NO_ERROR);
        EXPECT_EQ(reason, DeviceLayer::BootReasonType::kUnspecified);
        uint16_t reboots = 0;
        PlatformMgr().LockChipStack();
        using DeviceLayer::Internal::SilabsConfig;
        uint32_t boots = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, boots), CHIP_NO_ERROR);
        EXPECT_EQ(diagnostics.GetRebootCount(reboots), CHIP_NO_ERROR);
        EXPECT_EQ(reboots, boots) << "every start counts";
        // 65536 is one more than the uint16_t of GetRebootCount can hold. The call reports an
        // error where a plain cast would give 0.
        EXPECT_EQ(SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, uint32_t{65536}), CHIP_NO_ERROR);
        EXPECT_EQ(diagnostics.GetRebootCount(reboots), CHIP_ERROR_INVALID_INTEGER_VALUE);
        PlatformMgr().UnlockChipStack();
        DeviceLayer::GeneralFaults<DeviceLayer::kMaxHardwareFaults> faults;
        EXPECT_EQ(diagnostics.GetActiveHardwareFaults(faults), CHIP_NO_ERROR);
        EXPECT_EQ(faults.size(), 0u);
    });
}

// Reads the saved key table straight from NVM, past the store's copy in RAM. The 510 bytes are 255
// hashes of two bytes. An empty vector means that no such table could be read.
std::vector<uint8_t> stored_table() {
    Nvm* nvm = static_cast<Nvm*>(kelo_record_open(RECORD_NVM));
    std::vector<uint8_t> table(510);
    bool present = nvm_read(nvm, 0x87500, table.data(), table.size());
    kelo_record_close(RECORD_NVM);
    return present ? table : std::vector<uint8_t>{};
}

// Hashes are stored low byte first: slot 1 lies in bytes 2 and 3, and 34 12 there gives 0x1234. A
// free slot reads 0. The table must hold at least 2 * slot + 2 bytes.
uint16_t entry(const std::vector<uint8_t>& table, size_t slot) {
    return static_cast<uint16_t>(table[2 * slot] | table[2 * slot + 1] << 8);
}

TEST(MatterPlatform, KeyValueTableIsSavedTwoSecondsAfterTheLastChange) {
    with_stack([](Stack&) {
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl();
        PlatformMgr().LockChipStack();
        // Starts without a saved table, so a table seen later can only come from the puts below.
        ASSERT_EQ(store.ErasePartition(), CHIP_NO_ERROR);
        ASSERT_EQ(store.Put("first", "1", 1), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        kelo_delay_ms(1500);
        PlatformMgr().LockChipStack();
        ASSERT_EQ(store.Put("second", "2", 1), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        // The clock now stands at about 3000 ms. The put at 1500 restarted the two-second wait, so
        // the save is due at about 3500, although the first change is already three seconds old.
        kelo_delay_ms(1500);
        EXPECT_TRUE(stored_table().empty()) << "a burst of changes waits for its end";
        // Goes to about 3600 ms, just past the due time.
        kelo_delay_ms(600);
        std::vector<uint8_t> table = stored_table();
        ASSERT_EQ(table.size(), 510u);
        EXPECT_NE(entry(table, 0), 0);
        EXPECT_NE(entry(table, 1), 0);
        PlatformMgr().LockChipStack();
        ASSERT_EQ(store.Delete("first"), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        kelo_delay_ms(2100);
        EXPECT_EQ(entry(stored_table(), 0), 0) << "the freed slot is 0 in the saved table";
    });
}

TEST(MatterPlatform, CleanupFreesEntriesWhoseSlotWentAway) {
    with_stack([](Stack&) {
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl();
        PlatformMgr().LockChipStack();
        ASSERT_EQ(store.ErasePartition(), CHIP_NO_ERROR);
        ASSERT_EQ(store.Put("kept", "1", 1), CHIP_NO_ERROR);
        ASSERT_EQ(store.Put("lost", "2", 1), CHIP_NO_ERROR);
        // Writes the table at once, without the two-second wait, so that the Init below loads a
        // table that lists both keys.
        store.ForceKeyMapSave();
        PlatformMgr().UnlockChipStack();
        // the slot of "lost" goes behind the table's back; the next start notices
        Nvm* nvm = static_cast<Nvm*>(kelo_record_open(RECORD_NVM));
        // The table is at 0x87500 and slot n at 0x87501 + n. "lost" was put second, so its object
        // is 0x87502.
        ASSERT_TRUE(nvm_delete(nvm, 0x87502));
        kelo_record_close(RECORD_NVM);
        PlatformMgr().LockChipStack();
        // Init loads the saved table again and starts the cleanup, which sets entries without a
        // stored object to 0.
        ASSERT_EQ(store.Init(), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        kelo_delay_ms(50);  // the cleanup thread runs at the lowest priority
        std::vector<uint8_t> table = stored_table();
        EXPECT_NE(entry(table, 0), 0);
        EXPECT_EQ(entry(table, 1), 0);
        char out[2];
        PlatformMgr().LockChipStack();
        EXPECT_EQ(store.Get("kept", out, sizeof(out)), CHIP_NO_ERROR);
        EXPECT_EQ(store.Get("lost", out, sizeof(out)), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        PlatformMgr().UnlockChipStack();
    });
}

TEST(MatterPlatform, TheStackLockBelongsToItsHolder) {
    with_stack([](Stack&) {
        // The question is about the calling thread, so the test thread gets true only between its
        // own lock and unlock.
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread());
        PlatformMgr().LockChipStack();
        EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread());
        PlatformMgr().UnlockChipStack();
    });
}

}  // namespace
}  // namespace chip
