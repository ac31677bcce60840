/*
 * Runs the stack's timers and deferred work from a fixed pool of nodes and a single platform
 * timer. StartTimer links a node into mTimerList, sorted by due time, and arms the platform timer
 * when the node comes first; HandlePlatformTimer runs what is due and arms it for the next node.
 * ScheduleWork takes nodes from the same pool but posts them to the platform manager's queue and
 * leaves the list alone. Init must come first, and starting, cancelling and scheduling require the
 * stack lock.
 */
#include "SystemLayerImplKelo.h"

#include "lib/support/CodeUtils.h"
#include "platform/PlatformManager.h"
#include "platform/SystemLayerAccess.h"

namespace chip {
namespace System {

using Clock::Timeout;
using Clock::Timestamp;

CHIP_ERROR LayerImplKelo::Init() {
    // A second Init is refused until Shutdown has run, so live timers can't be wiped by it.
    VerifyOrReturnError(mLayerState == LayerState::kUninitialized, CHIP_ERROR_INCORRECT_STATE);
    mLayerState = LayerState::kInitializing;
    for(TimerNode& node : mTimerPool) node = TimerNode{};
    mTimerList = nullptr;
    mHandlingTimerComplete = false;
    mLayerState = LayerState::kInitialized;
    return CHIP_NO_ERROR;
}

void LayerImplKelo::Shutdown() {
    for(TimerNode& node : mTimerPool) node = TimerNode{};
    mTimerList = nullptr;
    mLayerState = LayerState::kUninitialized;
}

// Gives the first free node, or null when timers and scheduled work together have used up the
// pool.
LayerImplKelo::TimerNode* LayerImplKelo::Take(Timestamp due, TimerCompleteCallback complete, void* appState) {
    for(TimerNode& node : mTimerPool) {
        if(node.inUse) continue;
        node = TimerNode{due, complete, appState, nullptr, true};
        return &node;
    }
    return nullptr;
}

void LayerImplKelo::Release(TimerNode* node) {
    *node = TimerNode{};
}

// Walking the links rather than the nodes makes an insert at the head no special case. The <=
// places a new node behind those due at the same time, so equal timers run in the order they were
// started.
void LayerImplKelo::Insert(TimerNode* node) {
    TimerNode** link = &mTimerList;
    while(*link != nullptr && (*link)->due <= node->due) link = &(*link)->next;
    node->next = *link;
    *link = node;
}

LayerImplKelo::TimerNode* LayerImplKelo::Find(TimerCompleteCallback complete, void* appState) const {
    for(TimerNode* node = mTimerList; node != nullptr; node = node->next) {
        if(node->complete == complete && node->appState == appState) return node;
    }
    return nullptr;
}

// Only unlinks the node; it stays in use until the caller releases it.
LayerImplKelo::TimerNode* LayerImplKelo::Remove(TimerCompleteCallback complete, void* appState) {
    for(TimerNode** link = &mTimerList; *link != nullptr; link = &(*link)->next) {
        TimerNode* node = *link;
        if(node->complete == complete && node->appState == appState) {
            *link = node->next;
            return node;
        }
    }
    return nullptr;
}

CHIP_ERROR LayerImplKelo::StartTimer(Timeout delay, TimerCompleteCallback complete, void* appState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
    // Callback and appState together identify a timer, so starting the same pair again replaces
    // the earlier one.
    CancelTimer(complete, appState);
    Timestamp due = SystemClock().GetMonotonicTimestamp() + delay;
    TimerNode* node = Take(due, complete, appState);
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    Insert(node);
    // Behind another node, the platform timer is left to the earlier one. Inside a timer callback
    // it is not armed either, as HandlePlatformTimer does that once its loop ends.
    if(mTimerList == node && !mHandlingTimerComplete) return StartPlatformTimer(delay);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplKelo::ExtendTimerTo(Timeout delay, TimerCompleteCallback complete, void* appState) {
    VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
    assertChipStackLockedByCurrentThread();
    // With 300 ms left, a delay of 500 ms restarts the timer and one of 200 ms changes nothing. A
    // timer that isn't running has 0 left, so it is started.
    if(GetRemainingTime(complete, appState) < delay) return StartTimer(delay, complete, appState);
    return CHIP_NO_ERROR;
}

// False also for a timer that is due but whose callback hasn't run yet.
bool LayerImplKelo::IsTimerActive(TimerCompleteCallback complete, void* appState) {
    return GetRemainingTime(complete, appState) > Clock::kZero;
}

Timeout LayerImplKelo::GetRemainingTime(TimerCompleteCallback complete, void* appState) {
    TimerNode* node = Find(complete, appState);
    if(node == nullptr) return Clock::kZero;
    Timestamp now = SystemClock().GetMonotonicTimestamp();
    if(node->due <= now) return Clock::kZero;
    return std::chrono::duration_cast<Timeout>(node->due - now);
}

// Work from ScheduleWork isn't in the list and can't be cancelled here. The platform timer keeps
// running; if it fires with nothing due, HandlePlatformTimer arms it for the next node.
void LayerImplKelo::CancelTimer(TimerCompleteCallback complete, void* appState) {
    assertChipStackLockedByCurrentThread();
    if(mLayerState != LayerState::kInitialized) return;
    if(TimerNode* node = Remove(complete, appState)) Release(node);
}

CHIP_ERROR LayerImplKelo::ScheduleWork(TimerCompleteCallback complete, void* appState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
    TimerNode* node = Take(SystemClock().GetMonotonicTimestamp(), complete, appState);
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    LayerImplKelo* layer = this;
    // The node carries callback and state, so the lambda holds just two pointers. It is released
    // before the callback runs, which lets the callback schedule again even when the pool was
    // full.
    CHIP_ERROR err = DeviceLayer::PlatformMgr().ScheduleLambda([layer, node] {
        TimerCompleteCallback callback = node->complete;
        void* state = node->appState;
        layer->Release(node);
        callback(layer, state);
    });
    // The lambda will not run, so the node has to go back to the pool here.
    if(!err.IsSuccess()) Release(node);
    return err;
}

CHIP_ERROR LayerImplKelo::HandlePlatformTimer() {
    VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
    Timestamp limit = SystemClock().GetMonotonicTimestamp() + Clock::Milliseconds64(1);
    // The limit is fixed before the loop: at 1000 ms, timers due before 1001 run. The count stops
    // a callback that keeps restarting itself with no delay from holding the loop for ever.
    for(uint32_t run = 0; run < kTimerPoolSize && mTimerList != nullptr && mTimerList->due < limit; run++) {
        TimerNode* node = mTimerList;
        // Unlinked and released before the call, so the callback can start or cancel timers, its
        // own included, on a consistent list.
        mTimerList = node->next;
        TimerCompleteCallback callback = node->complete;
        void* state = node->appState;
        Release(node);
        mHandlingTimerComplete = true;
        callback(this, state);
        mHandlingTimerComplete = false;
    }
    if(mTimerList != nullptr) {
        Timestamp now = SystemClock().GetMonotonicTimestamp();
        // A node already overdue gets delay 0, as the subtraction would be negative.
        Timeout delay = mTimerList->due > now ? std::chrono::duration_cast<Timeout>(mTimerList->due - now) : Clock::kZero;
        return StartPlatformTimer(delay);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplKelo::StartPlatformTimer(Timeout delay) {
    VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
    return DeviceLayer::PlatformMgr().StartChipTimer(delay);
}

}  // namespace System

namespace DeviceLayer {

System::LayerImplKelo& SystemLayerImpl() {
    static System::LayerImplKelo layer;
    return layer;
}

System::Layer& SystemLayer() {
    return SystemLayerImpl();
}

}  // namespace DeviceLayer
}  // namespace chip
