/* The board's in-process interface: settings, world changes handed to the simulated CPU,
 * observers. */
#include <cstdio>
#include <cstdlib>

#include "board_i.h"

namespace sim_board {

/* The built-in boot record: no security features enabled, variant 0x01. */
std::array<uint8_t, kBootRecordSize> builtin_boot_record() {
    // The empty braces zero the whole record, so offset 404 is the only byte that differs from 0.
    std::array<uint8_t, kBootRecordSize> image{};
    image[404] = 0x01;
    return image;
}

// Call with board.lock held, except from the constructor. It restores the settings a test can
// change.
void reset_world_locked() {
    board.has_seed = false;
    board.seed = 0;
    board.boot_record = builtin_boot_record();
    board.button_pressed = {};
    board.switch_pos = SwitchPosition::Tavo;
    board.encoder_pending = 0;
    board.taps.clear();
    board.raise_requests.clear();
    for(auto& q : board.injected) q.clear();
    board.injected_status = {};
    // In the three drive tables -1 means that nothing outside drives the pin; 0 and 1 are driven
    // levels.
    board.hp_drive.fill(-1);
    board.ulp_drive.fill(-1);
    board.uulp_drive.fill(-1);
    board.peer = nullptr;
    board.log_sink = nullptr;
    board.log_fd = 2;
    board.led_watcher = nullptr;
}

// The members are already constructed when this body runs, so the reset can assign to them. It
// writes to the global board and not through `this`, so it suits that one object only.
Board::Board() {
    reset_world_locked();
}

// The lock covers reading the pointer, not the caller's later use of the peer.
HostLinkPeer* current_peer() {
    std::lock_guard<std::mutex> guard(board.lock);
    return board.peer;
}

namespace {

// The context is the button's index itself, cast to a pointer, so there is nothing to allocate or
// free. The lock is dropped before the pins are worked out again.
void release_event(void* context) {
    uint32_t button = (uint32_t)(uintptr_t)context;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.button_pressed[button] = false;
    }
    gpio_world_changed();
}

/* On the CPU: the world changed (pins, encoder, injected bytes, taps). */
void inputs_changed(void*) {
    int32_t steps;
    std::vector<std::pair<Button, uint32_t>> taps;
    std::vector<uint32_t> raises;
    {
        // Everything pending is taken in one locked step and then applied with the lock free, so
        // other threads can queue more meanwhile.
        std::lock_guard<std::mutex> guard(board.lock);
        // Cleared together with emptying the queues: a change made after this point posts a new
        // call. Clearing it later could leave such a change waiting with no call to handle it.
        board.posted_inputs = false;
        steps = board.encoder_pending;
        board.encoder_pending = 0;
        taps.swap(board.taps);
        raises.swap(board.raise_requests);
    }
    // Encoder steps and interrupt requests taken above are dropped when the board is not powered;
    // lasting state such as the switch position stays in board.
    if(!board.powered) return;
    for(uint32_t irq : raises) raise_irq(irq);
    gpio_world_changed();
    qei_apply_steps(steps);
    for(const auto& tap : taps) {
        // The press was applied by gpio_world_changed above; only the release is still to come. A
        // hold of 50 ms ends at now + 50 * SIM_CYCLES_PER_TICK, multiplied in 64 bits so that long
        // holds do not overflow.
        sim_event_at(sim_cpu_now() + (uint64_t)tap.second * SIM_CYCLES_PER_TICK, release_event,
                     (void*)(uintptr_t)tap.first);
    }
    // One call may stand for injections into several ports, so it visits each of them.
    for(uint32_t i = 0; i < kUartCount; i++) uart_injected_changed(i);
}

void link_changed(void*) {
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.posted_link = false;
    }
    if(!board.powered) return;
    gpio_world_changed();
    uart_host_link_changed();
}

/* Call with board.lock held. */
void post_inputs_locked() {
    // Changes made before the call runs share one post: turn_encoder(3) followed by
    // turn_encoder(-1) gives a single inputs_changed with 2 steps.
    if(board.posted_inputs) return;
    board.posted_inputs = true;
    // inputs_changed takes board.lock itself and the mutex is not recursive, so it must run after
    // the poster has let go of the lock.
    sim_post(inputs_changed, nullptr);
}

// Call with board.lock held. The link has its own flag, so a pending input change does not hold
// back a link change.
void post_link_locked() {
    if(board.posted_link) return;
    board.posted_link = true;
    sim_post(link_changed, nullptr);
}

}  // namespace

