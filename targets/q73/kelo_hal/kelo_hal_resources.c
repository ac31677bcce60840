/*
 * Brings the board's pins to a defined state in two steps. The early step turns on the GPIO
 * clocks, which the pin registers need, and makes the unused and input pins inputs; the later step
 * opens the pin-interrupt lines, all at one priority.
 */
#include "kelo_hal/kelo_hal_resources.h"

#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_soc.h"

/* Pad groups the board uses on the SoC side. */
#define KELO_HAL_RESOURCES_PAD_SELECT 0x3FFu

void kelo_hal_resources_init_early(void) {
    kelo_hal_bus_enable(KeloHalBusEGPIO_CLK);
    kelo_hal_bus_enable(KeloHalBusUlpEGPIO_CLK_EN);
    kelo_hal_soc_write(SOC_PAD_SELECT, KELO_HAL_RESOURCES_PAD_SELECT);
    for(uint32_t i = 0; i < KELO_HAL_UNUSED_PIN_COUNT; i++) {
        kelo_hal_gpio_init(&unused_pins[i], GpioModeInput, GpioPullUp, GpioSpeedLow);
    }
    for(uint32_t i = 0; i < KELO_HAL_INPUT_PIN_COUNT; i++) {
        const GpioPin* pin = kelo_hal_resources_input_pins[i];
        /* Where a pull-up is set, an open contact reads high. */
        kelo_hal_gpio_init(pin, GpioModeInput, pin->type == GpioTypeUulp ? GpioPullNo : GpioPullUp,
                           GpioSpeedLow);
    }
}

void kelo_hal_resources_init(void) {
    for(uint32_t line = 0; line < 8; line++) {
        /* The priority is set before the line is enabled, here and below, so that no interrupt is
           taken at an earlier priority. */
        kelo_hal_soc_irq_set_priority(SOC_HP_GPIO_IRQ(line), 5);
        kelo_hal_soc_irq_enable(SOC_HP_GPIO_IRQ(line));
    }
    kelo_hal_soc_irq_set_priority(SOC_ULP_GPIO_IRQ, 5);
    kelo_hal_soc_irq_enable(SOC_ULP_GPIO_IRQ);
    kelo_hal_soc_irq_set_priority(SOC_UULP_GPIO_IRQ, 5);
    kelo_hal_soc_irq_enable(SOC_UULP_GPIO_IRQ);
    KELO_LOG_I("KeloHalResources", "Init OK");
}
