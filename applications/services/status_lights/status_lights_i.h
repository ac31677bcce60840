#pragma once

#include "intercom/intercom.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/state.h"
#include "status_lights.h"
#include "status_lights_preset.h"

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

StatusLights* status_lights_alloc(void);
void status_lights_intercom_rx_callback(const void* data, size_t size, void* context);
void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command);
void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command);
/* Shows `color` at `brightness` (0.0 to 1.0) on the PWM outputs. */
void status_lights_set_output(Color color, float brightness);
/* The 16-bit PWM level of one colour component at `brightness`: gamma 1.85, and a floor of 4
 * for any lit component. */
uint16_t status_lights_scale_component(uint8_t component, float brightness);

KELO_EXTERN_C_END