/* ---- Booting ---- */

void boot(SimEntry entry, void* context, const SimCpuConfig& cpu) {
    // Until powered is set again, changes posted from outside return early instead of touching the
    // models.
    board.powered = false;
    sim_cpu_configure(&cpu);
    sim_cpu_boot(entry, context);
}

SimRunResult run_ms(uint32_t ms) {
    return sim_cpu_run_for_ms(ms);
}

// The condition is tested before each step and once more at the end, so a limit of 0 still tests
// it once. Time moves in whole steps and can pass the limit by less than one step: with a 1 ms
// limit and 300 us steps, four steps run, 1200 us in all.
bool run_until(const std::function<bool()>& done, uint32_t limit_ms, uint32_t step_us) {
    uint64_t limit = (uint64_t)limit_ms * SIM_CYCLES_PER_TICK;
    // A step of 0 becomes 1 us; otherwise elapsed would never grow and the loop might not end.
    uint64_t step = (uint64_t)(step_us ? step_us : 1u) * SIM_CYCLES_PER_US;
    for(uint64_t elapsed = 0; elapsed < limit; elapsed += step) {
        if(done()) return true;
        // The CPU stopped for a reason other than the end of the step, so more steps are not
        // tried; the condition gets a last look.
        if(sim_cpu_run_for(step) != SimRunTimeReached) return done();
    }
    return done();
}

void shutdown() {
    sim_cpu_shutdown();
    board.powered = false;
}

// Both resets run under one hold of the lock, so no other thread that takes it sees the world
// reset but the network processor not.
void reset_settings() {
    std::lock_guard<std::mutex> guard(board.lock);
    reset_world_locked();
    nwp_reset_locked();
}

/* ---- Random generator and boot record ---- */

void set_seed(uint64_t seed) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.has_seed = true;
    board.seed = seed;
    nwp_seed_changed_locked();
}

void clear_seed() {
    std::lock_guard<std::mutex> guard(board.lock);
    // The old number stays in board.seed, so has_seed must be checked before using it.
    board.has_seed = false;
}

void set_boot_record_byte(uint32_t offset, uint8_t value) {
    // Writing past the record ends the program, while reading past it with boot_record_byte gives
    // 0xFF.
    if(offset >= kBootRecordSize) {
        fprintf(stderr, "sim_board: boot record offset %u is beyond its %zu bytes\n", offset, kBootRecordSize);
        abort();
    }
    std::lock_guard<std::mutex> guard(board.lock);
    board.boot_record[offset] = value;
}

void set_boot_record(const std::vector<uint8_t>& bytes) {
    // The exact size is required because the copy below has no bound of its own and must replace
    // every byte.
    if(bytes.size() != kBootRecordSize) {
        fprintf(stderr, "sim_board: a boot record has %zu bytes, not %zu\n", kBootRecordSize, bytes.size());
        abort();
    }
    std::lock_guard<std::mutex> guard(board.lock);
    std::copy(bytes.begin(), bytes.end(), board.boot_record.begin());
}

void restore_boot_record() {
    std::lock_guard<std::mutex> guard(board.lock);
    board.boot_record = builtin_boot_record();
}

uint8_t boot_record_byte(uint32_t offset) {
    std::lock_guard<std::mutex> guard(board.lock);
    return offset < kBootRecordSize ? board.boot_record[offset] : 0xFF;
}

/* ---- Serial ports ---- */

void set_log_sink(ByteSink sink) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.log_sink = std::move(sink);
}

void set_log_fd(int fd) {
    std::lock_guard<std::mutex> guard(board.lock);
    // Choosing a descriptor also removes a sink, including one that a live LogCapture installed.
    board.log_sink = nullptr;
    board.log_fd = fd;
}

void set_log_failure_handler(LogFailureHandler handler) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.log_failure = std::move(handler);
}

// The text has its own lock, so appending and reading it do not need board.lock.
struct LogCapture::State {
    std::mutex lock;
    std::string text;
    ByteSink previous_sink;
    int previous_fd = 2;
};

// While a capture lives, log bytes go to its text and are not passed on to the previous sink.
// Captures may nest if they are destroyed in reverse order, since each puts back what it found.
LogCapture::LogCapture() : state_(new State) {
    std::lock_guard<std::mutex> guard(board.lock);
    state_->previous_sink = board.log_sink;
    state_->previous_fd = board.log_fd;
    // The sink holds the State pointer and not `this`, so State has to exist for as long as the
    // sink is installed.
    State* state = state_;
    board.log_sink = [state](const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> g(state->lock);
        state->text.append(reinterpret_cast<const char*>(data), size);
    };
}

