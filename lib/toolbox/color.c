/*
 * Splits the hue range into six regions of 43 steps; in each, one channel holds the full value,
 * one the lowest level p, and one a ramp, q or t.
 */
#include "toolbox/color.h"

Color color_hsv_to_rgb(ColorHsv hsv) {
    Color rgb = {.a = hsv.a};
    uint32_t v = hsv.v;
    uint32_t s = hsv.s;
    if(s == 0) {
        rgb.r = rgb.g = rgb.b = hsv.v;
        return rgb;
    }
    uint32_t region = hsv.h / 43u;
    /* Scales the offset within a region to at most 42 * 6 = 252. */
    uint32_t remainder = (hsv.h - region * 43u) * 6u;
    uint8_t p = (uint8_t)((v * (255u - s)) >> 8);
    uint8_t q = (uint8_t)((v * (255u - ((s * remainder) >> 8))) >> 8);
    uint8_t t = (uint8_t)((v * (255u - ((s * (255u - remainder)) >> 8))) >> 8);
    uint8_t value = hsv.v;
    switch(region) {
    case 0: rgb.r = value; rgb.g = t; rgb.b = p; break;
    case 1: rgb.r = q; rgb.g = value; rgb.b = p; break;
    case 2: rgb.r = p; rgb.g = value; rgb.b = t; break;
    case 3: rgb.r = p; rgb.g = q; rgb.b = value; break;
    case 4: rgb.r = t; rgb.g = p; rgb.b = value; break;
    default: rgb.r = value; rgb.g = p; rgb.b = q; break;
    }
    return rgb;
}
