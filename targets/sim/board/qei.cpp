/* The quadrature decoder: a 16-bit position counter moved by the encoder, the start events
 * (position match for a turn forward, position-counter reset for a turn backward, both only
 * while unmasked, that is while the decoder waits at rest) and the velocity counter, which at
 * the end of every window of `delta_time` microseconds reports either a computed velocity (the
 * encoder moved at least `velocity_threshold` counts in the window) or a velocity below the
 * threshold (it stood still). The interrupt line is raised while an unmasked status is set. */
#include <cstdlib>

#include "board_i.h"

namespace sim_board {

namespace {

constexpr uint32_t kStartEvents = SOC_QEI_INT_POS_RESET | SOC_QEI_INT_POS_MATCH;
constexpr uint32_t kAllEvents = 0x3Fu;

void update_irq() {
    if(board.qei.status & ~board.qei.mask & kAllEvents) raise_irq(SOC_QEI_IRQ);
}

void window_event(void* context);

void arm_window() {
    Qei& q = board.qei;
    uint64_t length = (uint64_t)(q.delta_time ? q.delta_time : 1u) * SIM_CYCLES_PER_US;
    q.window.arm(sim_cpu_now() + length, window_event, nullptr);
}

void window_event(void*) {
    Qei& q = board.qei;
    q.window.id = kNoEvent;
    if(!q.velocity_running) return;
    uint32_t threshold = q.velocity_threshold ? q.velocity_threshold : 1u;
    q.status |= (uint32_t)std::abs(q.window_counts) >= threshold ? SOC_QEI_INT_VELOCITY_OVER : SOC_QEI_INT_VELOCITY_LESS;
    q.window_counts = 0;
    arm_window();
    update_irq();
}

}  // namespace

void qei_reset() {
    board.qei = Qei{};
}

bool qei_owns(uint32_t address) {
    return address >= SOC_QEI_BASE && address < SOC_QEI_BASE + 0x100u;
}

uint32_t qei_read(uint32_t address) {
    Qei& q = board.qei;
    switch(address) {
    case SOC_QEI_MODE: return q.mode;
    case SOC_QEI_CLK_FREQ: return q.clk_freq;
    case SOC_QEI_DELTA_TIME: return q.delta_time;
    case SOC_QEI_POS_MATCH: return q.pos_match;
    case SOC_QEI_VELOCITY_THRESHOLD: return q.velocity_threshold;
    case SOC_QEI_INTR_STATUS: return q.status;
    case SOC_QEI_POSITION: return q.position;
    case SOC_QEI_VELOCITY_CTRL: return q.velocity_running ? 1u : 0u;
    case SOC_QEI_INTR_MASK: return q.mask;
    default: return 0;
    }
}

void qei_write(uint32_t address, uint32_t value) {
    Qei& q = board.qei;
    switch(address) {
    case SOC_QEI_MODE: q.mode = value; return;
    case SOC_QEI_CLK_FREQ: q.clk_freq = value; return;
    case SOC_QEI_DELTA_TIME: q.delta_time = value; return;
    case SOC_QEI_POS_MATCH: q.pos_match = value; return;
    case SOC_QEI_VELOCITY_THRESHOLD: q.velocity_threshold = value; return;
    case SOC_QEI_INTR_MASK:
        q.mask |= value;
        return;
    case SOC_QEI_INTR_UNMASK:
        q.mask &= ~value;
        update_irq();
        return;
    case SOC_QEI_INTR_ACK:
        q.status &= ~value;
        return;
    case SOC_QEI_POSITION:
        q.position = (uint16_t)value;
        return;
    case SOC_QEI_VELOCITY_CTRL:
        if((value & 1u) && !q.velocity_running) {
            q.velocity_running = true;
            q.window_counts = 0;
            arm_window();
        } else if(!(value & 1u) && q.velocity_running) {
            q.velocity_running = false;
            q.window.cancel();
        }
        return;
    default:
        return;
    }
}

void qei_apply_steps(int32_t steps) {
    if(steps == 0) return;
    Qei& q = board.qei;
    q.position = (uint16_t)(q.position + steps);
    q.window_counts += steps;
    if(~q.mask & kStartEvents) {
        q.status |= steps > 0 ? SOC_QEI_INT_POS_MATCH : SOC_QEI_INT_POS_RESET;
    }
    update_irq();
}

}  // namespace sim_board
