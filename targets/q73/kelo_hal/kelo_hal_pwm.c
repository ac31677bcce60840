/*
 * Drives the three colours of an LED from one PWM block. Init derives a common period from the
 * core clock and configures the channels with duty 0; start runs them and then connects the pins,
 * and stop disconnects the pins first. Colour levels are scaled by the stored period, so init has
 * to come before any colour is set. A non-zero result from a PWM driver call is a check failure.
 */
#include "kelo_hal/kelo_hal_pwm.h"

#include "kelo/core/check.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

/* The channel numbers skip 1, so the loops go through this table instead of counting channels. */
static const uint8_t kelo_hal_pwm_channels[] = {KELO_HAL_PWM_CHANNEL_RED, KELO_HAL_PWM_CHANNEL_GREEN,
                                                KELO_HAL_PWM_CHANNEL_BLUE};
static const GpioPin* const kelo_hal_pwm_pins[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};
#define KELO_HAL_PWM_COUNT 3u
#define KELO_HAL_PWM_LED_FUNCTION 10u

static uint16_t kelo_hal_pwm_period;

void kelo_hal_pwm_power_on(void) {
    kelo_hal_pwm_period = 0;
}

uint16_t kelo_hal_pwm_get_period(void) {
    return kelo_hal_pwm_period;
}

/* Reads the stored period, which init therefore sets before its loop. */
void kelo_hal_pwm_channel_config(uint8_t channel) {
    kelo_check(channel <= 3, "PWM channel out of range");
    kelo_check(mcpwm_period_control_config(MCPWM, KeloHalPwmTimePeriodPostScale_1_1,
                                           KeloHalPwmTimePeriodPreScale_1, channel) == 0);
    kelo_check(mcpwm_set_time_period(MCPWM, channel, kelo_hal_pwm_period, 0) == 0);
    kelo_check(mcpwm_set_output_mode(MCPWM, KeloHalPwmModeIndependent, channel) == 0);
    kelo_check(mcpwm_set_duty_cycle(MCPWM, 0, channel) == 0);
    kelo_check(mcpwm_set_base_timer_mode(MCPWM, KeloHalPwmBaseTimerModeFreeRunMode, channel) == 0);
}

void kelo_hal_pwm_init(void) {
    /* At 180 MHz this is 60,000 counts. Core clocks from 196,608,000 Hz upwards give 65,536 or
       more and fail the check. */
    uint32_t period = SystemCoreClock / 3000u;
    kelo_check(period > 0 && period <= 0xFFFFu, "PWM period does not fit in 16 bits");
    kelo_hal_pwm_period = (uint16_t)period;
    kelo_hal_bus_enable(KeloHalBusMCPWM_PCLK);
    kelo_check(mcpwm_set_output_polarity(MCPWM, true, true) == 0);
    for(uint32_t i = 0; i < KELO_HAL_PWM_COUNT; i++) {
        kelo_hal_pwm_channel_config(kelo_hal_pwm_channels[i]);
    }
    /* Every channel runs on timer 0's period. */
    kelo_check(mcpwm_set_base_timer_select(MCPWM, KeloHalPwmBaseTimerAllChannel) == 0);
    kelo_check(mcpwm_set_immediate_update(MCPWM, true) == 0);
}

void kelo_hal_pwm_start(void) {
    for(uint32_t i = 0; i < KELO_HAL_PWM_COUNT; i++) {
        kelo_check(mcpwm_counter_reset(MCPWM, kelo_hal_pwm_channels[i], false) == 0);
    }
    for(uint32_t i = 0; i < KELO_HAL_PWM_COUNT; i++) {
        kelo_check(mcpwm_start(MCPWM, kelo_hal_pwm_channels[i]) == 0);
    }
    /* The pins are connected last, so they carry no PWM output until all three channels run. */
    for(uint32_t i = 0; i < KELO_HAL_PWM_COUNT; i++) {
        kelo_hal_gpio_init_ex(kelo_hal_pwm_pins[i], GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow,
                              KELO_HAL_PWM_LED_FUNCTION);
    }
}

void kelo_hal_pwm_stop(void) {
    for(uint32_t i = 0; i < KELO_HAL_PWM_COUNT; i++) {
        kelo_hal_gpio_init(kelo_hal_pwm_pins[i], GpioModeInput, GpioPullDown, GpioSpeedLow);
    }
    for(uint32_t i = 0; i < KELO_HAL_PWM_COUNT; i++) {
        kelo_check(mcpwm_stop(MCPWM, kelo_hal_pwm_channels[i]) == 0);
        kelo_check(mcpwm_counter_reset(MCPWM, kelo_hal_pwm_channels[i], true) == 0);
    }
}

static uint16_t kelo_hal_pwm_duty(uint16_t level) {
    /* The product fits in 32 bits even for 65535 * 65535. With a period of 60,000, level 32768
       gives 30,000 and level 65535 gives 59,999, one count short of the full period. */
    return (uint16_t)(((uint32_t)kelo_hal_pwm_period * level) / 65536u);
}

void kelo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    kelo_check(mcpwm_set_duty_cycle(MCPWM, kelo_hal_pwm_duty(red), KELO_HAL_PWM_CHANNEL_RED) == 0);
    kelo_check(mcpwm_set_duty_cycle(MCPWM, kelo_hal_pwm_duty(green), KELO_HAL_PWM_CHANNEL_GREEN) == 0);
    kelo_check(mcpwm_set_duty_cycle(MCPWM, kelo_hal_pwm_duty(blue), KELO_HAL_PWM_CHANNEL_BLUE) == 0);
}
