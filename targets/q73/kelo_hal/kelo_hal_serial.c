/*
 * Drives three UARTs of the same register layout by polling, interrupt or DMA. A constant table
 * gives each port's registers, pins, DMA channels and interrupt line; a second table holds the
 * owning handle and the callbacks. Init claims the port and turns its clocks on before touching
 * its registers, and deinit releases it. Received data reaches the client through one callback by
 * two paths: the interrupt handlers decode the cause and leave the reading of bytes to the
 * callback, while a finished DMA block has already placed them in the caller's buffer.
 */
#include "kelo_hal/kelo_hal_serial.h"

#include <stddef.h>

#include "kelo/core/base.h"
#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo_hal/kelo_hal_dma.h"
#include "kelo_hal/kelo_hal_gpio.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"
#include "toolbox/precise_timer.h"

/* Meant to fail the range check in serial_dma_channel, so DMA set-up on a port without channels
   stops there. */
#define KELO_HAL_SERIAL_NO_DMA 0xFFFFu
/* In the 16550 layout this bit enables the character-timeout interrupt as well as received data. */
#define KELO_HAL_SERIAL_IER_RX_DATA (1u << 0)
#define KELO_HAL_SERIAL_IER_LINE_STATUS (1u << 2)

typedef struct {
    uint32_t periph;               /* register block */
    const GpioPin* gpio[KeloHalSerialPinMax]; /* Tx, Rx, Rts, Cts; NULL where absent */
    uint16_t dma_rx_channel;       /* KELO_HAL_SERIAL_NO_DMA where the port has none */
    uint16_t dma_tx_channel;
    uint32_t irqn;
} KeloHalSerialResources;

/* Rows are placed by port id, so they do not depend on the order of the enum. */
static const KeloHalSerialResources kelo_hal_serial_resources[KeloHalSerialIdMax] = {
    [KeloHalSerialIdUsart0] = {SOC_USART0_BASE,
                               {&gpio_usart0_tx, &gpio_usart0_rx, &gpio_usart0_rts, &gpio_usart0_cts},
                               KeloHalDmaChannelSrcUsart0, KeloHalDmaChannelDstUsart0, SOC_USART0_IRQ},
    [KeloHalSerialIdUart1] = {SOC_UART1_BASE, {&gpio_uart1_tx, &gpio_uart1_rx, NULL, NULL},
                              KeloHalDmaChannelSrcUart1, KeloHalDmaChannelDstUart1, SOC_UART1_IRQ},
    [KeloHalSerialIdUlpuart] = {SOC_ULP_UART_BASE, {&gpio_ulp_uart_tx, &gpio_ulp_uart_rx, NULL, NULL},
                                KELO_HAL_SERIAL_NO_DMA, KELO_HAL_SERIAL_NO_DMA, SOC_ULP_UART_IRQ},
};

/* The changing part of a port. The callbacks are read in interrupt context, so the setters replace
   them inside a critical section. Init leaves them alone; deinit clears them with the handle. */
typedef struct {
    KeloHalSerialHandle* handle; /* the handle that initialised the port; NULL while not */
    KeloHalSerialRxCallback rx_callback;
    KeloHalSerialTxCallback tx_callback;
    void* rx_callback_context;
    void* tx_callback_context;
} KeloHalSerial;

static KeloHalSerial kelo_hal_serial[KeloHalSerialIdMax];

/* Resets the software records only; no port register is touched. */
void kelo_hal_serial_power_on(void) {
    for(uint32_t i = 0; i < KeloHalSerialIdMax; i++) {
        kelo_hal_serial[i] = (KeloHalSerial){NULL, NULL, NULL, NULL, NULL};
    }
}

/* Tests the id before it indexes the table. Whether the port has been initialised is not tested
   here. */
static const KeloHalSerialResources* serial_resources(KeloHalSerialHandle* handle) {
    kelo_check(handle);
    kelo_check(handle->id < KeloHalSerialIdMax);
    return &kelo_hal_serial_resources[handle->id];
}

