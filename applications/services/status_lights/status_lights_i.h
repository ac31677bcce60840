#pragma once

#include "intercom/intercom.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/state.h"
#include "status_lights.h"
#include "status_lights_preset.h"
#include "testing/status_lights_testing.h"

KELO_EXTERN_C_BEGIN

#define STATUS_LIGHTS_COMMAND_QUEUE_SIZE 8u
#define STATUS_LIGHTS_BRIGHTNESS_MAX 100u

/* Custom events of the service's loop. */
typedef enum {
    StatusLightsEventSyncDone = 1,
    StatusLightsEventIntercomError = 2,
} StatusLightsEvent;

struct StatusLights {
    KeloEventLoop* event_loop;
    KeloMessageQueue* command_queue; /* StatusLightsCommand, from any thread */
    KeloEventLoopTimer* timer;       /* runs the pattern every period of the preset */
    Intercom* intercom;
    KeloStateSub* intercom_status_sub;
    IntercomChannel* intercom_ch; /* opened once the link is up */
    void* preset_instance;        /* state of the running preset, or NULL */
    const StatusLightsPresetBase* preset_api;
    Color active_color; /* the colour last shown */
    float brightness;   /* 0.0 to 1.0 */
    uint32_t repeat_counter;
};

typedef void (*StatusLightsCommandHandler)(StatusLights* instance, const StatusLightsCommand* command);

/* Shows `color` at `brightness` (0.0 to 1.0) on the PWM outputs. */
void status_lights_set_output(Color color, float brightness);

KELO_EXTERN_C_END
