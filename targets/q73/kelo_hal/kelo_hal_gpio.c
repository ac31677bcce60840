/*
 * Configures pins of three types, HP, ULP and UULP, and routes their edge interrupts to registered
 * callbacks. Pin setup and level changes are read-modify-write sequences on registers, guarded by
 * critical sections. For HP and ULP pins, registering takes a free slot whose index is also the
 * interrupt line, while a UULP pin uses the slot of its own number. The interrupt handlers look up
 * the same tables by line or pin, so a slot and its control register have to change together.
 */
#include "kelo_hal/kelo_hal_gpio.h"

#include <stddef.h>

#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

typedef struct {
    /* The caller's pointer is kept and read again on removal, so the GpioPin must outlive the
       registration. */
    const GpioPin* gpio; /* NULL while the slot is free */
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

/* No pin is stored here, because the slot index is the pin number. */
typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterruptUulp;

static GpioInterrupt gpio_interrupt_hp[GPIO_INTERRUPT_HP_ULP_SLOTS];
static GpioInterrupt gpio_interrupt_ulp[GPIO_INTERRUPT_HP_ULP_SLOTS];
static GpioInterruptUulp gpio_interrupt_uulp[GPIO_INTERRUPT_UULP_SLOTS];

/* Empties the software tables and leaves the interrupt registers as they are. Calling it later
   would drop existing registrations, so it belongs before the first
   kelo_hal_gpio_add_int_callback. */
void kelo_hal_gpio_power_on(void) {
    for(uint32_t i = 0; i < GPIO_INTERRUPT_HP_ULP_SLOTS; i++) {
        gpio_interrupt_hp[i] = (GpioInterrupt){NULL, NULL, NULL};
        gpio_interrupt_ulp[i] = (GpioInterrupt){NULL, NULL, NULL};
    }
    for(uint32_t i = 0; i < GPIO_INTERRUPT_UULP_SLOTS; i++) {
        gpio_interrupt_uulp[i] = (GpioInterruptUulp){NULL, NULL};
    }
}

/* The register found here holds a pin's function, direction and level alike, so init, read and
   write all come through this lookup. The pin range is checked per type, and an unknown type falls
   out of the switch into the crash. */
static uint32_t gpio_pin_config_address(const GpioPin* pin) {
    switch(pin->type) {
    case GpioTypeHp:
        kelo_check(pin->pin < SOC_HP_PIN_COUNT);
        return SOC_HP_PIN_CONFIG(pin->pin);
    case GpioTypeUlp:
        kelo_check(pin->pin < SOC_ULP_PIN_COUNT);
        return SOC_ULP_PIN_CONFIG(pin->pin);
    case GpioTypeUulp:
        kelo_check(pin->pin < SOC_UULP_PIN_COUNT);
        return SOC_UULP_PIN_CONFIG(pin->pin);
    }
    kelo_crash("Invalid GPIO type");
}

/* Changes the pad fields named here and writes the other bits back as read. The drive field is
   cleared whatever the caller asked for, and the pull enum value goes straight into its field, so
   the enum must keep matching the register encoding. */
static void gpio_pad_config(uint32_t address, GpioPull pull, GpioSpeed speed) {
    uint32_t pad = kelo_hal_soc_read(address);
    pad |= SOC_PAD_REN;
    pad = (pad & ~SOC_PAD_SLEW) | (speed == GpioSpeedHigh ? SOC_PAD_SLEW : 0);
    pad = (pad & ~SOC_PAD_PULL_MASK) | ((uint32_t)pull << SOC_PAD_PULL_SHIFT);
    pad &= ~SOC_PAD_DRIVE_MASK;
    kelo_hal_soc_write(address, pad);
}

/* An input is the state with output enable left clear; open drain sets both the output enable and
   open drain bits. All three fields are cleared first so that nothing of an earlier mode remains. */
static void gpio_mode_config(uint32_t address, GpioMode mode, GpioAltFn alt_fn) {
    uint32_t config = kelo_hal_soc_read(address);
    config &= ~(SOC_PIN_FUNCTION_MASK | SOC_PIN_OUTPUT_ENABLE | SOC_PIN_OPEN_DRAIN);
    config |= (uint32_t)alt_fn & SOC_PIN_FUNCTION_MASK;
    if(mode != GpioModeInput) config |= SOC_PIN_OUTPUT_ENABLE;
    if(mode == GpioModeOutputOpenDrain) config |= SOC_PIN_OPEN_DRAIN;
    kelo_hal_soc_write(address, config);
}

void kelo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    kelo_check(pin);
    kelo_check((uint32_t)mode <= GpioModeOutputOpenDrain);
    kelo_check((uint32_t)pull <= GpioPullDown);
    kelo_check((uint32_t)speed <= GpioSpeedHigh);
    kelo_check(alt_fn <= 15);
    /* One critical section spans the pad and the mode update, so other code that honours it cannot
       see or overwrite a half-configured pin. */
    KELO_CRITICAL_ENTER();
    switch(pin->type) {
    case GpioTypeHp:
        kelo_check(pin->pin < SOC_HP_PIN_COUNT);
        gpio_pad_config(SOC_HP_PAD_CONFIG(pin->pin), pull, speed);
        break;
    case GpioTypeUlp:
        kelo_check(pin->pin < SOC_ULP_PIN_COUNT);
        gpio_pad_config(SOC_ULP_PAD_CONFIG(pin->pin), pull, speed);
        break;
    case GpioTypeUulp:
        /* This type has no pad register write, so a pull request is rejected, while speed is
           accepted without effect. */
        kelo_check(pull == GpioPullNo, "UULP pins have no pull resistors");
        break;
    default:
        kelo_crash("Invalid GPIO type");
    }
    gpio_mode_config(gpio_pin_config_address(pin), mode, alt_fn);
    KELO_CRITICAL_EXIT();
}

