/*
 * Private states, thread flags and timing of the start-up hook. The two flags are separate bits
 * and the Any mask is their sum, 1 + 2 = 3. The structure keeps the open records and subscriptions
 * that the hook must give back.
 */
#pragma once

#include "input/input.h"
#include "intercom/intercom.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/state.h"
#include "startup_dfu_hook.h"
#include "status_lights/status_lights.h"

KELO_EXTERN_C_BEGIN

#define STARTUP_DFU_HOOK_WARN_MS 3000u

/* Thread flags of the hook thread. */
#define StartupDfuHookFlagButtonRelease 1u
#define StartupDfuHookFlagIntercomSync 2u
#define StartupDfuHookFlagAny 3u

typedef enum {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
} StartupDfuHookState;

typedef struct {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    KeloPubSub* input_events;
    KeloPubSubSubscription* input_events_subscription;
    KeloStateSub* intercom_state_subscription;
} StartupDfuHook;

KELO_EXTERN_C_END