static uint32_t serial_reg(KeloHalSerialHandle* handle, uint32_t offset) {
    return serial_resources(handle)->periph + offset;
}

/* The precise timer of a polled wait: `timeout_ms` in microseconds, or 1 µs when waiting for
 * ever (the timer is then ignored). The timer counts 32-bit cycles, so a finite timeout is
 * bounded by the core clock (23,860 ms at 180 MHz). */
static PreciseTimer serial_timer_start(uint32_t timeout_ms) {
    if(timeout_ms == KeloWaitForever) return precise_timer_create(1);
    /* At 180 cycles per µs this is 4,294,967,295 / 180 - 1 = 23,860,928 µs, so up to 23,860 ms
       pass the check. The same bound keeps the multiplication by 1000 below from overflowing. */
    uint32_t max_us = UINT32_MAX / kelo_hal_cpu_get_cycles_per_us() - 1u;
    kelo_check(timeout_ms <= max_us / 1000u, "Serial timeout too long for the cycle counter");
    return precise_timer_create(timeout_ms * 1000u);
}

static bool serial_timer_expired(const PreciseTimer* timer, uint32_t timeout_ms) {
    /* Waiting for ever is tested first, so the 1 µs placeholder timer is never consulted. */
    return timeout_ms != KeloWaitForever && precise_timer_is_expired(*timer);
}

/* ---- Configuration -------------------------------------------------------------------- */

static void serial_pins_init(KeloHalSerialId id) {
    switch(id) {
    case KeloHalSerialIdUsart0:
        /* RTS and CTS are left out here; kelo_hal_serial_set_hw_flow_control configures them. */
        kelo_hal_gpio_init_ex(&gpio_usart0_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, 2);
        kelo_hal_gpio_init_ex(&gpio_usart0_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, 2);
        break;
    case KeloHalSerialIdUart1:
        /* This port is brought out on two pin pairs, ULP and HP, and both are configured. */
        kelo_hal_gpio_init_ex(&gpio_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, 6);
        kelo_hal_gpio_init_ex(&gpio_uart1_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, 6);
        kelo_hal_gpio_init_ex(&gpio_i_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, 9);
        kelo_hal_gpio_init_ex(&gpio_i_uart1_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, 6);
        break;
    case KeloHalSerialIdUlpuart:
        kelo_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, 3);
        kelo_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, 3);
        kelo_hal_gpio_init_ex(&gpio_ulp_uart_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, 9);
        kelo_hal_gpio_init_ex(&gpio_ulp_uart_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, 9);
        break;
    default:
        kelo_crash("Invalid serial id");
    }
}

/* The order matters: claim the port, turn on its clocks, then pins, rate and FIFOs. Flow control
   starts switched off. */
void kelo_hal_serial_init(KeloHalSerialHandle* handle, uint32_t baud) {
    kelo_check(handle);
    switch(handle->id) {
    case KeloHalSerialIdUsart0:
    case KeloHalSerialIdUart1: {
        /* A claim lasts until deinit; a second init fails even with the same handle. */
        kelo_check(kelo_hal_serial[handle->id].handle == NULL, "Serial port already initialised");
        kelo_hal_serial[handle->id].handle = handle;
        bool usart0 = handle->id == KeloHalSerialIdUsart0;
        /* The bus names count from 1: USART1 clocks belong to port Usart0, USART2 clocks to Uart1. */
        kelo_hal_bus_enable(usart0 ? KeloHalBusUSART1_PCLK : KeloHalBusUSART2_PCLK);
        kelo_hal_bus_enable(usart0 ? KeloHalBusUSART1_SCLK : KeloHalBusUSART2_SCLK);
        uint32_t n = usart0 ? 0 : 1;
        kelo_hal_soc_write(SOC_UART_CLK_CONFIG(n), 1u); /* source 1, pre-divider cleared */
        /* Waits, without a timeout, for the port's own bit (bit 0 for Usart0, bit 1 for Uart1), so
           that the set-up below runs on the new clock. */
        while(!(kelo_hal_soc_read(SOC_UART_CLK_SWITCH_STATUS) & (1u << n))) {
        }
        break;
    }
    case KeloHalSerialIdUlpuart:
        kelo_check(kelo_hal_serial[handle->id].handle == NULL, "Serial port already initialised");
        kelo_hal_serial[handle->id].handle = handle;
        kelo_hal_bus_enable(KeloHalBusUlpPCLK_UART);
        kelo_hal_bus_enable(KeloHalBusUlpSCLK_UART);
        kelo_hal_bus_enable(KeloHalBusULPSS_CLK);
        kelo_hal_soc_write(SOC_ULP_UART_CLK_CONFIG, 6u);
        break;
    default:
        kelo_crash("Invalid serial id");
    }
    serial_pins_init(handle->id);
    kelo_hal_serial_set_baud_rate(handle, baud);
    kelo_hal_serial_enable_fifo(handle);
    kelo_hal_serial_set_hw_flow_control(handle, KeloHalSerialHwFlowControlNone);
    /* Done last, to discard bytes picked up while the pins and rate were changing. */
    kelo_hal_serial_clear(handle, KeloHalSerialDirectionTxRx);
}

