/* PWM levels of the LED's colour components. */
#include <math.h>

#include "status_lights_i.h"

uint16_t status_lights_scale_component(uint8_t component, float brightness) {
    if(component == 0) return 0;
    if(brightness < 0.0f) brightness = 0.0f;
    if(brightness > 1.0f) brightness = 1.0f;
    float gamma = powf(brightness, 1.85f);
    /* The added 0.5 makes the cast round to nearest. Component 255 at full brightness gives
       65539.5, which the upper clamp brings back into 16 bits. */
    float level = (float)component * gamma * 257.0f + 4.0f + 0.5f;
    if(level < 0.0f) level = 0.0f;
    if(level > 65535.0f) level = 65535.0f;
    return (uint16_t)level;
}