LogCapture::~LogCapture() {
    {
        // The old sink goes back before State is deleted, because the capturing sink writes into
        // State.
        std::lock_guard<std::mutex> guard(board.lock);
        board.log_sink = state_->previous_sink;
        board.log_fd = state_->previous_fd;
    }
    delete state_;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->text;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->text.clear();
}

void attach_host_link(HostLinkPeer* peer) {
    std::lock_guard<std::mutex> guard(board.lock);
    // The board stores the bare pointer and does not own the peer: the caller keeps it alive until
    // it is detached with a null pointer.
    board.peer = peer;
    post_link_locked();
}

// Posts the same call as attaching does but leaves the peer as it is; for a peer whose own state
// has changed.
void host_link_notify() {
    std::lock_guard<std::mutex> guard(board.lock);
    post_link_locked();
}

bool host_link_device_ready() {
    return board.powered && uart_device_ready(board.uart[0]);
}

void uart_inject_rx(Uart uart, const std::vector<uint8_t>& bytes, uint32_t line_status) {
    std::lock_guard<std::mutex> guard(board.lock);
    uint32_t index = (uint32_t)uart;
    board.injected[index].insert(board.injected[index].end(), bytes.begin(), bytes.end());
    // Bytes queue up in order, but status bits are merged with those still pending, so they are
    // not tied to a particular byte.
    board.injected_status[index] |= line_status;
    post_inputs_locked();
}

uint32_t uart_baud(Uart uart) {
    return board.uart[(uint32_t)uart].baud();
}

/* ---- Inputs ---- */

void press(Button button) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.button_pressed[(uint32_t)button] = true;
    post_inputs_locked();
}

void release(Button button) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.button_pressed[(uint32_t)button] = false;
    post_inputs_locked();
}

// The button counts as pressed at once, but the hold is measured from when the simulated CPU
// handles the post, not from this call.
void tap(Button button, uint32_t hold_ms) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.button_pressed[(uint32_t)button] = true;
    board.taps.emplace_back(button, hold_ms);
    post_inputs_locked();
}

bool is_pressed(Button button) {
    std::lock_guard<std::mutex> guard(board.lock);
    return board.button_pressed[(uint32_t)button];
}

void set_switch(SwitchPosition position) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.switch_pos = position;
    post_inputs_locked();
}

SwitchPosition switch_position() {
    std::lock_guard<std::mutex> guard(board.lock);
    return board.switch_pos;
}

void turn_encoder(int32_t steps) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.encoder_pending += steps;
    post_inputs_locked();
}

/* ---- LED ---- */

Led led() {
    std::lock_guard<std::mutex> guard(board.lock);
    return board.led;
}

PwmChannel pwm_channel(uint32_t channel) {
    return channel < kPwmChannels ? board.pwm.channel[channel] : PwmChannel{};
}

void watch_led(LedWatcher watcher) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.led_watcher = std::move(watcher);
}

/* ---- Pins and clocks ---- */

bool pin_level(PinKind kind, uint32_t pin) {
    return gpio_level(kind, pin);
}

// The level holds until release_pin or a settings reset; the table entry is chosen by the pin's
// kind.
void drive_pin(PinKind kind, uint32_t pin, bool level) {
    std::lock_guard<std::mutex> guard(board.lock);
    (kind == PinKind::Hp ? board.hp_drive[pin] : kind == PinKind::Ulp ? board.ulp_drive[pin] : board.uulp_drive[pin]) = level ? 1 : 0;
    post_inputs_locked();
}

void release_pin(PinKind kind, uint32_t pin) {
    std::lock_guard<std::mutex> guard(board.lock);
    (kind == PinKind::Hp ? board.hp_drive[pin] : kind == PinKind::Ulp ? board.ulp_drive[pin] : board.uulp_drive[pin]) = -1;
    post_inputs_locked();
}

// Numbers out of range are ignored. Requests are queued, not merged: the same interrupt asked for
// twice is raised twice.
void raise_interrupt(uint32_t irq) {
    if(irq >= SIM_IRQ_COUNT) return;
    std::lock_guard<std::mutex> guard(board.lock);
    board.raise_requests.push_back(irq);
    post_inputs_locked();
}

uint32_t clock_gates(uint32_t index) {
    return index < board.clk.size() ? board.clk[index] : 0;
}

}  // namespace sim_board
