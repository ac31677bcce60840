/*
 * Provides an in-memory platform under the Matter device layer, so a test can run the stack on one
 * thread with its own clock. The DeviceLayer accessors at the end return the same single objects
 * that the test reaches through PlatformManagerForTest, Timers, Kvs and the rest. Posted events
 * and scheduled work wait in a queue until RunPending delivers them, and timers fire inside
 * AdvanceTime, which also runs the queue. StartPlatform must come before the stack is used and
 * StopPlatform after it. Settings and stored values are kept in maps.
 */
#include "app/testing/TestPlatform.h"

#include <string.h>

#include <algorithm>

#include "crypto/RandUtils.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/DeviceInstanceInfoProvider.h"
#include "lib/support/CodeUtils.h"

namespace chip {
namespace Testing {

// Created at the first call, as are the four objects below, so it does not matter which static
// initialiser asks first.
TestPlatformManager& PlatformManagerForTest() {
    static TestPlatformManager instance;
    return instance;
}
TestSystemLayer& Timers() {
    static TestSystemLayer instance;
    return instance;
}
TestConfigurationManager& Configuration() {
    static TestConfigurationManager instance;
    return instance;
}
TestKvs& Kvs() {
    static TestKvs instance;
    return instance;
}
TestConnectivityManager& Connectivity() {
    static TestConnectivityManager instance;
    return instance;
}

namespace {

/* Counting bytes: repeatable, and never mistaken for a real key. */
int counting_source(void*, uint8_t* output, size_t len, size_t* olen) {
    // Wraps from 255 to 0 and is not reset by StopPlatform, so the bytes a test gets depend on how
    // many were drawn earlier in the process.
    static uint8_t next = 1;
    for(size_t i = 0; i < len; i++) output[i] = next++;
    *olen = len;
    return 0;
}

}  // namespace

/* ---- test providers ---- */

namespace {
TestCommissionableData commissionable_data;
TestInstanceInfo instance_info;

CHIP_ERROR copy_text(char* buf, size_t size, const char* text) {
    // Room for the terminator is required: "Test Vendor" has 11 characters and needs a buffer of
    // 12. When it does not fit, buf is left untouched.
    if(strlen(text) >= size) return CHIP_ERROR_BUFFER_TOO_SMALL;
    strcpy(buf, text);
    return CHIP_NO_ERROR;
}
}  // namespace

CHIP_ERROR TestCommissionableData::GetSetupDiscriminator(uint16_t& d) {
    d = 3840;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestCommissionableData::GetSpake2pIterationCount(uint32_t& c) {
    // The lowest count Matter allows, which keeps the key derivation short.
    c = 1000;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestCommissionableData::GetSetupPasscode(uint32_t& p) {
    p = 20202021;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TestInstanceInfo::GetVendorName(char* buf, size_t size) { return copy_text(buf, size, "Test Vendor"); }
CHIP_ERROR TestInstanceInfo::GetVendorId(uint16_t& id) {
    id = 0xFFF1;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestInstanceInfo::GetProductName(char* buf, size_t size) { return copy_text(buf, size, "Test Light"); }
CHIP_ERROR TestInstanceInfo::GetProductId(uint16_t& id) {
    id = 0x8000;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestInstanceInfo::GetPartNumber(char* buf, size_t size) { return copy_text(buf, size, "P1"); }
CHIP_ERROR TestInstanceInfo::GetProductURL(char* buf, size_t size) { return copy_text(buf, size, "https://example.com"); }
CHIP_ERROR TestInstanceInfo::GetProductLabel(char* buf, size_t size) { return copy_text(buf, size, "Light"); }
CHIP_ERROR TestInstanceInfo::GetSerialNumber(char* buf, size_t size) { return copy_text(buf, size, "SN1"); }
CHIP_ERROR TestInstanceInfo::GetManufacturingDate(uint16_t& y, uint8_t& m, uint8_t& d) {
    y = 2026;
    m = 12;
    d = 25;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestInstanceInfo::GetHardwareVersion(uint16_t& v) {
    v = 2;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestInstanceInfo::GetHardwareVersionString(char* buf, size_t size) { return copy_text(buf, size, "rev B"); }
CHIP_ERROR TestInstanceInfo::GetRotatingDeviceIdUniqueId(MutableByteSpan& span) {
    // An empty span with a success code: the device has no such id.
    span.reduce_size(0);
    return CHIP_NO_ERROR;
}

// The entropy source and both providers go in before InitChipStack, so whatever the stack starts
// finds them ready. A failed init aborts, since no test could go on.
void StartPlatform() {
    Crypto::add_entropy_source(counting_source, nullptr, 16);
    DeviceLayer::SetCommissionableDataProvider(&commissionable_data);
    DeviceLayer::SetDeviceInstanceInfoProvider(&instance_info);
    VerifyOrDie(DeviceLayer::PlatformMgr().InitChipStack().IsSuccess());
}

// Shutdown runs first, so events it causes are cleared from the logs too. The key-value store,
// mFailWrites, the operational hours and the simulated clock are not reset here, which lets a test
// restart the stack over its stored data but also carries them into the next test.
void StopPlatform() {
    DeviceLayer::PlatformMgr().Shutdown();
    PlatformManagerForTest().mDispatched.clear();
    Connectivity().mEvents.clear();
    TestConfig::Values().clear();
    Configuration().mFactoryResets = 0;
    Crypto::Internal::ClearEntropySource();
}

/* ---- platform manager ---- */

CHIP_ERROR TestPlatformManager::_InitChipStack() {
    // Leftovers are dropped before the base class starts, so events posted during its init stay
    // queued.
    mQueue.clear();
    mLocked = false;
    return GenericPlatformManagerImpl<TestPlatformManager>::_InitChipStack();
}

void TestPlatformManager::_LockChipStack() {
    // The lock is a plain flag for one thread. Waiting for it could never end, so taking it twice
    // aborts at once.
    VerifyOrDie(!mLocked);
    mLocked = true;
}

bool TestPlatformManager::_TryLockChipStack() {
    if(mLocked) return false;
    mLocked = true;
    return true;
}

void TestPlatformManager::_UnlockChipStack() {
    VerifyOrDie(mLocked);
    mLocked = false;
}

CHIP_ERROR TestPlatformManager::_PostEvent(const DeviceLayer::ChipDeviceEvent* event) {
    // A full queue is refused with a platform error and the event is dropped. A test can lower
    // mQueueCapacity to reach this path.
    if(mQueue.size() >= mQueueCapacity) return CHIP_ERROR_PLATFORM(0xFFFFFFFD);
    // Stored by value, so callers may post an event from their own stack.
    mQueue.push_back(*event);
    return CHIP_NO_ERROR;
}

// Delivers events with the lock held, as handlers expect. It may be called with or without the
// lock and leaves it as it found it.
void TestPlatformManager::RunPending() {
    bool was_locked = mLocked;
    if(!was_locked) mLocked = true;
    while(!mQueue.empty()) {
        // Copied and removed before dispatch, because a handler may post more. Those are delivered
        // in this same call, so a handler that always posts again would keep the loop from ending.
        DeviceLayer::ChipDeviceEvent event = mQueue.front();
        mQueue.pop_front();
        mDispatched.push_back(event.Type);
        _DispatchEvent(&event);
    }
    if(!was_locked) mLocked = false;
}

void TestPlatformManager::_Shutdown() {
    GenericPlatformManagerImpl<TestPlatformManager>::_Shutdown();
    // Cleared after the base class, so events posted while shutting down are never delivered.
    mQueue.clear();
    mLocked = false;
}

/* ---- system layer ---- */

CHIP_ERROR TestSystemLayer::Init() {
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

void TestSystemLayer::Shutdown() {
    // Pending timers vanish without their callbacks being run.
    mTimers.clear();
    mInitialized = false;
}

CHIP_ERROR TestSystemLayer::StartTimer(System::Clock::Timeout delay, System::TimerCompleteCallback complete,
                                       void* state) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    // One timer per callback and state pair: starting it again replaces the old one. Doing this
    // before the limit check lets a pair be restarted when 32 timers are already waiting.
    CancelTimer(complete, state);
    VerifyOrReturnError(mTimers.size() < 32, CHIP_ERROR_NO_MEMORY);
    Timer timer{mNowMs + delay.count(), complete, state};
    // Keeps the list sorted by due time, with equal times in starting order. At time 100 a delay
    // of 50 gives 150; among 120, 150 and 200 it goes after the existing 150.
    auto at = std::upper_bound(mTimers.begin(), mTimers.end(), timer,
                               [](const Timer& a, const Timer& b) { return a.due < b.due; });
    mTimers.insert(at, timer);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TestSystemLayer::ExtendTimerTo(System::Clock::Timeout delay, System::TimerCompleteCallback complete,
                                          void* state) {
    VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
    // Lengthens but never shortens. With 30 ms left, asking for 50 restarts the timer at 50, while
    // asking for 20 changes nothing. A pair with no timer counts as 0 left, so it is started.
    if(GetRemainingTime(complete, state) < delay) return StartTimer(delay, complete, state);
    return CHIP_NO_ERROR;
}

bool TestSystemLayer::IsTimerActive(System::TimerCompleteCallback complete, void* state) {
    return GetRemainingTime(complete, state).count() > 0;
}

System::Clock::Timeout TestSystemLayer::GetRemainingTime(System::TimerCompleteCallback complete, void* state) {
    for(const Timer& t : mTimers) {
        if(t.callback == complete && t.state == state) {
            // The comparison keeps the unsigned subtraction from wrapping when the timer is
            // already due.
            return System::Clock::Timeout(static_cast<uint32_t>(t.due > mNowMs ? t.due - mNowMs : 0));
        }
    }
    return System::Clock::kZero;
}

void TestSystemLayer::CancelTimer(System::TimerCompleteCallback complete, void* state) {
    mTimers.erase(std::remove_if(mTimers.begin(), mTimers.end(),
                                 [&](const Timer& t) { return t.callback == complete && t.state == state; }),
                  mTimers.end());
}

CHIP_ERROR TestSystemLayer::ScheduleWork(System::TimerCompleteCallback complete, void* state) {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    TestSystemLayer* self = this;
    // Goes through the event queue and not the timer list, so the work runs at the next RunPending
    // without the clock moving.
    return DeviceLayer::PlatformMgr().ScheduleLambda([self, complete, state] { complete(self, state); });
}

// Call it without the lock: the loop takes it around each callback and would abort if it were
// held. Events already queued run first, at the old time, and may start timers that fall within
// this step.
void TestSystemLayer::AdvanceTime(uint64_t ms) {
    uint64_t end = mNowMs + ms;
    PlatformManagerForTest().RunPending();
    while(!mTimers.empty() && mTimers.front().due <= end) {
        // Copied and erased before the call, so the callback may restart or cancel its own timer.
        Timer timer = mTimers.front();
        mTimers.erase(mTimers.begin());
        // The clock stops at each due time, so new delays count from there. Advancing 100 from 0
        // with a timer at 40 that restarts itself for 30 fires it at 40, 70 and 100. One that
        // restarts with delay 0 would never let the loop end.
        mNowMs = timer.due;
        DeviceLayer::PlatformMgr().LockChipStack();
        timer.callback(this, timer.state);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        PlatformManagerForTest().RunPending();
    }
    mNowMs = end;
}

/* ---- typed store and configuration manager ---- */

std::map<TestConfig::Key, std::vector<uint8_t>>& TestConfig::Values() {
    static std::map<Key, std::vector<uint8_t>> values;
    return values;
}

template <typename T>
CHIP_ERROR TestConfig::ReadConfigValue(Key key, T& value) {
    auto it = Values().find(key);
    VerifyOrReturnError(it != Values().end(), CHIP_ERROR_CONFIG_NOT_FOUND);
    // The stored length must match the type: a value written as uint16_t has 2 bytes and cannot be
    // read as uint32_t. On an error value keeps what it had.
    VerifyOrReturnError(it->second.size() == sizeof(T), CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(&value, it->second.data(), sizeof(T));
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR TestConfig::WriteConfigValue(Key key, T value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    Values()[key].assign(bytes, bytes + sizeof(T));
    return CHIP_NO_ERROR;
}

// The templates are defined here and not in the header, so each type in use elsewhere needs a
// line; otherwise its callers fail to link.
template CHIP_ERROR TestConfig::ReadConfigValue<bool>(Key, bool&);
template CHIP_ERROR TestConfig::ReadConfigValue<uint32_t>(Key, uint32_t&);
template CHIP_ERROR TestConfig::WriteConfigValue<bool>(Key, bool);
template CHIP_ERROR TestConfig::WriteConfigValue<uint16_t>(Key, uint16_t);
template CHIP_ERROR TestConfig::WriteConfigValue<uint32_t>(Key, uint32_t);

CHIP_ERROR TestConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    auto it = Values().find(key);
    VerifyOrReturnError(it != Values().end(), CHIP_ERROR_CONFIG_NOT_FOUND);
    // Strictly less, to leave room for the terminator added below, which outLen does not count.
    VerifyOrReturnError(it->second.size() < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(buf, it->second.data(), it->second.size());
    buf[it->second.size()] = 0;
    outLen = it->second.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR TestConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    Values()[key].assign(str, str + strLen);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TestConfigurationManager::GetTotalOperationalHours(uint32_t& hours) {
    // Kept in a member and not in TestConfig, so clearing the config values does not reset it.
    hours = mOperationalHours;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TestConfigurationManager::StoreTotalOperationalHours(uint32_t hours) {
    mOperationalHours = hours;
    return CHIP_NO_ERROR;
}

/* ---- key-value store ---- */

CHIP_ERROR TestKvs::_Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                         size_t offset_bytes) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    auto it = mValues.find(key);
    VerifyOrReturnError(it != mValues.end(), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    size_t stored = it->second.size();
    // An offset at or past the end gives 0 bytes and success. With 10 stored, offset 4 and room
    // for 4, there are 6 available: 4 are copied, read_bytes_size is 4 and the result is
    // CHIP_ERROR_BUFFER_TOO_SMALL.
    size_t available = offset_bytes < stored ? stored - offset_bytes : 0;
    size_t count = std::min(available, value_size);
    if(count > 0) memcpy(value, it->second.data() + offset_bytes, count);
    if(read_bytes_size != nullptr) *read_bytes_size = count;
    return available > value_size ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR TestKvs::_Put(const char* key, const void* value, size_t value_size) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Lets a test make storage fail. The check comes before the assignment, so the old value
    // survives; _Delete ignores the flag.
    VerifyOrReturnError(!mFailWrites, CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    mValues[key].assign(bytes, bytes + value_size);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TestKvs::_Delete(const char* key) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(mValues.erase(key) == 1, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    return CHIP_NO_ERROR;
}

}  // namespace Testing

namespace DeviceLayer {
// These accessors are where the stack's calls reach the test objects.
PlatformManager& PlatformMgr() {
    return Testing::PlatformManagerForTest();
}
System::Layer& SystemLayer() {
    return Testing::Timers();
}
ConfigurationManager& ConfigurationMgr() {
    return Testing::Configuration();
}
ConnectivityManager& ConnectivityMgr() {
    return Testing::Connectivity();
}
namespace PersistedStorage {
KeyValueStoreManager& KeyValueStoreMgr() {
    return Testing::Kvs();
}
}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
