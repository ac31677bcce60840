/* The port driver of the three UART controllers: configuration, polled write and read, block
 * transfers by DMA, and receive and transmit events reported from interrupt context. Ports
 * are owned through the serial control (kelo_hal_serial_control.h). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum __attribute__((packed)) {
    KeloHalSerialIdUsart0 = 0,
    KeloHalSerialIdUart1 = 1,
    KeloHalSerialIdUlpuart = 2,
    KeloHalSerialIdMax = 3, /* in the logging configuration: no log port */
} KeloHalSerialId;

typedef enum __attribute__((packed)) {
    KeloHalSerialDirectionNone = 0,
    KeloHalSerialDirectionTx = 1,
    KeloHalSerialDirectionRx = 2,
    KeloHalSerialDirectionTxRx = 3,
} KeloHalSerialDirection;

typedef enum __attribute__((packed)) {
    KeloHalSerialPinTx = 0,
    KeloHalSerialPinRx = 1,
    KeloHalSerialPinRts = 2,
    KeloHalSerialPinCts = 3,
    KeloHalSerialPinMax = 4,
} KeloHalSerialPin;

typedef enum __attribute__((packed)) {
    KeloHalSerialHwFlowControlNone = 0,
    KeloHalSerialHwFlowControlRtsCts = 1,
} KeloHalSerialHwFlowControl;

/* Bit flags; may be combined. */
typedef enum __attribute__((packed)) {
    KeloHalSerialRxEventData = 1,
    KeloHalSerialRxEventIdle = 2,
    KeloHalSerialRxEventBreak = 4,
    KeloHalSerialRxEventFrameError = 8,
    KeloHalSerialRxEventNoiseError = 16,
    KeloHalSerialRxEventOverrunError = 32,
} KeloHalSerialRxEvent;

typedef enum __attribute__((packed)) {
    KeloHalSerialTxEventComplete = 1,
} KeloHalSerialTxEvent;

/* One per port, owned by the serial control; owners hold pointers to it. */
typedef struct {
    KeloHalSerialId id;
    bool in_use;
} KeloHalSerialHandle;

/* Both called in interrupt context; only interrupt-safe work (set a flag, raise an event). */
typedef void (*KeloHalSerialRxCallback)(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void* context);
typedef void (*KeloHalSerialTxCallback)(KeloHalSerialHandle* handle, KeloHalSerialTxEvent event, void* context);

/* Lowest and highest rate the divisor allows at the 180 MHz core clock. */
#define KELO_HAL_SERIAL_BAUD_MIN 9600u
#define KELO_HAL_SERIAL_BAUD_MAX 11250000u
/* Largest block one DMA transfer moves. */
#define KELO_HAL_SERIAL_DMA_MAX 1024u

/* The port must not be initialised (check). Clocks, pins, rate, FIFO, no flow control,
 * both FIFOs cleared. */
void kelo_hal_serial_init(KeloHalSerialHandle* handle, uint32_t baud);
void kelo_hal_serial_deinit(KeloHalSerialHandle* handle);
bool kelo_hal_serial_is_baud_rate_supported(KeloHalSerialHandle* handle, uint32_t baud);
/* 8 data bits, 1 stop bit, no parity. */
void kelo_hal_serial_set_baud_rate(KeloHalSerialHandle* handle, uint32_t baud);
/* The divisor in 1/64 units for `baud` at `core_clock` Hz. */
uint32_t kelo_hal_serial_divisor_64(uint32_t core_clock, uint32_t baud);
void kelo_hal_serial_set_hw_flow_control(KeloHalSerialHandle* handle, KeloHalSerialHwFlowControl flow_control);
/* NULL clears. */
void kelo_hal_serial_set_rx_callback(KeloHalSerialHandle* handle, KeloHalSerialRxCallback callback, void* context);
void kelo_hal_serial_set_tx_callback(KeloHalSerialHandle* handle, KeloHalSerialTxCallback callback, void* context);

/* Polled write: bytes written before `timeout_ms` ran out (KeloWaitForever: no bound). A
 * timeout of 0 writes nothing. A finite timeout is at most 23,860 ms at the 180 MHz core
 * clock, the cycle counter's range (check); the same holds for tx_wait_complete. */
size_t kelo_hal_serial_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
/* True when the transmit FIFO became empty within the timeout. */
bool kelo_hal_serial_tx_wait_complete(KeloHalSerialHandle* handle, uint32_t timeout_ms);
/* The wait's predicate; `context` is the port's register block. */
bool kelo_hal_serial_is_tx_complete(void* context);
bool kelo_hal_serial_rx_available(KeloHalSerialHandle* handle);
uint8_t kelo_hal_serial_rx(KeloHalSerialHandle* handle);
/* Current level of one of the port's pins (a port without the pin: check failure). */
bool kelo_hal_serial_get_pin_state(KeloHalSerialHandle* handle, KeloHalSerialPin pin);
void kelo_hal_serial_clear(KeloHalSerialHandle* handle, KeloHalSerialDirection direction);
void kelo_hal_serial_enable_fifo(KeloHalSerialHandle* handle);
void kelo_hal_serial_disable_fifo(KeloHalSerialHandle* handle);

/* Interrupt-driven receive: enables (or disables) the controller's receive-data and
 * line-status interrupts, delivered to the rx callback. */
void kelo_hal_serial_rx_interrupt_start(KeloHalSerialHandle* handle);
void kelo_hal_serial_rx_interrupt_stop(KeloHalSerialHandle* handle);

/* DMA (USART0 and UART1 only). */
void kelo_hal_serial_dma_init(KeloHalSerialHandle* handle);
void kelo_hal_serial_dma_cancel_all_transactions(KeloHalSerialHandle* handle);
/* 1 <= size <= 1024 (check). Returns at once; completion calls the tx callback with
 * KeloHalSerialTxEventComplete. `buffer` must stay valid until then. */
void kelo_hal_serial_dma_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t size);
/* 1 <= size <= 1024 (check). Completion, after exactly `size` bytes, calls the rx callback
 * with KeloHalSerialRxEventData. */
void kelo_hal_serial_dma_rx_start(KeloHalSerialHandle* handle, uint8_t* buffer, size_t size);

#ifdef __cplusplus
}
#endif
