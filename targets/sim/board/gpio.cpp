/* The GPIO blocks: pad and pin configuration of the HP, ULP and UULP pins, pin levels, and
 * the pin-interrupt lines (8 HP, 8 ULP, one per UULP pin) with their edge detection.
 *
 * A pin's level is, in this order: what the world drives on it (buttons and selector switch,
 * active low with an external pull-up; CTS of the host link, held low by a present host; a
 * test's drive), what the firmware drives when the pin is an output, or its pull (floating
 * reads low). Every change of a level is an edge for the lines bound to the pin. */
#include "board_i.h"

namespace sim_board {

namespace {

constexpr uint32_t kUsart0CtsPin = 56;
constexpr uint32_t kLedPins[3] = {7, 11, 15};
constexpr uint32_t kPwmFunction = 10;

/* World wiring of the input pins (active low). */
struct Wire {
    PinKind kind;
    uint32_t pin;
};
// Indexed by button number, in step with board.button_pressed, so the order is the wiring: the
// second button is on UULP pin 3 and the third on UULP pin 2.
constexpr Wire kButtonPins[3] = {{PinKind::Uulp, 1}, {PinKind::Uulp, 3}, {PinKind::Uulp, 2}};
// Indexed by the numeric value of SwitchPosition, so the order here must follow that enum.
constexpr Wire kSwitchPins[5] = {
    {PinKind::Hp, 50}, {PinKind::Ulp, 7}, {PinKind::Uulp, 0}, {PinKind::Ulp, 6}, {PinKind::Hp, 51}};

/* -1: the world leaves the pin alone; else the level it drives. Under board.lock. */
int world_drive_locked(PinKind kind, uint32_t pin) {
    // Button and switch pins are settled first and give 0 or 1 in every case, so a drive set by a
    // test on one of these pins has no effect.
    for(uint32_t b = 0; b < 3; b++) {
        if(kButtonPins[b].kind == kind && kButtonPins[b].pin == pin) return board.button_pressed[b] ? 0 : 1;
    }
    // The contact whose index equals switch_pos is pulled to 0 and the others read 1. With
    // position 2, UULP pin 0 is low and the other four are high.
    for(uint32_t s = 0; s < 5; s++) {
        if(kSwitchPins[s].kind == kind && kSwitchPins[s].pin == pin) {
            return board.switch_pos == (SwitchPosition)s ? 0 : 1;
        }
    }
    // 0 is a real low level here, so an undriven pin must hold -1; a zero-filled array would mean
    // every pin is held low.
    int8_t drive = kind == PinKind::Hp ? board.hp_drive[pin] : kind == PinKind::Ulp ? board.ulp_drive[pin] : board.uulp_drive[pin];
    if(drive >= 0) return drive;
    // Tested after the explicit drive, so a test can force CTS high even while a peer is attached.
    if(kind == PinKind::Hp && pin == kUsart0CtsPin && board.peer) return 0;
    return -1;
}

// Takes board.lock itself, so a caller must not already hold it: the mutex is not recursive. The
// lock covers only the world's part; the register fields read afterwards belong to the CPU side.
bool compute_level(PinKind kind, uint32_t pin) {
    int drive;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        drive = world_drive_locked(kind, pin);
    }
    if(drive >= 0) return drive != 0;
    uint32_t config = kind == PinKind::Hp ? board.gpio.hp_pin[pin] : kind == PinKind::Ulp ? board.gpio.ulp_pin[pin] : board.gpio.uulp_pin[pin];
    bool output = (config & SOC_PIN_OUTPUT_ENABLE) != 0;
    bool out_high = (config & SOC_PIN_OUT) != 0;
    // An open-drain output can only pull low. With the output bit high it lets go of the pin, and
    // the level then comes from the pull below.
    if(output && !((config & SOC_PIN_OPEN_DRAIN) && out_high)) return out_high;
    if(kind == PinKind::Uulp) return false; /* no pull on UULP pads */
    uint32_t pad = kind == PinKind::Hp ? board.gpio.hp_pad[pin] : board.gpio.ulp_pad[pin];
    // Only pull setting 1 reads high; the other settings read low.
    return ((pad & SOC_PAD_PULL_MASK) >> SOC_PAD_PULL_SHIFT) == 1u;
}

// A line with both edge bits set matches either direction, and one with neither stays silent.
bool edge_matches(uint32_t ctrl, bool rising) {
    return (ctrl & (rising ? SOC_INT_RISE : SOC_INT_FALL)) != 0;
}

// Turns a level change into interrupts by comparing with the level cached at the last check. The
// cache is updated before any raise_irq, because raising may switch to another task that comes
// back here and would otherwise see the same edge again.
void check_pin(PinKind kind, uint32_t pin) {
    bool level = compute_level(kind, pin);
    bool* cached = kind == PinKind::Hp ? &board.gpio.hp_level[pin] : kind == PinKind::Ulp ? &board.gpio.ulp_level[pin] : &board.gpio.uulp_level[pin];
    if(*cached == level) return;
    *cached = level;
    bool rising = level;
    Gpio& g = board.gpio;
    // A UULP line is tied to the pin of the same number, so no pin field is compared, and all
    // these lines share one interrupt.
    if(kind == PinKind::Uulp) {
        if(edge_matches(g.uulp_int_ctrl[pin], rising)) {
            g.uulp_int_status[pin] |= SOC_INT_PENDING;
            raise_irq(SOC_UULP_GPIO_IRQ);
        }
        return;
    }
    // The search goes on after a match, since several lines may be bound to the same pin, for
    // example one for each edge.
    for(uint32_t line = 0; line < 8; line++) {
        uint32_t ctrl = kind == PinKind::Hp ? g.hp_int_ctrl[line] : g.ulp_int_ctrl[line];
        if((ctrl & SOC_INT_PIN_MASK) != pin || !edge_matches(ctrl, rising)) continue;
        // Each HP line has its own interrupt. The ULP lines share one, so a handler has to look at
        // the status registers to tell them apart.
        if(kind == PinKind::Hp) {
            g.hp_int_status[line] |= SOC_INT_PENDING;
            raise_irq(SOC_HP_GPIO_IRQ(line));
        } else {
            g.ulp_int_status[line] |= SOC_INT_PENDING;
            raise_irq(SOC_ULP_GPIO_IRQ);
        }
    }
}

bool is_led_pin(uint32_t pin) {
    return pin == kLedPins[0] || pin == kLedPins[1] || pin == kLedPins[2];
}

/* Address decoding: a register array at `base` with `count` words. */
bool in_array(uint32_t address, uint32_t base, uint32_t count, uint32_t stride, uint32_t* index) {
    // With a stride of 8, offset 16 gives index 2, while offset 20 is refused and left for another
    // array to claim. The index is written only on a match.
    if(address < base || address >= base + count * stride || (address - base) % stride != 0) return false;
    *index = (address - base) / stride;
    return true;
}

}  // namespace

