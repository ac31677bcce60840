/* A platform layer for the stand-in's own tests: the platform manager over the generic half
 * with a plain queue and lock (no Matter thread: the test drives the loop with RunPending),
 * a system layer and clock on a time the test advances (AdvanceTime), the configuration
 * manager over the generic half on an in-memory typed store, a key-value store in memory
 * that survives Restart, and a connectivity manager that records what it sees.
 *
 * It defines PlatformMgr(), SystemLayer(), ConfigurationMgr(), ConnectivityMgr() and
 * KeyValueStoreMgr(), so a test links it instead of the image's platform layer. */
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/CommissionableDataProvider.h"
#include "platform/ConfigurationManager.h"
#include "platform/ConnectivityManager.h"
#include "platform/DeviceInstanceInfoProvider.h"
#include "platform/KeyValueStoreManager.h"
#include "platform/PlatformManager.h"
#include "platform/internal/GenericConfigurationManagerImpl.h"
#include "platform/internal/GenericPlatformManagerImpl.h"
#include "system/SystemLayer.h"

namespace chip {
namespace Testing {

class TestPlatformManager final : public DeviceLayer::Internal::GenericPlatformManagerImpl<TestPlatformManager> {
public:
    /* Dispatches queued events (and those they post) until the queue is empty. */
    void RunPending();
    size_t QueuedEvents() const { return mQueue.size(); }
    /* Events dispatched so far, by type. */
    std::vector<uint16_t> mDispatched;
    /* Posting fails once the queue holds this many. */
    size_t mQueueCapacity = 64;

    /* The generic half, reachable for tests. */
    using GenericPlatformManagerImpl<TestPlatformManager>::_InitChipStack;

    CHIP_ERROR _InitChipStack() override;
    void _RunEventLoop() override { RunPending(); }
    CHIP_ERROR _StopEventLoopTask() override { return CHIP_NO_ERROR; }
    void _LockChipStack() override;
    bool _TryLockChipStack() override;
    void _UnlockChipStack() override;
    bool _IsChipStackLockedByCurrentThread() const override { return mLocked; }
    CHIP_ERROR _PostEvent(const DeviceLayer::ChipDeviceEvent* event) override;
    CHIP_ERROR _PostBackgroundEvent(const DeviceLayer::ChipDeviceEvent* event) override { return _PostEvent(event); }
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout) override { return CHIP_NO_ERROR; }
    void _Shutdown() override;

private:
    std::deque<DeviceLayer::ChipDeviceEvent> mQueue;
    bool mLocked = false;
};

class TestSystemLayer final : public System::Layer {
public:
    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override { return mInitialized; }
    CHIP_ERROR StartTimer(System::Clock::Timeout delay, System::TimerCompleteCallback complete, void* state) override;
    CHIP_ERROR ExtendTimerTo(System::Clock::Timeout delay, System::TimerCompleteCallback complete, void* state) override;
    bool IsTimerActive(System::TimerCompleteCallback complete, void* state) override;
    System::Clock::Timeout GetRemainingTime(System::TimerCompleteCallback complete, void* state) override;
    void CancelTimer(System::TimerCompleteCallback complete, void* state) override;
    CHIP_ERROR ScheduleWork(System::TimerCompleteCallback complete, void* state) override;

    /* Moves time on by `ms`, firing due timers in order (each with the stack lock taken) and
     * running the events they post. */
    void AdvanceTime(uint64_t ms);
    uint64_t Now() const { return mNowMs; }
    size_t ActiveTimers() const { return mTimers.size(); }

private:
    struct Timer {
        uint64_t due;
        System::TimerCompleteCallback callback;
        void* state;
    };
    std::vector<Timer> mTimers;
    uint64_t mNowMs = 0;
    bool mInitialized = false;
};

/* The typed store the generic configuration manager is built on, in memory. */
class TestConfig {
public:
    using Key = uint32_t;
    static constexpr Key kConfigKey_SerialNum = 1;
    static constexpr Key kConfigKey_ManufacturingDate = 2;
    static constexpr Key kConfigKey_HardwareVersion = 3;
    static constexpr Key kConfigKey_FailSafeArmed = 4;
    static constexpr Key kConfigKey_RegulatoryLocation = 5;
    static constexpr Key kConfigKey_CountryCode = 6;
    static constexpr Key kConfigKey_UniqueId = 7;

    template <typename T>
    static CHIP_ERROR ReadConfigValue(Key key, T& value);
    template <typename T>
    static CHIP_ERROR WriteConfigValue(Key key, T value);
    static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen);
    static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen);

    static std::map<Key, std::vector<uint8_t>>& Values();
};

class TestConfigurationManager final : public DeviceLayer::Internal::GenericConfigurationManagerImpl<TestConfig> {
public:
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override;
    void InitiateFactoryReset() override { mFactoryResets++; }
    int mFactoryResets = 0;
    uint32_t mOperationalHours = 0;
};

class TestKvs final : public DeviceLayer::PersistedStorage::KeyValueStoreManager {
public:
    std::map<std::string, std::vector<uint8_t>> mValues;
    /* Puts fail while set. */
    bool mFailWrites = false;

protected:
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset_bytes) override;
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) override;
    CHIP_ERROR _Delete(const char* key) override;
};

class TestConnectivityManager final : public DeviceLayer::ConnectivityManager {
public:
    std::vector<uint16_t> mEvents;

protected:
    CHIP_ERROR _Init() override { return CHIP_NO_ERROR; }
    void _Shutdown() override {}
    void _OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event) override { mEvents.push_back(event->Type); }
    bool _IsWiFiStationConnected() override { return true; }
};

/* Test credentials and identity (the published example device: passcode 20202021,
 * discriminator 3840, vendor 0xFFF1, product 0x8000); StartPlatform installs them. */
class TestCommissionableData final : public DeviceLayer::CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override;
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& c) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan&, size_t&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSetupPasscode(uint32_t& p) override;
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

class TestInstanceInfo final : public DeviceLayer::DeviceInstanceInfoProvider {
public:
    CHIP_ERROR GetVendorName(char* buf, size_t size) override;
    CHIP_ERROR GetVendorId(uint16_t& id) override;
    CHIP_ERROR GetProductName(char* buf, size_t size) override;
    CHIP_ERROR GetProductId(uint16_t& id) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t size) override;
    CHIP_ERROR GetProductURL(char* buf, size_t size) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t size) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t size) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& y, uint8_t& m, uint8_t& d) override;
    CHIP_ERROR GetHardwareVersion(uint16_t& v) override;
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t size) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& span) override;
    CHIP_ERROR GetProductFinish(app::Clusters::BasicInformation::ProductFinishEnum*) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetProductPrimaryColor(app::Clusters::BasicInformation::ColorEnum*) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

/* The instances behind the accessors. */
TestPlatformManager& PlatformManagerForTest();
TestSystemLayer& Timers();
TestConfigurationManager& Configuration();
TestKvs& Kvs();
TestConnectivityManager& Connectivity();

/* Brings the platform up as InitChipStack does (with a counting random source) and installs
 * the test providers. */
void StartPlatform();
/* Drops everything but the key-value store (a restart keeps the flash). */
void StopPlatform();

}  // namespace Testing
}  // namespace chip
