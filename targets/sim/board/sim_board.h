/* The simulated board, in process: the peripheral models behind the silicon seam
 * (kelo_hal/kelo_hal_soc.h) and the world around the chip (host link peer, log sink, buttons,
 * selector switch, encoder, status LED, random seed, boot record).
 *
 * Threads. Model state belongs to the simulated CPU. Changes to the world (a button press, an
 * encoder turn, a peer's new bytes, settings) may be made from any host thread: they are
 * handed to the CPU with sim_post and take effect at the CPU's next instant (while the CPU is
 * paused, at the start of the next run). The LED, the buttons and the switch may be read from
 * any thread; the register-model reads (device ready, baud, PWM channel, pin levels, clock
 * gates) are exact on the CPU or while it is paused.
 * Settings that matter at power-on (seed, boot record, held buttons, switch position, peer,
 * log sink) may be made before the boot; they survive sim_cpu_shutdown and a new boot.
 *
 * Power-on. The firmware's early bring-up calls kelo_hal_soc_init, which puts every register
 * model into its reset state and installs the vector table. A boot in the same process starts
 * from reset again. */
#pragma once

#include <sim_cpu.h>

#include "sim_nwp.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim_board {

/* ---- Booting in process ------------------------------------------------------------------ */

/* Configures the simulated CPU, boots `entry` (the firmware's reset handler, e.g. its main)
 * and returns with the CPU paused at time 0. */
void boot(SimEntry entry, void* context, const SimCpuConfig& cpu = {SimTimeVirtual, 0, false});
/* Runs the CPU for `ms` simulated milliseconds (see sim_cpu_run_for). */
SimRunResult run_ms(uint32_t ms);
/* Runs until `done()` is true (checked every `step_us` simulated microseconds) or `limit_ms`
 * passed; true if `done()` became true. */
bool run_until(const std::function<bool()>& done, uint32_t limit_ms, uint32_t step_us = 100);
/* Ends the boot (sim_cpu_shutdown). Board settings stay. */
void shutdown();
/* Restores every board setting to its default (no peer, log to standard error, buttons
 * released, switch at Tavo, encoder at rest, host entropy, built-in boot record, no LED
 * watcher, no state folder, erased flashes in memory, no device key yet, power on, no
 * injected engine faults). Call between boots only. */
void reset_settings();

/* ---- Random generator and boot record ----------------------------------------------------- */

/* A seed makes the random generator reproducible: the same seed gives the same numbers from
 * every power-on. Without one (the default) it draws from the host's entropy. */
void set_seed(uint64_t seed);
void clear_seed();

/* The chip's boot record (496 bytes, read in place by the firmware). Defaults to a built-in
 * image; a test may change single bytes or replace it. */
constexpr size_t kBootRecordSize = 496;
void set_boot_record_byte(uint32_t offset, uint8_t value);
void set_boot_record(const std::vector<uint8_t>& bytes); /* exactly kBootRecordSize bytes */
void restore_boot_record();                               /* the built-in image */
uint8_t boot_record_byte(uint32_t offset);

/* ---- Persistent state: flashes, the crypto engine's key ------------------------------------ */

/* The folder that keeps the device's persistent state (q73-sim --state DIR), laid out by the
 * part that keeps it, so that more state can live beside it:
 *     DIR/flash/nwp-common.bin   the network processor's common flash (0x5000 bytes)
 *     DIR/flash/m4-nvm3.bin      the NVM3 area of the application core's flash (0xA000 bytes)
 *     DIR/nwp/device-key.bin     the crypto engine's per-device wrapping key (mode 0600)
 * A missing file is that part in its factory state (erased flash, no key made yet); a file of
 * the wrong size is refused. An empty folder name keeps everything in memory (the default).
 * Call between boots. False, with `error` saying what is wrong, when the folder cannot be
 * used. */
bool set_state_folder(const std::string& folder, std::string& error);
/* The path of `relative` inside the state folder, its parent folders created ("" without a
 * state folder). For models that keep state of their own there. */