void kelo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    kelo_hal_gpio_init_ex(pin, mode, pull, speed, 0);
}

void kelo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    kelo_hal_gpio_init_ex(pin, mode, GpioPullNo, GpioSpeedLow, 0);
}

void kelo_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn) {
    kelo_check(ulp_pin && ulp_pin->type == GpioTypeUlp && ulp_pin->pin < SOC_ULP_PIN_COUNT);
    kelo_check(alt_fn <= 15);
    /* Replaces the whole register: the function number in the low four bits with bit 4 set, so
       alt_fn 6 writes 0x16. The ULP pin's own mode is not changed here. */
    kelo_hal_soc_write(SOC_ULP_ON_HP(ulp_pin->pin), ((uint32_t)alt_fn & 0xFu) | (1u << 4));
}

/* A single register read needs no critical section. */
bool kelo_hal_gpio_read(const GpioPin* pin) {
    kelo_check(pin);
    return (kelo_hal_soc_read(gpio_pin_config_address(pin)) & SOC_PIN_IN) != 0;
}

void kelo_hal_gpio_write(const GpioPin* pin, bool level) {
    kelo_check(pin);
    uint32_t address = gpio_pin_config_address(pin);
    KELO_CRITICAL_ENTER();
    /* The input bit is dropped from the value written back; function and direction bits are kept.
       The critical section stops a concurrent change to the same register from being lost between
       read and write. */
    uint32_t config = kelo_hal_soc_read(address) & ~SOC_PIN_IN;
    kelo_hal_soc_write(address, level ? (config | SOC_PIN_OUT) : (config & ~SOC_PIN_OUT));
    KELO_CRITICAL_EXIT();
}

static uint32_t gpio_condition_bits(GpioCondition cond) {
    switch(cond) {
    case GpioConditionRise:
        return SOC_INT_RISE;
    case GpioConditionFall:
        return SOC_INT_FALL;
    case GpioConditionRiseFall:
        return SOC_INT_RISE | SOC_INT_FALL;
    }
    kelo_crash("Invalid GPIO condition");
}

/* Adding the same HP or ULP pin twice takes two slots, whereas a second call for a UULP pin
   replaces the first callback. The edge condition is resolved before the critical section, so an
   invalid one crashes before any slot is taken. */
void kelo_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition cond, GpioExtiCallback callback, void* context) {
    kelo_check(pin);
    kelo_check(callback);
    uint32_t edges = gpio_condition_bits(cond);
    KELO_CRITICAL_ENTER();
    if(pin->type == GpioTypeHp || pin->type == GpioTypeUlp) {
        kelo_check(pin->pin < (pin->type == GpioTypeHp ? SOC_HP_PIN_COUNT : SOC_ULP_PIN_COUNT));
        GpioInterrupt* slots = pin->type == GpioTypeHp ? gpio_interrupt_hp : gpio_interrupt_ulp;
        /* The first free slot wins, so gaps left by removals are reused. The index found also
           picks the control and status registers. */
        uint32_t line = 0;
        while(line < GPIO_INTERRUPT_HP_ULP_SLOTS && slots[line].gpio) line++;
        if(line == GPIO_INTERRUPT_HP_ULP_SLOTS) {
            kelo_crash("Maximum HP/ULP interrupt count exceeded");
        }
        slots[line] = (GpioInterrupt){pin, callback, context};
        uint32_t ctrl = pin->type == GpioTypeHp ? SOC_HP_INT_CTRL(line) : SOC_ULP_INT_CTRL(line);
        uint32_t status = pin->type == GpioTypeHp ? SOC_HP_INT_STATUS(line) : SOC_ULP_INT_STATUS(line);
        /* The slot is already filled and a stale pending flag is cleared before the control write
           arms the edges. In another order, the handler could run for an old event or find no
           callback. */
        kelo_hal_soc_write(status, SOC_INT_PENDING);
        kelo_hal_soc_write(ctrl, (pin->pin & SOC_INT_PIN_MASK) | edges);
    } else if(pin->type == GpioTypeUulp) {
        kelo_check(pin->pin < GPIO_INTERRUPT_UULP_SLOTS);
        gpio_interrupt_uulp[pin->pin] = (GpioInterruptUulp){callback, context};
        kelo_hal_soc_write(SOC_UULP_INT_STATUS(pin->pin), SOC_INT_PENDING);
        kelo_hal_soc_write(SOC_UULP_INT_CTRL(pin->pin), edges);
    } else {
        kelo_crash("Invalid GPIO type");
    }
    KELO_CRITICAL_EXIT();
}