/* Only the handle that claimed the port can release it. Neither the receive interrupt nor DMA is
   stopped here, so callers stop them first. */
void kelo_hal_serial_deinit(KeloHalSerialHandle* handle) {
    kelo_check(handle);
    if(handle->id >= KeloHalSerialIdMax) {
        kelo_crash("Invalid serial id");
    }
    kelo_check(kelo_hal_serial[handle->id].handle == handle, "Serial port not initialised");
    /* Comes before the clocks are turned off, since the register write needs them. */
    kelo_hal_serial_disable_fifo(handle);
    switch(handle->id) {
    case KeloHalSerialIdUsart0:
        kelo_hal_bus_disable(KeloHalBusUSART1_PCLK);
        kelo_hal_bus_disable(KeloHalBusUSART1_SCLK);
        break;
    case KeloHalSerialIdUart1:
        kelo_hal_bus_disable(KeloHalBusUSART2_PCLK);
        kelo_hal_bus_disable(KeloHalBusUSART2_SCLK);
        break;
    /* The id was range-checked above, so this case is the ULP port. */
    default:
        kelo_hal_bus_disable(KeloHalBusUlpPCLK_UART);
        kelo_hal_bus_disable(KeloHalBusUlpSCLK_UART);
        kelo_hal_bus_disable(KeloHalBusULPSS_CLK);
        break;
    }
    /* Frees the port for another init and drops both callbacks. */
    kelo_hal_serial[handle->id] = (KeloHalSerial){NULL, NULL, NULL, NULL, NULL};
}

bool kelo_hal_serial_is_baud_rate_supported(KeloHalSerialHandle* handle, uint32_t baud) {
    kelo_check(handle);
    /* Both limits are included, and the answer is the same for each port. */
    return baud >= KELO_HAL_SERIAL_BAUD_MIN && baud <= KELO_HAL_SERIAL_BAUD_MAX;
}

uint32_t kelo_hal_serial_divisor_64(uint32_t core_clock, uint32_t baud) {
    kelo_check(baud > 0);
    /* A UART divisor is clock / (16 * baud); in 1/64ths that becomes clock * 4 / baud, rounded
       down. At 180 MHz and 230,400 baud the result is 3125, which is 48 and 53/64. The 64-bit
       product cannot overflow for any 32-bit clock. */
    return (uint32_t)(((uint64_t)core_clock * 4u) / baud);
}

