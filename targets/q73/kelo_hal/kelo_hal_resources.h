/* The board's pins, and the defined state of unconnected and input pins at start. */
#pragma once

#include "kelo_hal/kelo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host link serial port. */
extern const GpioPin gpio_usart0_tx, gpio_usart0_rx, gpio_usart0_rts, gpio_usart0_cts;
/* Log serial port and its routing. */
extern const GpioPin gpio_ulp_uart_tx, gpio_ulp_uart_rx, gpio_ulp_2, gpio_ulp_i_3;
/* UART1 (no user in this system). */
extern const GpioPin gpio_uart1_tx, gpio_uart1_rx, gpio_i_uart1_tx, gpio_i_uart1_rx;
/* Status LED. */
extern const GpioPin gpio_pwm_red, gpio_pwm_green, gpio_pwm_blue;
/* Rotary encoder. */
extern const GpioPin gpio_encoder_a, gpio_encoder_b, gpio_i_encoder_a, gpio_i_encoder_b;
/* Buttons. */
extern const GpioPin gpio_sw_ok, gpio_sw_back, gpio_sw_start_pause;
/* Selector switch. */
extern const GpioPin gpio_sw_tavo, gpio_sw_status, gpio_sw_off, gpio_sw_apps, gpio_sw_settings;
/* Not connected. */
#define KELO_HAL_UNUSED_PIN_COUNT 12u
extern const GpioPin unused_pins[KELO_HAL_UNUSED_PIN_COUNT];
/* The input pins of the input service: buttons and selector switch. */
#define KELO_HAL_INPUT_PIN_COUNT 8u
extern const GpioPin* const kelo_hal_resources_input_pins[KELO_HAL_INPUT_PIN_COUNT];

/* GPIO clocks, pad selection, unused pins and input pins to a defined state. */
void kelo_hal_resources_init_early(void);
/* Pin-interrupt lines at controller priority 5, enabled; logs "Init OK". */
void kelo_hal_resources_init(void);

#ifdef __cplusplus
}
#endif
