/* The generic half of a platform manager: the application's handler list, event dispatch,
 * work scheduling and the stack's start-up and shut-down steps. The kernel-specific half
 * derives from it (GenericPlatformManagerImpl_Kelo<PlatformManagerImpl>) and supplies the
 * queue, the lock, the loop and the timer; its _InitChipStack does its own part and then calls
 * this one's. */
#pragma once

#include <inttypes.h>

#include "crypto/RandUtils.h"
#include "inet/UDPEndPointManager.h"
#include "lib/support/CHIPMem.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/ConfigurationManager.h"
#include "platform/ConnectivityManager.h"
#include "platform/PlatformManager.h"
#include "platform/SystemLayerAccess.h"
#include "system/SystemLayer.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

/* How often the node's operational hours are counted. */
constexpr System::Clock::Seconds32 kOperationalHoursPeriod{3600};

// ImplClass is the platform's final class, which derives from this one. Posting and locking go
// through Impl() to that class, while the steps here need nothing else from it.
template <class ImplClass>
class GenericPlatformManagerImpl : public PlatformManager {
protected:
    // One registration in a singly linked list. The list owns its nodes: _AddEventHandler
    // allocates them, and _RemoveEventHandler or _Shutdown frees them.
    struct AppEventHandler {
        AppEventHandler* Next;
        EventHandlerFunct Handler;
        intptr_t Arg;
    };

    AppEventHandler* mAppEventHandlerList = nullptr;
    bool mMsgLayerWasActive = false;

    // The cast is not checked at run time, so it holds only if the object really is an ImplClass.
    ImplClass* Impl() { return static_cast<ImplClass*>(this); }

    /* Entropy, system layer, configuration manager, UDP endpoints, connectivity manager, then
     * the operational-hours timer; the first failure is logged and returned. */
    CHIP_ERROR _InitChipStack() override {
        // Entropy comes first because the configuration manager's Init may need random bytes for a
        // new unique id.
        CHIP_ERROR err = Crypto::HasEntropySource() ? CHIP_NO_ERROR : CHIP_ERROR_INCORRECT_STATE;
        if(err.IsSuccess()) {
            uint8_t probe[4];
            // The four bytes are thrown away; drawing them shows that the generator delivers
            // before anything relies on it.
            err = Crypto::DRBG_get_bytes(probe, sizeof(probe));
        }
        if(!err.IsSuccess()) {
            ChipLogError(DeviceLayer, "Entropy initialization failed: %" PRIx32, err.AsInteger());
            return err;
        }
        // The system layer has to be up before the UDP manager, which keeps a pointer to it, and
        // before the timer below is started on it.
        err = SystemLayer().Init();
        if(!err.IsSuccess()) {
            ChipLogError(DeviceLayer, "SystemLayer initialization failed: %" PRIx32, err.AsInteger());
            return err;
        }
        err = ConfigurationMgr().Init();
        if(!err.IsSuccess()) {
            ChipLogError(DeviceLayer, "Configuration Manager initialization failed: %" PRIx32, err.AsInteger());
            return err;
        }
        // The UDP manager refuses a second Init with CHIP_ERROR_INCORRECT_STATE until its Shutdown
        // has run, which _Shutdown sees to.
        err = UDPEndPointManager()->Init(SystemLayer());
        if(!err.IsSuccess()) {
            ChipLogError(DeviceLayer, "UDP initialization failed: %" PRIx32, err.AsInteger());
            return err;
        }
        err = ConnectivityMgr().Init();
        if(!err.IsSuccess()) {
            ChipLogError(DeviceLayer, "Connectivity Manager initialization failed: %" PRIx32, err.AsInteger());
            return err;
        }
        // Only the timer step takes the stack lock here. The lock is released before the result is
        // returned, whether or not the timer started.
        Impl()->_LockChipStack();
        err = SystemLayer().StartTimer(kOperationalHoursPeriod, UpdateOperationalHours, nullptr);
        Impl()->_UnlockChipStack();
        return err;
    }

    CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) override {
        for(AppEventHandler* h = mAppEventHandlerList; h != nullptr; h = h->Next) {
            // Handler and argument together identify an entry, so one handler with two different
            // arguments is registered twice and called twice.
            if(h->Handler == handler && h->Arg == arg) return CHIP_NO_ERROR;
        }
        AppEventHandler* entry = Platform::New<AppEventHandler>();
        VerifyOrReturnError(entry != nullptr, CHIP_ERROR_NO_MEMORY);
        // New entries go to the front. A handler added while an event is being dispatched
        // therefore does not see that event, as the walk has already passed the head.
        entry->Next = mAppEventHandlerList;
        entry->Handler = handler;
        entry->Arg = arg;
        mAppEventHandlerList = entry;
        return CHIP_NO_ERROR;
    }

    void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) override {
        // Holding the address of the link rather than the previous node lets the first entry and
        // later ones be unlinked in the same way.
        AppEventHandler** link = &mAppEventHandlerList;
        while(*link != nullptr) {
            AppEventHandler* h = *link;
            if(h->Handler == handler && h->Arg == arg) {
                *link = h->Next;
                Platform::Delete(h);
            } else {
                // The link moves on only when the entry stays. After a removal it already points
                // at the successor, which must be checked too.
                link = &h->Next;
            }
        }
    }

    CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) override { return PostWork(workFunct, arg, false); }

    CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) override {
        return PostWork(workFunct, arg, true);
    }

    /* Work and lambdas run; a no-op does nothing; anything else goes to the device layer
     * (the connectivity manager) and, when public, to the application's handlers, newest
     * registration first. */
    void _DispatchEvent(const ChipDeviceEvent* event) override {
        switch(event->Type) {
        case DeviceEventType::kNoOp:
            break;
        case DeviceEventType::kCallWorkFunct:
            event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
            break;
        case DeviceEventType::kChipLambdaEvent:
            event->LambdaEvent();
            break;
        default:
            // The connectivity manager sees the event before the application does, and also sees
            // events that are not public.
            ConnectivityMgr().OnPlatformEvent(event);
            if(DeviceEventType::IsPublic(event->Type)) {
                AppEventHandler* h = mAppEventHandlerList;
                while(h != nullptr) {
                    /* A handler may remove itself. */
                    AppEventHandler* next = h->Next;
                    h->Handler(event, h->Arg);
                    h = next;
                }
            }
            break;
        }
    }

    // Stops the UDP manager before the system layer it points to. The handler list is emptied as
    // well, so an application must register its handlers again after a new start.
    void _Shutdown() override {
        ChipLogProgress(DeviceLayer, "Inet Layer shutdown");
        UDPEndPointManager()->Shutdown();
        ChipLogProgress(DeviceLayer, "System Layer shutdown");
        SystemLayer().Shutdown();
        while(mAppEventHandlerList != nullptr) {
            AppEventHandler* h = mAppEventHandlerList;
            // The head moves on before the delete, because Next cannot be read once the node is
            // freed.
            mAppEventHandlerList = h->Next;
            Platform::Delete(h);
        }
    }

private:
    // Wraps a function and its argument in a kCallWorkFunct event, which _DispatchEvent later
    // unwraps and calls. A failed post is logged here and also returned, so the work will not run
    // and the caller has to deal with that.
    CHIP_ERROR PostWork(AsyncWorkFunct workFunct, intptr_t arg, bool background) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kCallWorkFunct;
        event.CallWorkFunct.WorkFunct = workFunct;
        event.CallWorkFunct.Arg = arg;
        CHIP_ERROR err = background ? Impl()->_PostBackgroundEvent(&event) : Impl()->_PostEvent(&event);
        if(!err.IsSuccess()) {
            // Both texts take the same single argument, so the format can be chosen at run time.
            ChipLogError(DeviceLayer, background ? "Failed to schedule background work: %" PRIx32
                                                 : "Failed to schedule work: %" PRIx32,
                         err.AsInteger());
        }
        return err;
    }

    // Adds one hour each time the timer fires: a stored 41 becomes 42. Only full periods count, so
    // a device restarted after 59 minutes adds nothing for that run.
    static void UpdateOperationalHours(System::Layer* layer, void*) {
        uint32_t hours = 0;
        if(ConfigurationMgr().GetTotalOperationalHours(hours).IsSuccess()) {
            ConfigurationMgr().StoreTotalOperationalHours(hours + 1);
        } else {
            ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
        }
        // Started again on both paths, so one failed read does not end the counting.
        layer->StartTimer(kOperationalHoursPeriod, UpdateOperationalHours, nullptr);
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