/* Pins are matched by type and number, not by pointer, so a different GpioPin describing the same
   pin works. Removing an HP or ULP pin that has no registration changes nothing. */
void kelo_hal_gpio_remove_int_callback(const GpioPin* pin) {
    kelo_check(pin);
    KELO_CRITICAL_ENTER();
    if(pin->type == GpioTypeUulp) {
        kelo_check(pin->pin < GPIO_INTERRUPT_UULP_SLOTS);
        /* Disarm the edges before emptying the slot, the reverse of the order used when adding. */
        kelo_hal_soc_write(SOC_UULP_INT_CTRL(pin->pin), 0);
        gpio_interrupt_uulp[pin->pin] = (GpioInterruptUulp){NULL, NULL};
    } else {
        GpioInterrupt* slots = pin->type == GpioTypeHp ? gpio_interrupt_hp : gpio_interrupt_ulp;
        /* The search goes on after a match, which releases all slots held by a pin that was added
           more than once. */
        for(uint32_t line = 0; line < GPIO_INTERRUPT_HP_ULP_SLOTS; line++) {
            const GpioPin* p = slots[line].gpio;
            if(p && p->type == pin->type && p->pin == pin->pin) {
                kelo_hal_soc_write(pin->type == GpioTypeHp ? SOC_HP_INT_CTRL(line) : SOC_ULP_INT_CTRL(line), 0);
                slots[line] = (GpioInterrupt){NULL, NULL, NULL};
            }
        }
    }
    KELO_CRITICAL_EXIT();
}

/* ---- Dispatch --------------------------------------------------------------------------- */

static void gpio_hp_dispatch(uint32_t line) {
    /* Working on a copy lets the callback remove or replace its own registration without
       disturbing this call. The line needs no pending check, since its vector already identifies
       it. */
    GpioInterrupt slot = gpio_interrupt_hp[line];
    if(slot.callback) slot.callback(slot.context);
    kelo_hal_soc_write(SOC_HP_INT_STATUS(line), SOC_INT_PENDING);
}

/* One vector per HP line: the number passed must equal the slot index chosen at registration, not
   the pin number. */
void kelo_hal_gpio_hp0_handler(void) { gpio_hp_dispatch(0); }
void kelo_hal_gpio_hp1_handler(void) { gpio_hp_dispatch(1); }
void kelo_hal_gpio_hp2_handler(void) { gpio_hp_dispatch(2); }
void kelo_hal_gpio_hp3_handler(void) { gpio_hp_dispatch(3); }
void kelo_hal_gpio_hp4_handler(void) { gpio_hp_dispatch(4); }
void kelo_hal_gpio_hp5_handler(void) { gpio_hp_dispatch(5); }
void kelo_hal_gpio_hp6_handler(void) { gpio_hp_dispatch(6); }
void kelo_hal_gpio_hp7_handler(void) { gpio_hp_dispatch(7); }

/* The ULP lines share this one vector, so each line's status is read to find those that fired.
   Several can be served in one entry, lowest line first. */
void kelo_hal_gpio_ulp_handler(void) {
    for(uint32_t line = 0; line < GPIO_INTERRUPT_HP_ULP_SLOTS; line++) {
        if(kelo_hal_soc_read(SOC_ULP_INT_STATUS(line)) & SOC_INT_PENDING) {
            GpioInterrupt slot = gpio_interrupt_ulp[line];
            if(slot.callback) slot.callback(slot.context);
            kelo_hal_soc_write(SOC_ULP_INT_STATUS(line), SOC_INT_PENDING);
        }
    }
}

/* Works like the ULP handler, but the loop index is the pin number itself. A pending pin without a
   callback is still acknowledged. */
void kelo_hal_gpio_uulp_handler(void) {
    for(uint32_t pin = 0; pin < GPIO_INTERRUPT_UULP_SLOTS; pin++) {
        if(kelo_hal_soc_read(SOC_UULP_INT_STATUS(pin)) & SOC_INT_PENDING) {
            GpioInterruptUulp slot = gpio_interrupt_uulp[pin];
            if(slot.callback) slot.callback(slot.context);
            kelo_hal_soc_write(SOC_UULP_INT_STATUS(pin), SOC_INT_PENDING);
        }
    }
}

void kelo_hal_gpio_group_handler(void) {
    kelo_crash("Not implemented");
}
