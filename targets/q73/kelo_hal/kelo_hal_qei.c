/*
 * Turns the quadrature counter into signed movement reports, made from the interrupt handler. At
 * rest the handler waits for a position event; the first one reports the movement and switches to
 * velocity events. Each "over" event then reports further movement, and a "less" event returns to
 * rest with the counter and the stored position both at 0. The state decides whether
 * kelo_hal_qei_process reports or only resets, so the handler sets it before each call.
 */
#include "kelo_hal/kelo_hal_qei.h"

#include <stddef.h>

#include "kelo/core/check.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_interrupt.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

#define QEI_START_EVENTS (SOC_QEI_INT_POS_RESET | SOC_QEI_INT_POS_MATCH)         /* 0x11 */
#define QEI_VELOCITY_EVENTS (SOC_QEI_INT_VELOCITY_LESS | SOC_QEI_INT_VELOCITY_OVER) /* 0x28 */

/* Init resets only the state and position, so a callback registered before it is kept. */
static KeloHalQei kelo_hal_qei;

void kelo_hal_qei_power_on(void) {
    kelo_hal_qei = (KeloHalQei){HalQeiStateIDLE, 0, NULL, NULL};
}

KeloHalQeiState kelo_hal_qei_get_state(void) {
    return kelo_hal_qei.state;
}

void kelo_hal_qei_process(uint16_t pos) {
    if(kelo_hal_qei.state == HalQeiStateIDLE) {
        kelo_hal_qei.pos = 0;
        return;
    }
    /* The difference is taken modulo 65536 and read as signed, so a counter wrap does no harm:
       from 65534 to 1 gives 3, from 1 to 65534 gives -3. It holds for movements of up to 32767
       counts between calls. */
    int16_t delta = (int16_t)(uint16_t)(pos - kelo_hal_qei.pos);
    if(delta != 0 && kelo_hal_qei.delta_pos_callback) {
        kelo_hal_qei.delta_pos_callback(delta, kelo_hal_qei.context);
    }
    /* Stored even without a callback, so a callback registered later does not receive old
       movement. */
    kelo_hal_qei.pos = pos;
}

static uint16_t qei_position(void) {
    return (uint16_t)kelo_hal_soc_read(SOC_QEI_POSITION);
}

static void qei_isr(void* context) {
    (void)context;
    /* The three blocks below work on this one snapshot in order; if it holds both velocity events,
       the decoder ends up idle. */
    uint32_t status = kelo_hal_soc_read(SOC_QEI_INTR_STATUS);
    if(status & QEI_START_EVENTS) {
        if(kelo_hal_qei.state == HalQeiStateIDLE) {
            /* Leaving IDLE first makes the next call report. The stored position is 0 at rest, so
               the counter value is itself the movement: 65535 is reported as -1. */
            kelo_hal_qei.state = HalQeiStateStart;
            kelo_hal_qei_process(qei_position());
            kelo_hal_soc_write(SOC_QEI_INTR_MASK, QEI_START_EVENTS);
            kelo_hal_soc_write(SOC_QEI_INTR_UNMASK, QEI_VELOCITY_EVENTS);
            kelo_hal_soc_write(SOC_QEI_VELOCITY_CTRL, 1);
            /* Drops velocity events latched earlier, which would otherwise be taken for the
               movement just begun. */
            kelo_hal_soc_write(SOC_QEI_INTR_ACK, QEI_VELOCITY_EVENTS);
        }
        kelo_hal_soc_write(SOC_QEI_INTR_ACK, QEI_START_EVENTS);
    }
    if(status & SOC_QEI_INT_VELOCITY_OVER) {
        kelo_hal_qei.state = HalQeiStateRotation;
        kelo_hal_qei_process(qei_position());
        kelo_hal_soc_write(SOC_QEI_INTR_ACK, SOC_QEI_INT_VELOCITY_OVER);
    }
    if(status & SOC_QEI_INT_VELOCITY_LESS) {
        /* Set before the call, which therefore only zeroes the stored position, in step with the
           counter cleared below. */
        kelo_hal_qei.state = HalQeiStateIDLE;
        kelo_hal_qei_process(qei_position());
        kelo_hal_soc_write(SOC_QEI_VELOCITY_CTRL, 0);
        kelo_hal_soc_write(SOC_QEI_INTR_ACK, QEI_VELOCITY_EVENTS);
        kelo_hal_soc_write(SOC_QEI_INTR_MASK, QEI_VELOCITY_EVENTS);
        kelo_hal_soc_write(SOC_QEI_POSITION, 0);
        kelo_hal_soc_write(SOC_QEI_INTR_UNMASK, QEI_START_EVENTS);
    }
}

void kelo_hal_qei_init(void) {
    kelo_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedLow, 6);
    kelo_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedLow, 6);
    kelo_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow, 3);
    kelo_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedLow, 3);
    kelo_hal_bus_enable(KeloHalBusQEI_PCLK);
    kelo_hal_qei.state = HalQeiStateIDLE;
    kelo_hal_qei.pos = 0;
    kelo_hal_soc_write(SOC_QEI_MODE, 1);
    kelo_hal_soc_write(SOC_QEI_CLK_FREQ, 0x1FF);
    kelo_hal_soc_write(SOC_QEI_DELTA_TIME, 10000);
    /* The counter is cleared at rest, so a match at 1 comes with the first count up. */
    kelo_hal_soc_write(SOC_QEI_POS_MATCH, 1);
    kelo_hal_soc_write(SOC_QEI_VELOCITY_THRESHOLD, 1);
    kelo_hal_soc_write(SOC_QEI_INTR_UNMASK, QEI_START_EVENTS);
    kelo_hal_soc_write(SOC_QEI_INTR_MASK, SOC_QEI_INT_VELOCITY_OVER);
    /* Registered last, because this enables the line. The id must be free, so a second init fails
       the check. */
    kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdQEI, KeloHalInterruptPriorityNormal, qei_isr, NULL);
}

void kelo_hal_qei_set_delta_pos_callback(KeloHalQeiDeltaPosCallback callback, void* context) {
    if(!callback) {
        kelo_crash("KeloHalQei callback pointer NULL");
    }
    kelo_hal_qei.delta_pos_callback = callback;
    kelo_hal_qei.context = context;
}
