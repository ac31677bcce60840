/* The board's wiring: which pin does what. Kept apart from the bring-up code so that code
 * needing only the pin assignments (the input service's tests, with GPIO stand-ins) links
 * them without the GPIO driver. */
#include "kelo_hal/kelo_hal_resources.h"

const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
/* The serial driver sets these four up together: the two HP pins get function 9, and the ULP pair
   goes through the ULP-on-HP call. */
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
const GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};
const GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
const GpioPin gpio_pwm_red = {GpioTypeHp, 7};
const GpioPin gpio_pwm_green = {GpioTypeHp, 11};
const GpioPin gpio_pwm_blue = {GpioTypeHp, 15};
/* The decoder's init configures both encoder pairs, this ULP pair with pull-ups and the HP pair
   below without. */
const GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
const GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
const GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
const GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
/* The early init gives Uulp inputs no pull, unlike the HP and ULP switch pins. */
const GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
const GpioPin gpio_sw_back = {GpioTypeUulp, 3};
const GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
const GpioPin gpio_sw_tavo = {GpioTypeHp, 50};
const GpioPin gpio_sw_status = {GpioTypeUlp, 7};
const GpioPin gpio_sw_off = {GpioTypeUulp, 0};
const GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
const GpioPin gpio_sw_settings = {GpioTypeHp, 51};

/* A shorter list would still compile, but its zero-filled tail would be configured as pins at
   start-up, so the count in the header must change with it. */
const GpioPin unused_pins[KELO_HAL_UNUSED_PIN_COUNT] = {
    {GpioTypeHp, 6},  {GpioTypeHp, 12}, {GpioTypeHp, 25}, {GpioTypeHp, 26},
    {GpioTypeHp, 27}, {GpioTypeHp, 28}, {GpioTypeHp, 29}, {GpioTypeHp, 46},
    {GpioTypeHp, 48}, {GpioTypeHp, 49}, {GpioTypeHp, 52}, {GpioTypeHp, 57},
};

/* Order: three buttons, then the five selector positions. A missing entry would be a NULL that the
   early init dereferences. */
const GpioPin* const kelo_hal_resources_input_pins[KELO_HAL_INPUT_PIN_COUNT] = {
    &gpio_sw_ok,  &gpio_sw_back,   &gpio_sw_start_pause, &gpio_sw_tavo,
    &gpio_sw_status, &gpio_sw_off, &gpio_sw_apps,        &gpio_sw_settings,
};
