/* The vector table of the peripheral interrupts this layer handles. Lines not listed have
 * empty handlers. */
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

/* Ties interrupt numbers to handler functions and a text name, so that code elsewhere can walk the
   rows up to kelo_hal_soc_vector_count. Some rows share a handler: UDMA1 and GPDMA both lead to
   kelo_hal_dma_unused_handler, and the three group rows to kelo_hal_gpio_group_handler. The
   handlers take no argument, so a shared one is not told through its call which row it serves. */
const KeloHalSocVector kelo_hal_soc_vectors[] = {
    {2, kelo_hal_interrupt_timer0_handler, "TIMER0"},
    {3, kelo_hal_interrupt_timer1_handler, "TIMER1"},
    {4, kelo_hal_interrupt_timer2_handler, "TIMER2"},
    {5, kelo_hal_interrupt_timer3_handler, "TIMER3"},
    {SOC_QEI_IRQ, kelo_hal_interrupt_qei_handler, "QEI"},
    {SOC_USART0_IRQ, IRQ038_Handler, "USART0"},
    {SOC_UART1_IRQ, IRQ039_Handler, "UART1"},
    {SOC_ULP_UART_IRQ, IRQ012_Handler, "ULP_UART"},
    {SOC_UDMA_IRQ, kelo_hal_dma_udma0_handler, "UDMA0"},
    {SOC_UDMA1_IRQ, kelo_hal_dma_unused_handler, "UDMA1"},
    {SOC_GPDMA_IRQ, kelo_hal_dma_unused_handler, "GPDMA"},
    {SOC_HP_GPIO_IRQ(0), kelo_hal_gpio_hp0_handler, "GPIO_PIN0"},
    {SOC_HP_GPIO_IRQ(1), kelo_hal_gpio_hp1_handler, "GPIO_PIN1"},
    {SOC_HP_GPIO_IRQ(2), kelo_hal_gpio_hp2_handler, "GPIO_PIN2"},
    {SOC_HP_GPIO_IRQ(3), kelo_hal_gpio_hp3_handler, "GPIO_PIN3"},
    {SOC_HP_GPIO_IRQ(4), kelo_hal_gpio_hp4_handler, "GPIO_PIN4"},
    {SOC_HP_GPIO_IRQ(5), kelo_hal_gpio_hp5_handler, "GPIO_PIN5"},
    {SOC_HP_GPIO_IRQ(6), kelo_hal_gpio_hp6_handler, "GPIO_PIN6"},
    {SOC_HP_GPIO_IRQ(7), kelo_hal_gpio_hp7_handler, "GPIO_PIN7"},
    {SOC_ULP_GPIO_IRQ, kelo_hal_gpio_ulp_handler, "ULP_GPIO"},
    {SOC_UULP_GPIO_IRQ, kelo_hal_gpio_uulp_handler, "UULP_GPIO"},
    {SOC_ULP_GROUP_IRQ, kelo_hal_gpio_group_handler, "ULP_GPIO_GROUP"},
    {SOC_GPIO_GROUP0_IRQ, kelo_hal_gpio_group_handler, "GPIO_GROUP0"},
    {SOC_GPIO_GROUP1_IRQ, kelo_hal_gpio_group_handler, "GPIO_GROUP1"},
};

/* Derived from the initialiser, so a row added or removed above needs no second edit; the 24 rows
   now listed give 24. */
const uint32_t kelo_hal_soc_vector_count = sizeof(kelo_hal_soc_vectors) / sizeof(kelo_hal_soc_vectors[0]);
