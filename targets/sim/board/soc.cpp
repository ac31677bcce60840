/* The silicon seam on the simulated board: register access routed to the peripheral models,
 * the interrupt controller on the simulated CPU's lines, the core's system registers, the
 * clock tree, the random generator and the boot record. */
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

#include <core_cm4.h>

#include "board_i.h"

namespace sim_board {

Board board;
/* The UART models answer at their addresses from power-on, before any reset of the board: a
 * crash report that a test's firmware writes to the log UART without bringing the board up
 * still reaches the log sink. */
const bool uarts_powered = (uart_reset(), true);

void Timer::arm(uint64_t at, SimEventCallback callback, void* context) {
    cancel();
    when = at;
    id = sim_event_at(at, callback, context);
}

void Timer::cancel() {
    if(id != kNoEvent) sim_event_cancel(id);
    id = kNoEvent;
}

namespace {

/* Every line of the vector table enters here: the line's handler runs only for a request a
 * model raised and nobody cleared (the simulated CPU keeps a pending line until it is taken). */
SimIrqHandler vector_handler[SIM_IRQ_COUNT];

void irq_entry(void) {
    uint32_t ipsr = sim_cpu_ipsr();
    if(ipsr < 16) return;
    uint32_t irq = ipsr - 16;
    if(irq >= SIM_IRQ_COUNT || !board.raised[irq]) return;
    board.raised[irq] = false;
    if(vector_handler[irq]) vector_handler[irq]();
}

void install_vectors() {
    for(uint32_t irq = 0; irq < SIM_IRQ_COUNT; irq++) vector_handler[irq] = nullptr;
    for(uint32_t i = 0; i < kelo_hal_soc_vector_count; i++) {
        const KeloHalSocVector& v = kelo_hal_soc_vectors[i];
        if(v.irq < SIM_IRQ_COUNT) {
            vector_handler[v.irq] = v.handler;
            sim_irq_set_handler(v.irq, irq_entry);
        }
    }
    sim_irq_set_handler(SIM_IRQ_SYSTICK, SysTick_Handler);
}

/* NVIC priorities are 4 bits in the top of the byte. */
uint8_t nvic_priority(uint32_t priority) {
    return (uint8_t)((priority & 0xFu) << 4);
}

constexpr uint32_t kResetCoreClock = 32000000u; /* ULP reference (RC) at reset */

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t rng_next() {
    if(!(board.rng_ctrl & SOC_RNG_CTRL_RUN)) return 0;
    bool seeded;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        seeded = board.has_seed;
    }
    if(seeded) return (uint32_t)splitmix64(board.rng_state);
    uint32_t value = 0;
    while(getrandom(&value, sizeof(value), 0) != (ssize_t)sizeof(value)) {
    }
    return value;
}

uint32_t* core_register(uint32_t address) {
    switch(address) {
    case SOC_DEMCR: return &board.demcr;
    case SOC_DWT_CTRL: return &board.dwt_ctrl;
    case SOC_SYST_CSR: return &board.syst_csr;
    case SOC_SYST_RVR: return &board.syst_rvr;
    case SOC_SYST_CVR: return &board.syst_cvr;
    case SOC_AIRCR: return &board.aircr;
    case SOC_SHPR_SVCALL: return &board.shpr_svcall;
    case SOC_SHPR_PENDSV: return &board.shpr_pendsv;
    case SOC_SHPR_SYSTICK: return &board.shpr_systick;
    case SOC_SHCSR: return &board.shcsr;
    case SOC_CFSR: return &board.cfsr;
    case SOC_MMFAR: return &board.mmfar;
    case SOC_BFAR: return &board.bfar;
    case SOC_UART_CLK_CONFIG(0): return &board.uart_clk_config[0];
    case SOC_UART_CLK_CONFIG(1): return &board.uart_clk_config[1];
    case SOC_UART_CLK_SWITCH_STATUS: return &board.uart_clk_switch;
    case SOC_ULP_UART_CLK_CONFIG: return &board.ulp_uart_clk_config;
    case SOC_MISC_CLK_ENABLE: return &board.misc_clk;
    case SOC_ULP_CLK_ENABLE: return &board.clk[3];
    case SOC_RNG_CTRL: return &board.rng_ctrl;
    default: return nullptr;
    }
}

uint32_t& other_register(uint32_t address) {
    for(auto& entry : board.other) {
        if(entry.first == address) return entry.second;
    }
    board.other.emplace_back(address, 0u);
    return board.other.back().second;
}

uint32_t read_register(uint32_t address) {
    if(UartModel* u = uart_at(address)) return uart_read(*u, address - u->base);
    if(dma_owns(address)) return dma_read(address);
    if(gpio_owns(address)) return gpio_read(address);
    if(qei_owns(address)) return qei_read(address);
    for(uint32_t n = 0; n < 3; n++) {
        if(address == SOC_CLK_ENABLE_SET(n)) return board.clk[n];
        if(address == SOC_CLK_ENABLE_CLEAR(n)) return 0;
    }
    switch(address) {
    case SOC_DWT_CYCCNT: return DWT->CYCCNT; /* the core's own counter (platform/cmsis) */
    case SOC_RNG_VALUE: return rng_next();
    default: break;
    }
    if(uint32_t* reg = core_register(address)) return *reg;
    return other_register(address);
}

void write_register(uint32_t address, uint32_t value) {
    if(UartModel* u = uart_at(address)) return uart_write(*u, address - u->base, value);
    if(dma_owns(address)) return dma_write(address, value);
    if(gpio_owns(address)) return gpio_write(address, value);
    if(qei_owns(address)) return qei_write(address, value);
    for(uint32_t n = 0; n < 3; n++) {
        if(address == SOC_CLK_ENABLE_SET(n)) {
            board.clk[n] |= value;
            return;
        }
        if(address == SOC_CLK_ENABLE_CLEAR(n)) {
            board.clk[n] &= ~value;
            return;
        }
    }
    switch(address) {
    case SOC_DWT_CYCCNT:
        DWT->CYCCNT = value;
        return;
    case SOC_UART_CLK_CONFIG(0):
    case SOC_UART_CLK_CONFIG(1):
        board.uart_clk_config[address == SOC_UART_CLK_CONFIG(0) ? 0 : 1] = value;
        /* the switch is acknowledged at once */
        board.uart_clk_switch |= 1u << (address == SOC_UART_CLK_CONFIG(0) ? 0 : 1);
        return;
    case SOC_UART_CLK_SWITCH_STATUS:
        return; /* read only */
    case SOC_SHPR_SYSTICK:
        board.shpr_systick = value;
        sim_irq_set_priority(SIM_IRQ_SYSTICK, nvic_priority(value));
        return;
    case SOC_AIRCR:
        if((value >> 16) == 0x05FAu && (value & SOC_AIRCR_SYSRESETREQ)) {
            /* A system reset ends this boot; the driver (test or simulator) sees the halt. */
            fprintf(stderr, "sim_board: the firmware requested a system reset\n");
            sim_cpu_halt();
        }
        board.aircr = value & 0xFFFFu;
        return;
    default:
        break;
    }
    if(uint32_t* reg = core_register(address)) {
        *reg = value;
        return;
    }
    other_register(address) = value;
}

}  // namespace

