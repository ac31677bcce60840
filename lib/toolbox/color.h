/* Colours and HSV to RGB conversion (integer arithmetic). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

/* Each component 0..255. */
typedef struct {
    uint8_t h;
    uint8_t s;
    uint8_t v;
    uint8_t a;
} ColorHsv;

/* Alpha is copied. */
Color color_hsv_to_rgb(ColorHsv hsv);

#ifdef __cplusplus
}
#endif
