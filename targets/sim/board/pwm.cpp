/* The motor-control PWM block behind the vendor driver's calls, and the status LED on
 * channels 0 (red), 2 (green) and 3 (blue). A colour shines while its channel runs and its pin
 * carries the PWM function as an output; its level is duty / period of the channel's period
 * (timer 0's period when all channels share the base timer), in the firmware's 16-bit units. */
#include "board_i.h"

namespace sim_board {

namespace {

constexpr uint8_t kLedChannels[3] = {0, 2, 3};

bool valid(uint8_t channel) {
    return channel < kPwmChannels;
}

uint16_t colour_level(uint32_t colour) {
    const Pwm& p = board.pwm;
    const PwmChannel& ch = p.channel[kLedChannels[colour]];
    if(!ch.running || !gpio_pin_is_output_fn(PinKind::Hp, led_pin(colour), led_function())) return 0;
    uint32_t period = p.all_channels ? p.channel[0].period : ch.period;
    if(period == 0) return 0;
    /* The firmware sets a 16-bit level and programs duty = period * level / 65536, rounded
     * down; the smallest level giving this duty is the one read back. Every level the duty can
     * tell apart (60000 of the 65536 at the LED's period, among them full, the floor of 4 and
     * off) thus reads as set; one that shares its duty with the level below reads as that. */
    uint64_t level = ch.duty >= period ? 65535u : ((uint64_t)ch.duty * 65536u + period - 1) / period;
    if(level > 65535u) level = 65535u;
    return p.polarity_high ? (uint16_t)level : (uint16_t)(65535u - level);
}

}  // namespace

void pwm_reset() {
    board.pwm = Pwm{};
    led_update();
}

void led_update() {
    Led now;
    now.red = colour_level(0);
    now.green = colour_level(1);
    now.blue = colour_level(2);
    now.on = now.red || now.green || now.blue;
    LedWatcher watcher;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        if(now == board.led) return;
        board.led = now;
        watcher = board.led_watcher;
    }
    if(watcher) watcher(now, sim_cpu_now());
}

}  // namespace sim_board

using namespace sim_board;

extern "C" {

int32_t mcpwm_set_output_polarity(MCPWM_Type* block, bool polarity_low, bool polarity_high) {
    (void)block;
    board.pwm.polarity_low = polarity_low;
    board.pwm.polarity_high = polarity_high;
    led_update();
    return 0;
}

int32_t mcpwm_period_control_config(MCPWM_Type* block, uint32_t post_scale, uint32_t pre_scale, uint8_t channel) {
    (void)block;
    if(!valid(channel) || post_scale > 15 || pre_scale > 6) return -1;
    return 0;
}

int32_t mcpwm_set_time_period(MCPWM_Type* block, uint8_t channel, uint16_t period, uint16_t init) {
    (void)block;
    (void)init;
    if(!valid(channel)) return -1;
    board.pwm.channel[channel].period = period;
    led_update();
    return 0;
}

int32_t mcpwm_set_output_mode(MCPWM_Type* block, bool complementary, uint8_t channel) {
    (void)block;
    (void)complementary;
    return valid(channel) ? 0 : -1;
}

int32_t mcpwm_set_base_timer_mode(MCPWM_Type* block, uint8_t mode, uint8_t channel) {
    (void)block;
    if(!valid(channel) || mode > 5 || mode == 3) return -1;
    return 0;
}

int32_t mcpwm_set_base_timer_select(MCPWM_Type* block, uint8_t all_channels) {
    (void)block;
    board.pwm.all_channels = all_channels != 0;
    led_update();
    return 0;
}

int32_t mcpwm_set_immediate_update(MCPWM_Type* block, bool immediate) {
    (void)block;
    board.pwm.immediate = immediate;
    return 0;
}

int32_t mcpwm_set_duty_cycle(MCPWM_Type* block, uint16_t duty, uint8_t channel) {
    (void)block;
    if(!valid(channel)) return -1;
    board.pwm.channel[channel].duty = duty;
    led_update();
    return 0;
}

int32_t mcpwm_start(MCPWM_Type* block, uint8_t channel) {
    (void)block;
    if(!valid(channel)) return -1;
    board.pwm.channel[channel].running = true;
    led_update();
    return 0;
}

int32_t mcpwm_stop(MCPWM_Type* block, uint8_t channel) {
    (void)block;
    if(!valid(channel)) return -1;
    board.pwm.channel[channel].running = false;
    led_update();
    return 0;
}

int32_t mcpwm_counter_reset(MCPWM_Type* block, uint8_t channel, bool reset) {
    (void)block;
    if(!valid(channel)) return -1;
    board.pwm.counter_reset[channel] = reset;
    return 0;
}

}  // extern "C"