void raise_irq(uint32_t irq) {
    board.raised[irq] = true;
    sim_irq_set_pending(irq);
}

void power_on() {
    /* Timers of the previous boot are gone with its CPU: forget their ids. */
    for(UartModel& u : board.uart) {
        u.tx_timer.id = kNoEvent;
        u.rx_timer.id = kNoEvent;
    }
    board.qei.window.id = kNoEvent;

    board.clk = {};
    board.uart_clk_config = {};
    board.uart_clk_switch = board.ulp_uart_clk_config = board.misc_clk = 0;
    board.demcr = board.dwt_ctrl = 0;
    DWT->CYCCNT = (uint32_t)sim_cpu_now(); /* counting from power-on */
    board.syst_csr = board.syst_rvr = board.syst_cvr = board.aircr = 0;
    board.shpr_svcall = board.shpr_pendsv = board.shpr_systick = board.shcsr = 0;
    board.cfsr = board.mmfar = board.bfar = 0;
    board.m4_source = SocM4ClockUlpReference;
    board.soc_pll_on = board.intf_pll_on = false;
    board.soc_pll_hz = board.intf_pll_hz = 0;
    board.qspi_divider = 0;
    board.rng_ctrl = 0;
    board.raised = {};
    board.other.clear();
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.rng_state = board.seed;
        board.posted_inputs = board.posted_link = false;
    }
    SystemCoreClock = kResetCoreClock;
    dma_reset();
    uart_reset();
    gpio_reset();
    qei_reset();
    pwm_reset();
    nwp_power_on();
    ble_power_on();
    board.powered = true;
    install_vectors();
}

}  // namespace sim_board