std::string state_path(const std::string& relative);

/* The flashes (see sim_nwp.h), for tests: a copy of the content, and a replacement of it (for
 * example one bit flipped), both bypassing flash semantics and the power-cut counter. */
std::vector<uint8_t> flash_contents(SimFlashId flash);
void set_flash_contents(SimFlashId flash, const std::vector<uint8_t>& bytes);
/* Both flashes back to erased (0xFF), in their files too. */
void erase_flashes();
/* Programs and erases of both flashes since the last reset of the counter (power-on,
 * cut_power_after or restore_power). */
uint32_t flash_writes();

/* Power fails at the `writes`-th flash write from now (1: the next one): that write is applied
 * in part, its first `torn_fraction` of bytes (an erase clears only its first bytes), and no
 * later write reaches the flash. `on_cut` then runs on the simulated CPU, inside the
 * firmware's flash call (q73-sim ends the boot there; a test may let the firmware run on
 * against the dead flash and boot again). 0 cancels. From any thread. */
void cut_power_after(uint32_t writes, std::function<void()> on_cut = nullptr, double torn_fraction = 0.5);
/* Whether power was cut, and power back (the next power-on restores it as well). */
bool power_is_cut();
void restore_power();

/* The crypto engine's random source: the next `count` draws fail with `status` (0xB62 is the
 * engine's duplicate-entropy report). */
void fail_trng_draws(uint32_t count, uint32_t status);
/* The engine's next draws return these bytes first (a test's choice of "random" values). */
void queue_trng_bytes(const std::vector<uint8_t>& bytes);
/* Whether the engine can wrap keys (default true): a part without it answers 0x1CCA1. */
void set_key_wrapping(bool supported);

/* ---- Serial ports --------------------------------------------------------------------------- */

enum class Uart { Usart0 = 0, Uart1 = 1, UlpUart = 2 };

/* Where the log UART's bytes go (every byte as the firmware writes it to the transmit FIFO, so
 * a crash report is complete even when the CPU halts at once). Default: standard error. */
using ByteSink = std::function<void(const uint8_t* data, size_t size)>;
void set_log_sink(ByteSink sink);
void set_log_fd(int fd); /* written through, unbuffered */
/* Called once when the log's file descriptor refuses a byte (`error` is the errno: EPIPE when
 * its reader has gone, ENOSPC for a full disk, ...); the log is off from then on. It runs on
 * the simulated CPU's thread with the board locked: it may end the process or hand the news
 * to another thread, nothing more. */
using LogFailureHandler = std::function<void(int error)>;
void set_log_failure_handler(LogFailureHandler handler);

/* Collects the log UART's bytes into a string while it exists (replacing the sink; the previous
 * sink is restored at destruction). */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;
    void clear();

private:
    struct State;
    State* state_;
};

/* The host on USART0. Every method is called on the simulated CPU (board-event context) and
 * must return quickly, without blocking on the peer's own threads for long; none may call
 * into the board or the kernel except host_link_notify.
 *
 * Presence: while attached, the peer holds our CTS line low (asserted).
 * Device to host: bytes leave the transmit FIFO at the configured baud rate only while
 *   `ready_to_receive()` is true (the host's RTS; with automatic flow control on). A peer that
 *   stops accepting stalls our transmissions; it calls host_link_notify when it can take bytes
 *   again.
 * Host to device: the board asks `available()` and takes bytes with `read()` only while the
 *   device can store them (receive FIFO room or an armed DMA transfer), paced at the baud rate,
 *   so nothing is lost. A peer with new bytes calls host_link_notify.
 * A peer that hands the bytes to another thread (a socket) and wants virtual time to stand
 * still until the answer is there takes sim_hold in on_device_bytes and releases it after
 * its answer is available (and notified). */
