/* What the status lights offer their tests beyond their public face: building the service in a
 * thread of the test's own, its loop and its channel's receive callback, the handlers behind the
 * command queue, which check what only local code can put there, and the level curve. */
#pragma once

#include "kelo/core/event_loop.h"
#include "status_lights/status_lights.h"

KELO_EXTERN_C_BEGIN

/* Builds the service as it runs on the device (opens the record "intercom", publishes
 * "status_lights"); the calling thread then runs its loop. */
StatusLights* status_lights_alloc(void);
KeloEventLoop* status_lights_get_event_loop(StatusLights* instance);
/* The status-light channel's receive callback (the link's receive thread; `context` is the
 * service). */
void status_lights_intercom_rx_callback(const void* data, size_t size, void* context);

void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command);
void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command);
/* The 16-bit PWM level of one colour component at `brightness` (0.0 to 1.0): gamma 1.85, and
 * a floor of 4 for any lit component. */
uint16_t status_lights_scale_component(uint8_t component, float brightness);

KELO_EXTERN_C_END
