/* GPIO: configuration, reading and edge interrupts of the three kinds of pins (high-power
 * SoC pins, ultra-low-power pins and the always-on UULP pins). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GpioTypeHp = 0,
    GpioTypeUlp = 1,
    GpioTypeUulp = 2,
} GpioType;

typedef struct {
    GpioType type;
    uint8_t pin; /* number within its kind */
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
} GpioSpeed;

typedef uint8_t GpioAltFn; /* pin-multiplexing function 0 to 15 */

typedef enum {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
} GpioCondition;

/* Called in interrupt context (controller priority 5) with the registered context. */
typedef void (*GpioExtiCallback)(void* context);

/* Slots per pin kind: one per hardware pin-interrupt line. */
#define GPIO_INTERRUPT_HP_ULP_SLOTS 8u
#define GPIO_INTERRUPT_UULP_SLOTS 4u

/* Inside a critical section. UULP pins take no pull (check). */
void kelo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
/* Function 0. */
void kelo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* Function 0, no pull, low speed. */
void kelo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);
/* Routes a ULP pin's function onto the SoC side. */
void kelo_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn);
/* The pin's input level. */
bool kelo_hal_gpio_read(const GpioPin* pin);
/* Drives an output pin. */
void kelo_hal_gpio_write(const GpioPin* pin, bool level);
/* Takes the first free slot of the pin's kind ("Maximum HP/ULP interrupt count exceeded" when
 * none is free) and enables the edges of `cond`. UULP pins 0 to 3 use their own slot. */
void kelo_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition cond, GpioExtiCallback callback, void* context);
/* Frees the slot of `pin` and disables its edges (no effect when it has none). */
void kelo_hal_gpio_remove_int_callback(const GpioPin* pin);

#ifdef __cplusplus
}
#endif
