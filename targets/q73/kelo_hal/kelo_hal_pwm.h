/* PWM outputs of the status LED: channels 0 (red), 2 (green) and 3 (blue) of the
 * motor-control PWM block. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalPwmModeIndependent = 0,
    KeloHalPwmModeComplementary = 1,
} KeloHalPwmMode;

typedef enum {
    KeloHalPwmTimePeriodPostScale_1_1 = 0,
    KeloHalPwmTimePeriodPostScale_1_2 = 1,
    KeloHalPwmTimePeriodPostScale_1_3 = 2,
    KeloHalPwmTimePeriodPostScale_1_4 = 3,
    KeloHalPwmTimePeriodPostScale_1_5 = 4,
    KeloHalPwmTimePeriodPostScale_1_6 = 5,
    KeloHalPwmTimePeriodPostScale_1_7 = 6,
    KeloHalPwmTimePeriodPostScale_1_8 = 7,
    KeloHalPwmTimePeriodPostScale_1_9 = 8,
    KeloHalPwmTimePeriodPostScale_1_10 = 9,
    KeloHalPwmTimePeriodPostScale_1_11 = 10,
    KeloHalPwmTimePeriodPostScale_1_12 = 11,
    KeloHalPwmTimePeriodPostScale_1_13 = 12,
    KeloHalPwmTimePeriodPostScale_1_14 = 13,
    KeloHalPwmTimePeriodPostScale_1_15 = 14,
    KeloHalPwmTimePeriodPostScale_1_16 = 15,
} KeloHalPwmTimePeriodPostScale;

typedef enum {
    KeloHalPwmTimePeriodPreScale_1 = 0,
    KeloHalPwmTimePeriodPreScale_2 = 1,
    KeloHalPwmTimePeriodPreScale_4 = 2,
    KeloHalPwmTimePeriodPreScale_8 = 3,
    KeloHalPwmTimePeriodPreScale_16 = 4,
    KeloHalPwmTimePeriodPreScale_32 = 5,
    KeloHalPwmTimePeriodPreScale_64 = 6,
} KeloHalPwmTimePeriodPreScale;

typedef enum {
    KeloHalPwmBaseTimerModeFreeRunMode = 0,
    KeloHalPwmBaseTimerModeSingleEventMode = 1,
    KeloHalPwmBaseTimerModeDownCountMode = 2,
    KeloHalPwmBaseTimerModeUpDownMode = 4,
    KeloHalPwmBaseTimerModeUpDownDoubleUpdate = 5,
} KeloHalPwmBaseTimerMode;

typedef enum {
    KeloHalPwmBaseTimerEachChannel = 0,
    KeloHalPwmBaseTimerAllChannel = 1,
} KeloHalPwmBaseTimer;

#define KELO_HAL_PWM_CHANNEL_RED 0u
#define KELO_HAL_PWM_CHANNEL_GREEN 2u
#define KELO_HAL_PWM_CHANNEL_BLUE 3u

/* Clock, polarity, the three channels (period SystemCoreClock / 3000, duty 0). */
void kelo_hal_pwm_init(void);
/* Starts the channels, then puts the LED pins on the PWM function. */
void kelo_hal_pwm_start(void);
/* Pins to inputs with pull-down first (the LED is dark), then stops the channels. */
void kelo_hal_pwm_stop(void);
/* Duty of each channel = period * level / 65536. */
void kelo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue);
/* Configures one channel (channel <= 3, check). */
void kelo_hal_pwm_channel_config(uint8_t channel);
/* Period of every channel in counts. */
uint16_t kelo_hal_pwm_get_period(void);

#ifdef __cplusplus
}
#endif
