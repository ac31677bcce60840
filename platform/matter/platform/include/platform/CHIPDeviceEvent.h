/* The device event: what the platform manager's queue carries (40 bytes, a fixed layout, so
 * the queue is a plain array of them). Internal events (below 0x8000) stay in the device
 * layer; public ones (0x8000 and above) also reach the application's handlers. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "lib/core/DataModelTypes.h"

namespace chip {
namespace DeviceLayer {

/* Work handed to the Matter thread; `arg` is the value given with it. */
using AsyncWorkFunct = void (*)(intptr_t arg);

namespace DeviceEventType {

constexpr uint16_t kRange_Internal = 0x0000;
constexpr uint16_t kRange_Public = 0x8000;

constexpr bool IsPublic(uint16_t type) { return type >= kRange_Public; }
constexpr bool IsInternal(uint16_t type) { return type < kRange_Public; }

/* Internal events. */
enum InternalEventTypes : uint16_t {
    kNoOp = kRange_Internal + 1,            /* wakes the loop, nothing else */
    kCallWorkFunct = kRange_Internal + 2,   /* CallWorkFunct */
    kChipLambdaEvent = kRange_Internal + 3, /* LambdaEvent */
    kChipSystemLayerEvent = kRange_Internal + 4,
};

/* Public events. */
enum PublicEventTypes : uint16_t {
    kWiFiConnectivityChange = kRange_Public,  /* WiFiConnectivityChange */
    kInternetConnectivityChange,              /* InternetConnectivityChange */
    kInterfaceIpAddressChanged,               /* InterfaceIpAddressChanged */
    kDnssdRestartNeeded,                      /* no payload */
    kDnssdInitialized,
    kSecureSessionEstablished,                /* SecureSessionEstablished */
    kFailSafeTimerExpired,                    /* FailSafeTimerExpired */
    kCommissioningComplete,                   /* CommissioningComplete */
    kCommissioningWindowOpened,
    kCommissioningWindowClosed,
    kFabricRemoved,                           /* FabricRemoved */
    kServerReady,
    kTimeSyncChange,
    kOperationalNetworkEnabled,
    kBindingsChangedViaCluster,
};

}  // namespace DeviceEventType

enum ConnectivityChange : int8_t {
    kConnectivity_NoChange = 0,
    kConnectivity_Established = 1,
    kConnectivity_Lost = -1,
};

enum class InterfaceIpChangeType : uint8_t {
    kIpV4_Assigned = 0,
    kIpV4_Lost,
    kIpV6_Assigned,
    kIpV6_Lost,
};

/* Kinds of secure session (SecureSessionEstablished.SessionType). */
enum class SecureSessionType : uint8_t {
    kPASE = 1,
    kCASE = 2,
};

/* A lambda carried by value in an event: at most kMaxSize bytes of captures, trivially
 * copyable (capture pointers and plain values, never objects that own memory). */
class LambdaBridge {
public:
    static constexpr size_t kMaxSize = 24;

    template <typename Lambda>
    void Initialize(const Lambda& lambda) {
        static_assert(sizeof(Lambda) <= kMaxSize, "lambda captures too much for an event");
        static_assert(std::is_trivially_copyable_v<Lambda>, "lambda must be trivially copyable");
        static_assert(alignof(Lambda) <= alignof(void*), "lambda alignment too large");
        mLambdaProxy = [](const void* body) { (*static_cast<const Lambda*>(body))(); };
        memcpy(mLambdaBody, &lambda, sizeof(Lambda));
    }
    void operator()() const { mLambdaProxy(mLambdaBody); }

private:
    void (*mLambdaProxy)(const void* body);
    alignas(void*) uint8_t mLambdaBody[kMaxSize];
};

struct ChipDeviceEvent {
    uint16_t Type;

    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        LambdaBridge LambdaEvent;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            InterfaceIpChangeType Type;
        } InterfaceIpAddressChanged;
        struct {
            NodeId PeerNodeId;
            FabricIndex PeerFabricIndex;
            bool IsCommissioner;
            SecureSessionType SessionType;
        } SecureSessionEstablished;
        struct {
            FabricIndex fabricIndex;
            bool addNocCommandHasBeenInvoked;
            bool updateNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            NodeId nodeId;
            FabricIndex fabricIndex;
        } CommissioningComplete;
        struct {
            FabricIndex fabricIndex;
        } FabricRemoved;
        /* Fixes the union's size and alignment to the target's (32 bytes, 8-aligned). */
        alignas(8) uint8_t _storage[32];
    };
};

static_assert(sizeof(ChipDeviceEvent) == 40, "a device event is 40 bytes, as on the target");

}  // namespace DeviceLayer
}  // namespace chip