void kelo_hal_serial_set_baud_rate(KeloHalSerialHandle* handle, uint32_t baud) {
    kelo_check(kelo_hal_serial_is_baud_rate_supported(handle, baud), "Baud rate not supported");
    uint32_t divisor_64 = kelo_hal_serial_divisor_64(SystemCoreClock, baud);
    /* In the 16550 layout this bit maps the divisor latches over the data and interrupt-enable
       registers. The last write of the function clears it again; until then, data cannot be sent
       or received through those addresses. */
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_LCR), SOC_UART_LCR_DLAB);
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_DLL), (divisor_64 >> 6) & 0xFFu);
    /* The low 6 bits are the fraction and the next 8 go to DLL, so the high byte starts at bit 14.
       A value of 75,000 splits into DLH 4, DLL 0x93 and DLF 56. */
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_DLH), divisor_64 >> 14);
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_DLF), divisor_64 & 0x3Fu);
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_LCR), SOC_UART_LCR_8N1);
}

void kelo_hal_serial_set_hw_flow_control(KeloHalSerialHandle* handle, KeloHalSerialHwFlowControl flow_control) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    uint32_t mcr = resources->periph + SOC_UART_MCR;
    switch(flow_control) {
    case KeloHalSerialHwFlowControlRtsCts:
        /* Only this port has RTS and CTS pins in the table; for the others just the control bits
           change. */
        if(handle->id == KeloHalSerialIdUsart0) {
            kelo_hal_gpio_init_ex(&gpio_usart0_cts, GpioModeInput, GpioPullUp, GpioSpeedHigh, 2);
            kelo_hal_gpio_init_ex(&gpio_usart0_rts, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, 2);
        }
        kelo_hal_soc_set_bits(mcr, SOC_UART_MCR_RTS | SOC_UART_MCR_AFCE);
        break;
    case KeloHalSerialHwFlowControlNone:
        /* The reverse of the order above: automatic flow control goes off before the pins lose
           their function, so a disconnected CTS cannot hold the transmitter back. */
        kelo_hal_soc_clear_bits(mcr, SOC_UART_MCR_RTS | SOC_UART_MCR_AFCE);
        if(handle->id == KeloHalSerialIdUsart0) {
            kelo_hal_gpio_init_simple(&gpio_usart0_cts, GpioModeInput);
            kelo_hal_gpio_init_simple(&gpio_usart0_rts, GpioModeInput);
        }
        break;
    default:
        kelo_crash("Invalid flow control");
    }
}

void kelo_hal_serial_set_rx_callback(KeloHalSerialHandle* handle, KeloHalSerialRxCallback callback, void* context) {
    /* Called only for its checks on the handle; the result is not needed. */
    serial_resources(handle);
    /* Callback and context change together, so an interrupt cannot pair a new callback with an old
       context. A NULL callback unregisters and drops the context too. */
    KELO_CRITICAL_ENTER();
    kelo_hal_serial[handle->id].rx_callback = callback;
    kelo_hal_serial[handle->id].rx_callback_context = callback ? context : NULL;
    KELO_CRITICAL_EXIT();
}

void kelo_hal_serial_set_tx_callback(KeloHalSerialHandle* handle, KeloHalSerialTxCallback callback, void* context) {
    serial_resources(handle);
    KELO_CRITICAL_ENTER();
    /* Called when a DMA transmission completes; the polled kelo_hal_serial_tx does not use it. */
    kelo_hal_serial[handle->id].tx_callback = callback;
    kelo_hal_serial[handle->id].tx_callback_context = callback ? context : NULL;
    KELO_CRITICAL_EXIT();
}

/* ---- Polled access ---------------------------------------------------------------------- */

size_t kelo_hal_serial_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    kelo_check(handle);
    kelo_check(buffer);
    kelo_check(size > 0);
    uint32_t usr = serial_reg(handle, SOC_UART_USR);
    uint32_t thr = serial_reg(handle, SOC_UART_THR);
    /* One timer covers the whole buffer, not each byte. */
    PreciseTimer timer = serial_timer_start(timeout_ms);
    size_t written = 0;
    for(size_t i = 0; i < size; i++) {
        while(!(kelo_hal_soc_read(usr) & SOC_UART_USR_TFNF)) {
            /* Leaves only the inner wait; the test below ends the transfer. */
            if(serial_timer_expired(&timer, timeout_ms)) break;
        }
        /* Also stops when there is room but the time is up, so no byte is written late. */
        if(serial_timer_expired(&timer, timeout_ms)) break;
        kelo_hal_soc_write(thr, buffer[i]);
        written++;
    }
    /* Counts bytes accepted by the FIFO, which may not have left the port yet. After a timeout the
       caller can continue from this offset. */
    return written;
}