// The registers are cleared first because the levels are computed from them. Filling the cache
// directly, without check_pin, means that a released button, which reads high, raises no rising
// edge at reset.
void gpio_reset() {
    board.gpio = Gpio{};
    for(uint32_t p = 0; p < SOC_HP_PIN_COUNT; p++) board.gpio.hp_level[p] = compute_level(PinKind::Hp, p);
    for(uint32_t p = 0; p < SOC_ULP_PIN_COUNT; p++) board.gpio.ulp_level[p] = compute_level(PinKind::Ulp, p);
    for(uint32_t p = 0; p < SOC_UULP_PIN_COUNT; p++) board.gpio.uulp_level[p] = compute_level(PinKind::Uulp, p);
}

// These ranges are wider than the registers decoded below; an address inside them that matches no
// array reads 0 and ignores writes.
bool gpio_owns(uint32_t address) {
    return (address >= 0x46004000u && address < 0x46005000u) ||  /* HP pads, pad selection */
           (address >= 0x46130000u && address < 0x46132000u) ||  /* HP pins, HP lines */
           (address >= 0x2404A000u && address < 0x2404A100u) ||  /* ULP pads */
           (address >= 0x2404C000u && address < 0x2404F000u);    /* ULP, UULP pins and lines */
}

uint32_t gpio_read(uint32_t address) {
    Gpio& g = board.gpio;
    uint32_t i;
    if(address == SOC_PAD_SELECT) return g.pad_select;
    if(in_array(address, SOC_HP_PAD_CONFIG(0), SOC_HP_PIN_COUNT, 4, &i)) return g.hp_pad[i];
    if(in_array(address, SOC_ULP_PAD_CONFIG(0), SOC_ULP_PIN_COUNT, 4, &i)) return g.ulp_pad[i];
    if(in_array(address, SOC_HP_PIN_CONFIG(0), SOC_HP_PIN_COUNT, 4, &i)) {
        // The input bit is worked out at each read and is stripped from writes, so it is not kept
        // in the stored register.
        return (g.hp_pin[i] & ~SOC_PIN_IN) | (compute_level(PinKind::Hp, i) ? SOC_PIN_IN : 0u);
    }
    if(in_array(address, SOC_ULP_PIN_CONFIG(0), SOC_ULP_PIN_COUNT, 4, &i)) {
        return (g.ulp_pin[i] & ~SOC_PIN_IN) | (compute_level(PinKind::Ulp, i) ? SOC_PIN_IN : 0u);
    }
    if(in_array(address, SOC_UULP_PIN_CONFIG(0), SOC_UULP_PIN_COUNT, 4, &i)) {
        return (g.uulp_pin[i] & ~SOC_PIN_IN) | (compute_level(PinKind::Uulp, i) ? SOC_PIN_IN : 0u);
    }
    if(in_array(address, SOC_ULP_ON_HP(0), SOC_ULP_PIN_COUNT, 4, &i)) return g.ulp_on_hp[i];
    if(in_array(address, SOC_HP_INT_CTRL(0), 8, 8, &i)) return g.hp_int_ctrl[i];
    if(in_array(address, SOC_HP_INT_STATUS(0), 8, 8, &i)) return g.hp_int_status[i];
    if(in_array(address, SOC_ULP_INT_CTRL(0), 8, 8, &i)) return g.ulp_int_ctrl[i];
    if(in_array(address, SOC_ULP_INT_STATUS(0), 8, 8, &i)) return g.ulp_int_status[i];
    if(in_array(address, SOC_UULP_INT_CTRL(0), 4, 8, &i)) return g.uulp_int_ctrl[i];
    if(in_array(address, SOC_UULP_INT_STATUS(0), 4, 8, &i)) return g.uulp_int_status[i];
    return 0;
}

