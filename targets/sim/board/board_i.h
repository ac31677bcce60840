/* The board's model state, shared by the model sources of this folder.
 *
 * Two kinds of state:
 * - register models (UARTs, DMA, GPIO blocks, decoder, PWM, clocks): touched only on the
 *   simulated CPU (register accesses, board events, posts) or while the CPU is paused; no
 *   lock, since the CPU runs one host thread at a time;
 * - the world and what observers read (button and switch levels, encoder steps to apply,
 *   injected bytes, the LED snapshot, settings): under `Board::lock`, set from any thread;
 *   a post tells the CPU side to look at it.
 * The lock is never held across a call into the simulated CPU (raising an interrupt or a
 * poll may switch to another task, which may touch the board in turn). */
#pragma once

#include <sim_cpu.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "kelo_hal/kelo_hal_soc.h"
#include "sim_board.h"

namespace sim_board {

constexpr uint32_t kUartCount = 3;
constexpr uint32_t kFifoDepth = SOC_UART_FIFO_DEPTH;
constexpr uint32_t kDmaChannels = 32;
constexpr uint32_t kPwmChannels = 8;
constexpr uint32_t kNoEvent = 0;

/* A board event that can be (re)armed and cancelled. */
struct Timer {
    uint32_t id = kNoEvent;
    uint64_t when = 0;
    void arm(uint64_t at, SimEventCallback callback, void* context);
    void cancel();
    bool armed() const { return id != kNoEvent; }
};

struct UartModel {
    uint32_t index = 0;
    uint32_t base = 0;
    /* registers */
    uint32_t lcr = 0, dll = 0, dlh = 0, dlf = 0, ier = 0, mcr = 0;
    bool fifo_enabled = false;
    uint32_t line_status = 0; /* pending LSR error bits */
    /* transmit: FIFO, and the time the line finishes the byte it is sending */
    std::deque<uint8_t> tx_fifo;
    uint64_t tx_busy_until = 0;
    Timer tx_timer;
    /* receive */
    std::deque<uint8_t> rx_fifo;
    Timer rx_timer;
    uint32_t rx_chunk = 0; /* bytes the armed receive event delivers */
    /* DMA transfers on this port's channels (-1: none) */
    int dma_rx = -1, dma_tx = -1;
    uint32_t baud() const;
    uint64_t byte_cycles() const;
};

struct DmaChannel {
    bool active = false;
    uint32_t src = 0, dst = 0; /* next element */
    uint32_t src_step = 0, dst_step = 0;
    uint32_t remaining = 0;
    uint32_t total = 0;
};

struct Gpio {
    std::array<uint32_t, SOC_HP_PIN_COUNT> hp_pad{}, hp_pin{};
    std::array<uint32_t, SOC_ULP_PIN_COUNT> ulp_pad{}, ulp_pin{}, ulp_on_hp{};
    std::array<uint32_t, SOC_UULP_PIN_COUNT> uulp_pin{};
    std::array<uint32_t, 8> hp_int_ctrl{}, hp_int_status{}, ulp_int_ctrl{}, ulp_int_status{};
    std::array<uint32_t, 4> uulp_int_ctrl{}, uulp_int_status{};
    /* last level seen of every pin, for edge detection */
    std::array<bool, SOC_HP_PIN_COUNT> hp_level{};
    std::array<bool, SOC_ULP_PIN_COUNT> ulp_level{};
    std::array<bool, SOC_UULP_PIN_COUNT> uulp_level{};
    uint32_t pad_select = 0;
};

struct Qei {
    uint32_t mode = 0, clk_freq = 0, delta_time = 0, pos_match = 0, velocity_threshold = 0;
    uint32_t mask = 0xFFFFFFFFu; /* all interrupts masked at reset */
    uint32_t status = 0;
    uint16_t position = 0;
    bool velocity_running = false;
    int32_t window_counts = 0; /* counts since the current velocity window began */
    Timer window;
};

struct Pwm {
    bool polarity_low = false, polarity_high = true;
    bool immediate = false;
    bool all_channels = false;
    std::array<PwmChannel, kPwmChannels> channel{};
    std::array<bool, kPwmChannels> counter_reset{};
};

std::array<uint8_t, kBootRecordSize> builtin_boot_record();

struct Board {
    Board();
    /* ---- register models (CPU side) ---- */
    bool powered = false;
    std::array<UartModel, kUartCount> uart;
    std::array<DmaChannel, kDmaChannels> dma;
    uint32_t dma_cfg = 0, dma_base = 0, dma_done = 0;
    Gpio gpio;
    Qei qei;
    Pwm pwm;
    std::array<uint32_t, 4> clk{}; /* M4 clock-enable registers 0..2, ULP register */
    std::array<uint32_t, 2> uart_clk_config{};
    uint32_t uart_clk_switch = 0, ulp_uart_clk_config = 0, misc_clk = 0;
    /* core */
    uint32_t demcr = 0, dwt_ctrl = 0;
    uint32_t syst_csr = 0, syst_rvr = 0, syst_cvr = 0, aircr = 0;
    uint32_t shpr_svcall = 0, shpr_pendsv = 0, shpr_systick = 0, shcsr = 0;
    uint32_t cfsr = 0, mmfar = 0, bfar = 0;
    /* clock tree */
    SocM4ClockSource m4_source = SocM4ClockUlpReference;
    bool soc_pll_on = false, intf_pll_on = false;
    uint32_t soc_pll_hz = 0, intf_pll_hz = 0;
    uint32_t qspi_divider = 0;
    /* random generator */
    uint32_t rng_ctrl = 0;
    uint64_t rng_state = 0;
    /* interrupt lines raised by a model and not yet taken or cleared */
    std::array<bool, SIM_IRQ_COUNT> raised{};
    /* unknown register addresses: plain storage */
    std::vector<std::pair<uint32_t, uint32_t>> other;