using namespace sim_board;

extern "C" {

uint32_t SystemCoreClock = 32000000u;

void kelo_hal_soc_init(void) {
    power_on();
}

uint32_t kelo_hal_soc_read(uint32_t address) {
    uint32_t value = read_register(address);
    /* A peripheral read takes bus time: polling loops advance simulated time and end. */
    if(address != SOC_DWT_CYCCNT) sim_cpu_poll_cost();
    return value;
}

void kelo_hal_soc_write(uint32_t address, uint32_t value) {
    write_register(address, value);
}

void kelo_hal_soc_irq_enable(uint32_t irq) {
    sim_irq_enable(irq);
}

void kelo_hal_soc_irq_disable(uint32_t irq) {
    sim_irq_disable(irq);
}

void kelo_hal_soc_irq_clear_pending(uint32_t irq) {
    if(irq < SIM_IRQ_COUNT) board.raised[irq] = false;
}

void kelo_hal_soc_irq_set_priority(uint32_t irq, uint32_t priority) {
    sim_irq_set_priority(irq, nvic_priority(priority));
}

void SystemCoreClockUpdate(void) {
    SystemCoreClock = board.m4_source == SocM4ClockSocPll && board.soc_pll_on && board.soc_pll_hz
                          ? board.soc_pll_hz
                          : kResetCoreClock;
}

int32_t clk_m4_soc_clk_config(SocM4ClockSource source) {
    if(source != SocM4ClockUlpReference && source != SocM4ClockSocPll) return -1;
    if(source == SocM4ClockSocPll && !board.soc_pll_on) return -2;
    board.m4_source = source;
    return 0;
}

int32_t clk_soc_pll_turn_on(void) {
    board.soc_pll_on = true;
    return 0;
}

int32_t clk_set_soc_pll_freq(uint32_t frequency_hz, uint32_t reference_hz) {
    if(!board.soc_pll_on || reference_hz == 0 || frequency_hz == 0 || frequency_hz > 180000000u) return -1;
    board.soc_pll_hz = frequency_hz;
    return 0;
}

int32_t clk_intf_pll_turn_on(void) {
    board.intf_pll_on = true;
    return 0;
}

int32_t clk_set_intf_pll_freq(uint32_t frequency_hz, uint32_t reference_hz) {
    if(!board.intf_pll_on || reference_hz == 0 || frequency_hz == 0 || frequency_hz > 180000000u) return -1;
    board.intf_pll_hz = frequency_hz;
    return 0;
}

int32_t clk_qspi_clk_config_intf_pll(uint32_t divider, bool swallow, bool odd_divider) {
    (void)swallow;
    (void)odd_divider;
    if(!board.intf_pll_on || board.intf_pll_hz == 0) return -3; /* no interface PLL */
    board.qspi_divider = divider;
    return 0;
}

void sli_si91x_xtal_turn_on_request_from_m4_to_TA(void) {
}

uint32_t clk_get_soc_pll_freq(void) {
    return board.soc_pll_on ? board.soc_pll_hz : 0;
}

uint32_t clk_get_intf_pll_freq(void) {
    return board.intf_pll_on ? board.intf_pll_hz : 0;
}

uint8_t kelo_hal_soc_boot_record_byte(uint32_t offset) {
    sim_cpu_poll_cost();
    if(offset >= kBootRecordSize) return 0xFF; /* erased flash beyond the record */
    std::lock_guard<std::mutex> guard(board.lock);
    return board.boot_record[offset];
}

void sl_mbedtls_init(void) {
}

}  // extern "C"
