/* What the status lights offer their tests beyond their public face: the handlers behind the
 * command queue, which check what only local code can put there, and the level curve. */
#pragma once

#include "status_lights/status_lights.h"

KELO_EXTERN_C_BEGIN

void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command);
void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command);
/* The 16-bit PWM level of one colour component at `brightness` (0.0 to 1.0): gamma 1.85, and
 * a floor of 4 for any lit component. */
uint16_t status_lights_scale_component(uint8_t component, float brightness);

KELO_EXTERN_C_END
