/* The status LED: animated presets in a colour and a brightness, chosen by the host over the
 * host link's status-lights channel (3) or by local services, shown on the three PWM outputs.
 *
 *   StatusLights* lights = kelo_record_open(RECORD_STATUS_LIGHTS);
 *   status_lights_run_preset(lights, StatusLightsPresetBlink, (Color){.r = 255, .g = 165, .a = 255});
 *   kelo_record_close(RECORD_STATUS_LIGHTS);
 *
 * Every change happens later, on the service's thread "StatusLightsSrv". */
#pragma once

#include <stdint.h>

#include "kelo/core/base.h"
#include "toolbox/color.h"

KELO_EXTERN_C_BEGIN

#define RECORD_STATUS_LIGHTS "status_lights"

typedef enum __attribute__((packed)) {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetNotification = 5,
    StatusLightsPresetsCount = 6, /* not a preset */
} StatusLightsPreset;

typedef enum __attribute__((packed)) {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
    StatusLightsCommandIdMax = 2, /* not a command */
} StatusLightsCommandId;

/* One command: the payload of a frame on channel 3 and the entry of the command queue. */
typedef struct __attribute__((packed)) {
    StatusLightsCommandId id;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            StatusLightsPreset preset;
            Color color; /* blue, green, red, alpha */
        } run_preset;
        struct __attribute__((packed)) {
            uint8_t brightness; /* percent, 0 to 100 */
        } set_brightness;
    };
} StatusLightsCommand;

#define STATUS_LIGHTS_COMMAND_SIZE 6u

typedef struct StatusLights StatusLights;

/* The service of the services table (thread "StatusLightsSrv"): publishes the record
 * "status_lights" and runs the LED for ever. */
int32_t status_lights_srv(void* context);

/* From any thread: queues a RunPreset command, waiting while the queue is full. A preset
 * above StatusLightsPresetNotification is a check failure. */
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);

KELO_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(StatusLightsCommand) == STATUS_LIGHTS_COMMAND_SIZE, "host-link command layout");
#else
_Static_assert(sizeof(StatusLightsCommand) == STATUS_LIGHTS_COMMAND_SIZE, "host-link command layout");
#endif
