/*
 * Computes the LED's colour sequences one step at a time. A preset is a constant record that joins
 * three functions with its timing: alloc puts the starting state in a heap block, run returns the
 * colour to show and moves that state on where the preset changes, and free releases the block.
 * The state types differ, so a pointer from one record's alloc belongs only with that record's run
 * and free. Nothing here waits or drives the LED; period and repeat count are data for whoever
 * looks a record up in the table at the end.
 */
#include "status_lights_preset.h"

#include <stdlib.h>

#include "kelo/core/check.h"

/* Every preset keeps its state in one allocation. */
static void status_lights_preset_free_state(void* instance) {
    /* One free serves all the records because no state struct owns a further allocation; a preset
       whose state held one would need its own. */
    free(instance);
}

/* Static colour. */

typedef struct {
    Color color;
} StatusLightsStaticColor;

static void* status_lights_static_color_alloc(Color color) {
    StatusLightsStaticColor* instance = malloc(sizeof(StatusLightsStaticColor));
    instance->color = color;
    return instance;
}

static Color status_lights_static_color_run(void* context) {
    StatusLightsStaticColor* instance = context;
    kelo_assert(instance);
    return instance->color;
}

const StatusLightsPresetBase status_lights_preset_static_color = {
    .alloc = status_lights_static_color_alloc,
    .free = status_lights_preset_free_state,
    .run = status_lights_static_color_run,
    .period_ms = 1000,
    .repeat_count = 0,
    .override_brightness = false,
};

/* Blink: the colour and black by turns, the colour first. */

typedef struct {
    Color color;
    /* True when the last run returned the colour, so the next one returns black. */
    bool is_on;
} StatusLightsBlink;

static void* status_lights_blink_alloc(Color color) {
    StatusLightsBlink* instance = malloc(sizeof(StatusLightsBlink));
    instance->color = color;
    instance->is_on = false;
    return instance;
}

static Color status_lights_blink_run(void* context) {
    StatusLightsBlink* instance = context;
    kelo_assert(instance);
    /* The flag is read before it is flipped: it starts false, so run 0 gives the colour, run 1
       black, run 2 the colour again. The notification's 6 runs are therefore three pairs and end
       on black. */
    Color color = instance->is_on ? (Color){.b = 0, .g = 0, .r = 0, .a = 255} : instance->color;
    instance->is_on = !instance->is_on;
    return color;
}

const StatusLightsPresetBase status_lights_preset_blink = {
    .alloc = status_lights_blink_alloc,
    .free = status_lights_preset_free_state,
    .run = status_lights_blink_run,
    .period_ms = 500,
    .repeat_count = 0,
    .override_brightness = false,
};

/* Three flashes of 500 ms at full brightness, then dark. */
const StatusLightsPresetBase status_lights_preset_notification = {
    .alloc = status_lights_blink_alloc,
    .free = status_lights_preset_free_state,
    .run = status_lights_blink_run,
    .period_ms = 500,
    .repeat_count = 6,
    .override_brightness = true,
};

/* Fade: a triangle 1 ... 128 ... 0 over 256 runs on every component of 128 or more. */

typedef struct {
    Color color;
    /* Wraps from 255 to 0 by itself, which restarts the triangle; at 10 ms a run, one cycle takes
       2.56 s. */
    uint8_t tick;
} StatusLightsFade;

static void* status_lights_fade_alloc(Color color) {
    StatusLightsFade* instance = malloc(sizeof(StatusLightsFade));
    instance->color = color;
    instance->tick = 0;
    return instance;
}

static Color status_lights_fade_run(void* context) {
    StatusLightsFade* instance = context;
    kelo_assert(instance);
    uint8_t t = instance->tick++;
    /* Rises from 1 at t = 0 to 128 at t = 127, then falls from 127 at t = 128 to 0 at t = 255. */
    uint32_t level = t < 128 ? (uint32_t)t + 1u : 255u - t;
    Color color = {0};
    /* The shift leaves 1 for a component of 128 or more and 0 below, so red 200 and red 255 fade
       alike, both peaking at 128. Alpha is not carried over and stays 0. */
    color.r = (uint8_t)((instance->color.r >> 7) * level);
    color.g = (uint8_t)((instance->color.g >> 7) * level);
    color.b = (uint8_t)((instance->color.b >> 7) * level);
    return color;
}

const StatusLightsPresetBase status_lights_preset_fade = {
    .alloc = status_lights_fade_alloc,
    .free = status_lights_preset_free_state,
    .run = status_lights_fade_run,
    .period_ms = 10,
    .repeat_count = 0,
    .override_brightness = false,
};

/* Rainbow: a dim walk round the hue circle; the given colour is not used. */

typedef struct {
    ColorHsv hsv;
} StatusLightsRainbow;

static void* status_lights_rainbow_alloc(Color color) {
    (void)color;
    StatusLightsRainbow* instance = malloc(sizeof(StatusLightsRainbow));
    instance->hsv = (ColorHsv){.h = 0, .s = 255, .v = 16, .a = 0};
    return instance;
}

static Color status_lights_rainbow_run(void* context) {
    StatusLightsRainbow* instance = context;
    kelo_assert(instance);
    /* The step comes before the conversion, so the first colour shown has hue 1; hue 0 appears on
       run 256, when the 8-bit hue wraps, about 4.1 s into the preset. */
    instance->hsv.h++;
    return color_hsv_to_rgb(instance->hsv);
}

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {
    .alloc = status_lights_rainbow_alloc,
    .free = status_lights_preset_free_state,
    .run = status_lights_rainbow_run,
    .period_ms = 16,
    .repeat_count = 0,
    .override_brightness = false,
};

/* Entries are placed by enum value, so a preset added to the enum without a line here reads as
   NULL, just like Off. */
const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    [StatusLightsPresetOff] = NULL,
    [StatusLightsPresetStaticColor] = &status_lights_preset_static_color,
    [StatusLightsPresetFade] = &status_lights_preset_fade,
    [StatusLightsPresetRainbowGradient] = &status_lights_preset_rainbow_gradient,
    [StatusLightsPresetBlink] = &status_lights_preset_blink,
    [StatusLightsPresetNotification] = &status_lights_preset_notification,
};