    /* ---- world and observers (under `lock`) ---- */
    std::mutex lock;
    bool has_seed = false;
    uint64_t seed = 0;
    std::array<uint8_t, kBootRecordSize> boot_record = builtin_boot_record();
    std::array<bool, 3> button_pressed{};
    SwitchPosition switch_pos = SwitchPosition::Tavo;
    int32_t encoder_pending = 0;
    std::vector<std::pair<Button, uint32_t>> taps; /* releases to schedule */
    std::array<std::deque<uint8_t>, kUartCount> injected;
    std::array<uint32_t, kUartCount> injected_status{};
    /* external drive of a pin: -1 none, else the level */
    std::array<int8_t, SOC_HP_PIN_COUNT> hp_drive{};
    std::array<int8_t, SOC_ULP_PIN_COUNT> ulp_drive{};
    std::array<int8_t, SOC_UULP_PIN_COUNT> uulp_drive{};
    HostLinkPeer* peer = nullptr;
    ByteSink log_sink;
    int log_fd = 2;
    LogFailureHandler log_failure;
    Led led;
    LedWatcher led_watcher;
    std::vector<uint32_t> raise_requests; /* lines to raise (raise_interrupt) */
    bool posted_inputs = false, posted_link = false;
};

extern Board board;

/* soc.cpp */
void raise_irq(uint32_t irq);
void power_on();

/* api.cpp: the world's defaults (under `lock`) */
void reset_world_locked();
HostLinkPeer* current_peer();

/* uart.cpp */
void uart_reset();
UartModel* uart_at(uint32_t address);
uint32_t uart_read(UartModel& u, uint32_t offset);
void uart_write(UartModel& u, uint32_t offset, uint32_t value);
void uart_dma_started(int channel);
void uart_dma_stopped(int channel);
void uart_host_link_changed();  /* peer, CTS or its readiness changed */
void uart_injected_changed(uint32_t index);
bool uart_device_ready(const UartModel& u);

/* dma.cpp */
void dma_reset();
bool dma_owns(uint32_t address);
uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
void dma_complete(int channel);

/* gpio.cpp */
void gpio_reset();
bool gpio_owns(uint32_t address);
uint32_t gpio_read(uint32_t address);
void gpio_write(uint32_t address, uint32_t value);
void gpio_world_changed(); /* re-evaluates every pin level and raises edges */
bool gpio_level(PinKind kind, uint32_t pin);
bool gpio_pin_is_output_fn(PinKind kind, uint32_t pin, uint32_t function);
uint32_t led_pin(uint32_t colour); /* HP pin of red, green, blue (0, 1, 2) */
uint32_t led_function();           /* the pin function of the PWM outputs */

/* qei.cpp */
void qei_reset();
bool qei_owns(uint32_t address);
uint32_t qei_read(uint32_t address);
void qei_write(uint32_t address, uint32_t value);
void qei_apply_steps(int32_t steps);

/* nwp.cpp: the flashes, the engine's random source and key (world state of their own) */
void nwp_power_on();
void nwp_reset_locked();
void nwp_seed_changed_locked();

/* ble.cpp: the BLE controller's GATT database (volatile: emptied at power-on);
 * ble_controller.cpp: the rest of the controller, back to its reset state */
void ble_power_on();
void ble_controller_power_on();

/* pwm.cpp */
void pwm_reset();
void led_update(); /* recomputes the LED from the PWM and pins; tells the watcher */

}  // namespace sim_board