class HostLinkPeer {
public:
    virtual ~HostLinkPeer() = default;
    /* Bytes the device sent, in order. */
    virtual void on_device_bytes(const uint8_t* data, size_t size) = 0;
    /* The host's RTS: whether it takes more bytes now. */
    virtual bool ready_to_receive() = 0;
    /* Bytes the host has ready for the device. */
    virtual size_t available() = 0;
    /* Takes up to `max` of them into `data`; returns how many. */
    virtual size_t read(uint8_t* data, size_t max) = 0;
};

/* Attaches the host (nullptr detaches; detaching releases CTS). The peer must outlive its
 * attachment. Takes effect at once when called while the CPU is paused or not booted. */
void attach_host_link(HostLinkPeer* peer);
/* From any thread: the peer has new bytes or can take bytes again. */
void host_link_notify();
/* Our RTS as the host sees it: true while the device can take bytes (port initialised and
 * receive room). */
bool host_link_device_ready();

/* Bytes arriving on a UART from the world (UART1 and the log UART have no peer; this feeds
 * their receive FIFOs, paced at the baud rate, dropped when the FIFO is full as on a real
 * line). `line_status` injects a receiver line condition (LSR bits) with the first byte. */
void uart_inject_rx(Uart uart, const std::vector<uint8_t>& bytes, uint32_t line_status = 0);

/* Configured baud rate of a port (0 while its divisor is not programmed). */
uint32_t uart_baud(Uart uart);

/* ---- Buttons, selector switch, encoder --------------------------------------------------- */

enum class Button { Ok = 0, Back = 1, StartPause = 2 };
enum class SwitchPosition { Tavo = 0, Status = 1, Off = 2, Apps = 3, Settings = 4 };

void press(Button button);
void release(Button button);
/* Press now, release after `hold_ms` simulated milliseconds. */
void tap(Button button, uint32_t hold_ms = 100);
bool is_pressed(Button button);
void set_switch(SwitchPosition position);
SwitchPosition switch_position();
/* Turns the encoder by `steps` counts (negative: the other way), at once. */
void turn_encoder(int32_t steps);

/* ---- Status LED ------------------------------------------------------------------------------ */

struct Led {
    bool on = false;            /* any channel driving light */
    uint16_t red = 0;           /* duty of each colour as a level 0..65535 (65535 = full) */
    uint16_t green = 0;
    uint16_t blue = 0;
    uint8_t red8() const { return (uint8_t)(red >> 8); }
    uint8_t green8() const { return (uint8_t)(green >> 8); }
    uint8_t blue8() const { return (uint8_t)(blue >> 8); }
    bool operator==(const Led&) const = default;
};
Led led();
/* Raw PWM state of a channel (0, 2, 3 are red, green, blue). */
struct PwmChannel {
    bool running = false;
    uint32_t period = 0;
    uint32_t duty = 0;
};
PwmChannel pwm_channel(uint32_t channel);
/* Called on the simulated CPU with the new state whenever the LED changes (nullptr stops). */
using LedWatcher = std::function<void(const Led& led, uint64_t cycle)>;
void watch_led(LedWatcher watcher);

/* ---- Pins (for tests) ------------------------------------------------------------------------ */

enum class PinKind { Hp = 0, Ulp = 1, Uulp = 2 };
/* The level a pin has now (driven by the firmware, by the world, or by its pull). */
bool pin_level(PinKind kind, uint32_t pin);
/* Drives a pin from outside (a test's stand-in for a wire); `release_pin` lets it go. */
void drive_pin(PinKind kind, uint32_t pin, bool level);
void release_pin(PinKind kind, uint32_t pin);

/* ---- Interrupt lines (for tests) ------------------------------------------------------------ */

/* Raises a peripheral interrupt line as its peripheral would (e.g. a timer of the interrupt
 * table, which has no model); taken when the line is enabled and unmasked. */
void raise_interrupt(uint32_t irq);

/* ---- Clock gates (for tests) ----------------------------------------------------------------- */

/* The clock-enable register `index` (0..2: the M4 registers, 3: the ULP register). */
uint32_t clock_gates(uint32_t index);

}  // namespace sim_board
