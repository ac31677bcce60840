#include "kelo_hal/kelo_hal_log.h"

#include <stdbool.h>

#include "kelo_hal/kelo_hal_soc.h"

#define KELO_HAL_LOG_BAUD 230400u
/* Polls for room at most this often per byte: a transmitter that does not run must not hang
 * the start-up. */
#define KELO_HAL_LOG_POLLS 10000u

static struct {
    bool handed_over; /* the serial control routes the log */
    uint32_t port_clock; /* core clock the port's rate was programmed for; 0 before */
} kelo_hal_log;

void kelo_hal_log_power_on(void) {
    kelo_hal_log.handed_over = false;
    kelo_hal_log.port_clock = 0;
}

void kelo_hal_log_raw_handover(void) {
    kelo_hal_log.handed_over = true;
}

/* The port's rate and FIFO, programmed again whenever the core clock has changed since (the
 * serial driver sets the port up anew when the control takes it over). Its clock gates stay
 * the driver's. The divisor is in 1/64ths, as the serial driver computes it. */
static void kelo_hal_log_port_setup(void) {
    uint32_t divisor_64 = (uint32_t)(((uint64_t)SystemCoreClock * 4u) / KELO_HAL_LOG_BAUD);
    kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_LCR, SOC_UART_LCR_DLAB);
    kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_DLL, (divisor_64 >> 6) & 0xFFu);
    kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_DLH, divisor_64 >> 14);
    kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_DLF, divisor_64 & 0x3Fu);
    kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_LCR, SOC_UART_LCR_8N1);
    kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_FCR, SOC_UART_FCR_FIFO_DMA1);
    kelo_hal_log.port_clock = SystemCoreClock;
}

void kelo_hal_log_raw_tx(const uint8_t* data, size_t size) {
    if(kelo_hal_log.handed_over) return;
    if(kelo_hal_log.port_clock != SystemCoreClock) kelo_hal_log_port_setup();
    for(size_t i = 0; i < size; i++) {
        uint32_t polls = 0;
        while(!(kelo_hal_soc_read(SOC_ULP_UART_BASE + SOC_UART_USR) & SOC_UART_USR_TFNF)) {
            if(++polls == KELO_HAL_LOG_POLLS) return;
        }
        kelo_hal_soc_write(SOC_ULP_UART_BASE + SOC_UART_THR, data[i]);
    }
}