bool kelo_hal_serial_is_tx_complete(void* context) {
    /* The context is the register block's address, not a handle, to fit the condition callback of
       precise_timer_wait_for. Complete means that the transmit FIFO is empty. */
    uint32_t periph = (uint32_t)(uintptr_t)context;
    return (kelo_hal_soc_read(periph + SOC_UART_USR) & SOC_UART_USR_TFE) != 0;
}

bool kelo_hal_serial_tx_wait_complete(KeloHalSerialHandle* handle, uint32_t timeout_ms) {
    void* periph = (void*)(uintptr_t)serial_resources(handle)->periph;
    /* Handled apart because the cycle timer can only express finite waits; this loop ends only
       when the FIFO empties. */
    if(timeout_ms == KeloWaitForever) {
        while(!kelo_hal_serial_is_tx_complete(periph)) {
        }
        return true;
    }
    return precise_timer_wait_for(serial_timer_start(timeout_ms), kelo_hal_serial_is_tx_complete, periph);
}

bool kelo_hal_serial_rx_available(KeloHalSerialHandle* handle) {
    return (kelo_hal_soc_read(serial_reg(handle, SOC_UART_USR)) & SOC_UART_USR_RFNE) != 0;
}

uint8_t kelo_hal_serial_rx(KeloHalSerialHandle* handle) {
    /* Does not wait: the caller first makes sure that a byte is there, for example with
       kelo_hal_serial_rx_available. Reading removes the byte from the FIFO. */
    return (uint8_t)kelo_hal_soc_read(serial_reg(handle, SOC_UART_RBR));
}

bool kelo_hal_serial_get_pin_state(KeloHalSerialHandle* handle, KeloHalSerialPin pin) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    kelo_check(pin < KeloHalSerialPinMax);
    /* RTS and CTS are NULL for Uart1 and the ULP port, so asking for them there fails this check. */
    kelo_check(resources->gpio[pin], "The port has no such pin");
    return kelo_hal_gpio_read(resources->gpio[pin]);
}

void kelo_hal_serial_clear(KeloHalSerialHandle* handle, KeloHalSerialDirection direction) {
    uint32_t usr = serial_reg(handle, SOC_UART_USR);
    uint32_t srr = serial_reg(handle, SOC_UART_SRR);
    /* The direction is a bit mask, so one call can clear both FIFOs. Bytes still queued for
       sending are lost, and each wait runs without a timeout until the FIFO reads empty. */
    if(direction & KeloHalSerialDirectionTx) {
        kelo_hal_soc_write(srr, SOC_UART_SRR_XFR);
        while(!(kelo_hal_soc_read(usr) & SOC_UART_USR_TFE)) {
        }
    }
    if(direction & KeloHalSerialDirectionRx) {
        kelo_hal_soc_write(srr, SOC_UART_SRR_RFR);
        while(kelo_hal_soc_read(usr) & SOC_UART_USR_RFNE) {
        }
    }
}

void kelo_hal_serial_enable_fifo(KeloHalSerialHandle* handle) {
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_FCR), SOC_UART_FCR_FIFO_DMA1);
    /* In the 16550 layout the FIFO control register cannot be read back; its state shows in the
       identification register, and both bits must be set before the FIFOs are used. */
    uint32_t iir = serial_reg(handle, SOC_UART_IIR);
    while((kelo_hal_soc_read(iir) & SOC_UART_IIR_FIFOS_ENABLED) != SOC_UART_IIR_FIFOS_ENABLED) {
    }
}

void kelo_hal_serial_disable_fifo(KeloHalSerialHandle* handle) {
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_SFE), 0);
}

