/* Interrupt handlers of the units of this folder, gathered in the vector table. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void kelo_hal_interrupt_power_on(void);
void kelo_hal_interrupt_timer0_handler(void);
void kelo_hal_interrupt_timer1_handler(void);
void kelo_hal_interrupt_timer2_handler(void);
void kelo_hal_interrupt_timer3_handler(void);
void kelo_hal_interrupt_qei_handler(void);

void IRQ038_Handler(void); /* USART0 */
void IRQ039_Handler(void); /* UART1 */
void IRQ012_Handler(void); /* ULP UART */

void kelo_hal_dma_udma0_handler(void);
void kelo_hal_dma_unused_handler(void);

void kelo_hal_gpio_hp0_handler(void);
void kelo_hal_gpio_hp1_handler(void);
void kelo_hal_gpio_hp2_handler(void);
void kelo_hal_gpio_hp3_handler(void);
void kelo_hal_gpio_hp4_handler(void);
void kelo_hal_gpio_hp5_handler(void);
void kelo_hal_gpio_hp6_handler(void);
void kelo_hal_gpio_hp7_handler(void);
void kelo_hal_gpio_ulp_handler(void);
void kelo_hal_gpio_uulp_handler(void);
void kelo_hal_gpio_group_handler(void);

#ifdef __cplusplus
}
#endif

/* Power-on state of the units' static data (cleared as the RAM is at reset). */
#ifdef __cplusplus
extern "C" {
#endif
void kelo_hal_gpio_power_on(void);
void kelo_hal_serial_power_on(void);
void kelo_hal_serial_control_power_on(void);
void kelo_hal_qei_power_on(void);
void kelo_hal_pwm_power_on(void);
#ifdef __cplusplus
}
#endif