void gpio_write(uint32_t address, uint32_t value) {
    Gpio& g = board.gpio;
    uint32_t i;
    if(address == SOC_PAD_SELECT) {
        g.pad_select = value;
    } else if(in_array(address, SOC_HP_PAD_CONFIG(0), SOC_HP_PIN_COUNT, 4, &i)) {
        g.hp_pad[i] = value;
        // A new pull setting can change the level of an undriven input, so it may raise an edge
        // just as a pin write can.
        check_pin(PinKind::Hp, i);
    } else if(in_array(address, SOC_ULP_PAD_CONFIG(0), SOC_ULP_PIN_COUNT, 4, &i)) {
        g.ulp_pad[i] = value;
        check_pin(PinKind::Ulp, i);
    } else if(in_array(address, SOC_HP_PIN_CONFIG(0), SOC_HP_PIN_COUNT, 4, &i)) {
        g.hp_pin[i] = value & ~SOC_PIN_IN;
        check_pin(PinKind::Hp, i);
        // The LED depends on the function and output enable of its pins as well as on the PWM.
        if(is_led_pin(i)) led_update();
    } else if(in_array(address, SOC_ULP_PIN_CONFIG(0), SOC_ULP_PIN_COUNT, 4, &i)) {
        g.ulp_pin[i] = value & ~SOC_PIN_IN;
        check_pin(PinKind::Ulp, i);
    } else if(in_array(address, SOC_UULP_PIN_CONFIG(0), SOC_UULP_PIN_COUNT, 4, &i)) {
        g.uulp_pin[i] = value & ~SOC_PIN_IN;
        check_pin(PinKind::Uulp, i);
    } else if(in_array(address, SOC_ULP_ON_HP(0), SOC_ULP_PIN_COUNT, 4, &i)) {
        g.ulp_on_hp[i] = value;
    } else if(in_array(address, SOC_HP_INT_CTRL(0), 8, 8, &i)) {
        // Binding a line raises nothing by itself; a pin that is already low has to change level
        // before the line fires.
        g.hp_int_ctrl[i] = value;
    } else if(in_array(address, SOC_HP_INT_STATUS(0), 8, 8, &i)) {
        // Writing 1 to the pending bit clears it, and writing 0 leaves it set.
        g.hp_int_status[i] &= ~(value & SOC_INT_PENDING);
    } else if(in_array(address, SOC_ULP_INT_CTRL(0), 8, 8, &i)) {
        g.ulp_int_ctrl[i] = value;
    } else if(in_array(address, SOC_ULP_INT_STATUS(0), 8, 8, &i)) {
        g.ulp_int_status[i] &= ~(value & SOC_INT_PENDING);
    } else if(in_array(address, SOC_UULP_INT_CTRL(0), 4, 8, &i)) {
        g.uulp_int_ctrl[i] = value;
    } else if(in_array(address, SOC_UULP_INT_STATUS(0), 4, 8, &i)) {
        g.uulp_int_status[i] &= ~(value & SOC_INT_PENDING);
    }
}

// Must be called without board.lock, which each check takes for itself. Only the level at this
// moment counts: a press and release that both happen before the call leave no edge.
void gpio_world_changed() {
    for(uint32_t p = 0; p < SOC_HP_PIN_COUNT; p++) check_pin(PinKind::Hp, p);
    for(uint32_t p = 0; p < SOC_ULP_PIN_COUNT; p++) check_pin(PinKind::Ulp, p);
    for(uint32_t p = 0; p < SOC_UULP_PIN_COUNT; p++) check_pin(PinKind::Uulp, p);
}

bool gpio_level(PinKind kind, uint32_t pin) {
    return compute_level(kind, pin);
}

bool gpio_pin_is_output_fn(PinKind kind, uint32_t pin, uint32_t function) {
    uint32_t config = kind == PinKind::Hp ? board.gpio.hp_pin[pin] : kind == PinKind::Ulp ? board.gpio.ulp_pin[pin] : board.gpio.uulp_pin[pin];
    // The field is compared in place, without a shift, so the function must be given at the
    // field's own bit position.
    return (config & SOC_PIN_OUTPUT_ENABLE) && (config & SOC_PIN_FUNCTION_MASK) == function;
}

// The colour is not range-checked; it must be 0 to 2.
uint32_t led_pin(uint32_t colour) {
    return kLedPins[colour];
}

uint32_t led_function() {
    return kPwmFunction;
}

}  // namespace sim_board