/* Register a receive callback first. The dispatch loop reads no data itself, so without a callback
   a received byte would keep its cause active and the loop would not end. */
void kelo_hal_serial_rx_interrupt_start(KeloHalSerialHandle* handle) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    kelo_hal_soc_set_bits(resources->periph + SOC_UART_IER,
                          KELO_HAL_SERIAL_IER_RX_DATA | KELO_HAL_SERIAL_IER_LINE_STATUS);
    /* A request left from earlier is dropped before the line opens. If data is already waiting,
       the UART still holds its request. */
    kelo_hal_soc_irq_clear_pending(resources->irqn);
    kelo_hal_soc_irq_enable(resources->irqn);
}

void kelo_hal_serial_rx_interrupt_stop(KeloHalSerialHandle* handle) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    /* The line is closed first, so no handler runs while the sources are being turned off. */
    kelo_hal_soc_irq_disable(resources->irqn);
    kelo_hal_soc_clear_bits(resources->periph + SOC_UART_IER,
                            KELO_HAL_SERIAL_IER_RX_DATA | KELO_HAL_SERIAL_IER_LINE_STATUS);
}

/* ---- DMA ---------------------------------------------------------------------------------- */

static void serial_dma_tx_complete(void* context) {
    /* The context is the handle passed to kelo_hal_serial_dma_init, so that handle must stay valid
       while transfers can complete. */
    KeloHalSerialHandle* handle = context;
    kelo_assert(handle);
    KeloHalSerial* serial = &kelo_hal_serial[handle->id];
    if(serial->tx_callback) {
        serial->tx_callback(handle, KeloHalSerialTxEventComplete, serial->tx_callback_context);
    }
}

static void serial_dma_rx_complete(void* context) {
    KeloHalSerialHandle* handle = context;
    kelo_assert(handle);
    KeloHalSerial* serial = &kelo_hal_serial[handle->id];
    if(serial->rx_callback) {
        /* Uses the same event as the FIFO interrupt, but here the bytes are already in the buffer
           given to kelo_hal_serial_dma_rx_start. A callback used for both paths must know which
           one is active, or it would look for them in the FIFO. */
        serial->rx_callback(handle, KeloHalSerialRxEventData, serial->rx_callback_context);
    }
}

static KeloHalDmaChannel serial_dma_channel(uint16_t channel) {
    kelo_check(channel < KeloHalDmaChannelMax, "The port has no DMA channel");
    return (KeloHalDmaChannel)channel;
}

/* Call this before the first DMA transfer, or its completion will not reach the port's callbacks.
   The critical section keeps interrupts out until both channels are connected. The ULP port fails
   the channel check. */
void kelo_hal_serial_dma_init(KeloHalSerialHandle* handle) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    KELO_CRITICAL_ENTER();
    kelo_hal_serial_dma_cancel_all_transactions(handle);
    kelo_hal_dma_set_callback(serial_dma_channel(resources->dma_tx_channel), serial_dma_tx_complete, handle);
    kelo_hal_dma_set_callback(serial_dma_channel(resources->dma_rx_channel), serial_dma_rx_complete, handle);
    KELO_CRITICAL_EXIT();
}

void kelo_hal_serial_dma_cancel_all_transactions(KeloHalSerialHandle* handle) {
    /* Writes only the UART's own register; the DMA controller's channels are not touched here. */
    kelo_hal_soc_write(serial_reg(handle, SOC_UART_DMASA), 1);
}

void kelo_hal_serial_dma_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    kelo_check(buffer);
    kelo_check(size >= 1 && size <= KELO_HAL_SERIAL_DMA_MAX, "DMA block must be 1 to 1024 bytes");
    /* The source address steps through the buffer while the destination stays on the transmit
       register. The buffer is used in place, so it must stay valid and unchanged until the
       completion event. */
    KeloHalDmaTransfer transfer = {
        .src_address = (uint32_t)(uintptr_t)buffer,
        .dst_address = resources->periph + SOC_UART_THR,
        .count = (uint32_t)size,
        .type = KeloHalDmaTransferTypeSimple,
        .src_width = KeloHalDmaDataWidth8,
        .dst_width = KeloHalDmaDataWidth8,
        .src_increment = KeloHalDmaAddressIncrement8,
        .dst_increment = KeloHalDmaAddressIncrementNone,
    };
    kelo_hal_dma_init_channel(serial_dma_channel(resources->dma_tx_channel), &transfer);
}

