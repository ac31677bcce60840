/* The LED's animated presets: each is a constant record of functions over its own state,
 * asked once per period for the colour to show. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "status_lights.h"
#include "toolbox/color.h"

KELO_EXTERN_C_BEGIN

/* A preset instance showing `color` (some presets ignore it). */
typedef void* (*StatusLightsPresetAlloc)(Color color);
typedef void (*StatusLightsPresetFree)(void* instance);
/* The colour to show now; advances the animation by one step. */
typedef Color (*StatusLightsPresetRun)(void* instance);

typedef struct {
    StatusLightsPresetAlloc alloc;
    StatusLightsPresetFree free;
    StatusLightsPresetRun run;
    uint32_t period_ms;       /* interval between runs, not 0 */
    uint32_t repeat_count;    /* runs before the preset ends by itself; 0: until replaced */
    bool override_brightness; /* shown at full brightness whatever the user chose */
} StatusLightsPresetBase;

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;
extern const StatusLightsPresetBase status_lights_preset_notification;

/* Indexed by StatusLightsPreset; StatusLightsPresetOff has no record (NULL). */
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

KELO_EXTERN_C_END