void kelo_hal_serial_dma_rx_start(KeloHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    const KeloHalSerialResources* resources = serial_resources(handle);
    kelo_check(buffer);
    kelo_check(size >= 1 && size <= KELO_HAL_SERIAL_DMA_MAX, "DMA block must be 1 to 1024 bytes");
    /* The mirror image of transmission: a fixed source register and an advancing buffer address.
       The block completes after `size` bytes, so a shorter message alone does not bring the
       callback. Until then the buffer belongs to the transfer. */
    KeloHalDmaTransfer transfer = {
        .src_address = resources->periph + SOC_UART_RBR,
        .dst_address = (uint32_t)(uintptr_t)buffer,
        .count = (uint32_t)size,
        .type = KeloHalDmaTransferTypeSimple,
        .src_width = KeloHalDmaDataWidth8,
        .dst_width = KeloHalDmaDataWidth8,
        .src_increment = KeloHalDmaAddressIncrementNone,
        .dst_increment = KeloHalDmaAddressIncrement8,
    };
    kelo_hal_dma_init_channel(serial_dma_channel(resources->dma_rx_channel), &transfer);
}

/* ---- Interrupt-driven receive ------------------------------------------------------------- */

static void serial_irq_dispatch(KeloHalSerialId id) {
    const KeloHalSerialResources* resources = &kelo_hal_serial_resources[id];
    /* One interrupt can have several causes, so the identity is read again after each one until
       none is left. The callback has to remove a data or timeout cause by reading bytes; otherwise
       the same cause returns on the next pass. */
    for(;;) {
        uint32_t identity = kelo_hal_soc_read(resources->periph + SOC_UART_IIR) & SOC_UART_IIR_ID_MASK;
        uint32_t event;
        switch(identity) {
        case SOC_UART_IIR_NONE:
            return;
        case SOC_UART_IIR_DATA:
            event = KeloHalSerialRxEventData;
            break;
        case SOC_UART_IIR_TIMEOUT:
            /* Bytes are waiting in the FIFO below its trigger level and no more have followed.
               Without this event the end of a short message would stay unread. */
            event = KeloHalSerialRxEventIdle;
            break;
        case SOC_UART_IIR_LINE: {
            /* Reading this register clears the line-status cause and its error bits, so it is read
               once and the copy is tested. An overrun together with a break gives both flags in a
               single event. */
            uint32_t lsr = kelo_hal_soc_read(resources->periph + SOC_UART_LSR);
            event = (lsr & SOC_UART_LSR_OE) ? KeloHalSerialRxEventOverrunError : 0;
            if(lsr & SOC_UART_LSR_FE) event |= KeloHalSerialRxEventFrameError;
            if(lsr & SOC_UART_LSR_BI) event |= KeloHalSerialRxEventBreak;
            break;
        }
        default:
            /* A cause that is not handled here would stay pending and keep the loop running, so
               the firmware stops instead. */
            kelo_crash();
        }
        KeloHalSerial* serial = &kelo_hal_serial[id];
        if(serial->rx_callback) {
            serial->rx_callback(serial->handle, (KeloHalSerialRxEvent)event, serial->rx_callback_context);
        }
    }
}

/* Entered by interrupt line number, 38 for this port. The three handlers differ only in the port
   id they pass on. */
void IRQ038_Handler(void) {
    serial_irq_dispatch(KeloHalSerialIdUsart0);
}

void IRQ039_Handler(void) {
    serial_irq_dispatch(KeloHalSerialIdUart1);
}

void IRQ012_Handler(void) {
    serial_irq_dispatch(KeloHalSerialIdUlpuart);
}
