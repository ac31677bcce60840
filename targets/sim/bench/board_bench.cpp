/* Speed of the board models in virtual time.
 *
 * HostLinkFrames: 1024-byte DMA frames through USART0 both ways at 11.25 Mbaud with flow
 * control, between the serial driver and a host that echoes: frames per wall second, and the
 * simulated time per frame (about 0.91 ms on the line). LogLines: 64-byte log lines written by
 * polling to the log UART at 230,400 baud: lines per wall second. Each measurement runs in a
 * child process (one boot per process). */
#include <benchmark/benchmark.h>
#include <sim_cpu.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/semaphore.h"
#include "kelo_hal/kelo_hal.h"
#include "kelo_hal/kelo_hal_clock.h"
#include "kelo_hal/kelo_hal_interrupt.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_hal/kelo_hal_serial.h"
#include "kelo_hal/kelo_hal_serial_control.h"
#include "../tests/board_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
    double wall_s = 0;
    double simulated_s = 0;
    uint32_t count = 0;
    bool ok = false;
};

template <typename Body>
Measured in_child(Body body) {
    int fds[2];
    if(pipe(fds) != 0) std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if(pid == 0) {
        close(fds[0]);
        Measured m = body();
        if(write(fds[1], &m, sizeof(m)) != (ssize_t)sizeof(m)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Measured m;
    if(read(fds[0], &m, sizeof(m)) != (ssize_t)sizeof(m)) m.ok = false;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return m;
}

/* Runs `work` (which does `count` things) in a booted firmware thread of a child process and
 * reports its wall time and the rates. */
template <typename Work>
void measure(benchmark::State& state, uint32_t count, const char* per_wall_s, const char* simulated_ms_per, Work work) {
    Measured m = in_child([&] {
        Measured r;
        kelo_test::BootOptions options;
        options.check_heap = false;
        kelo_test::run_firmware(
            [&] {
                board_test::hal_up();
                uint64_t sim_start = sim_cpu_now();
                auto wall_start = Clock::now();
                work();
                r.wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
                r.simulated_s = (double)(sim_cpu_now() - sim_start) / SIM_CPU_HZ;
                r.count = count;
                r.ok = true;
            },
            options);
        return r;
    });
    for(auto _ : state) state.SetIterationTime(m.wall_s);
    if(!m.ok) state.SkipWithError("the child did not finish");
    state.counters[per_wall_s] = m.count / m.wall_s;
    state.counters[simulated_ms_per] = 1000.0 * m.simulated_s / m.count;
}

KeloSemaphore* completions; /* one release per finished block, from the DMA interrupt */

void BM_HostLinkFrames(benchmark::State& state) {
    const uint32_t frames = 2000;
    static board_test::FakeHost host;
    host.echo = true;
    sim_board::attach_host_link(&host);
    measure(state, frames, "frames_per_wall_s", "simulated_ms_per_frame", [] {
        static KeloHalSerialHandle usart0 = {KeloHalSerialIdUsart0, false};
        kelo_hal_serial_init(&usart0, 11250000);
        kelo_hal_serial_set_hw_flow_control(&usart0, KeloHalSerialHwFlowControlRtsCts);
        kelo_hal_serial_dma_init(&usart0);
        completions = kelo_semaphore_alloc(2, 0);
        kelo_hal_serial_set_tx_callback(&usart0, [](KeloHalSerialHandle*, KeloHalSerialTxEvent, void*) { kelo_semaphore_release(completions); }, nullptr);
        kelo_hal_serial_set_rx_callback(&usart0, [](KeloHalSerialHandle*, KeloHalSerialRxEvent, void*) { kelo_semaphore_release(completions); }, nullptr);
        static uint8_t out[1024], in[1024];
        for(uint32_t i = 0; i < frames; i++) {
            kelo_hal_serial_dma_rx_start(&usart0, in, sizeof(in));
            kelo_hal_serial_dma_tx(&usart0, out, sizeof(out));
            kelo_semaphore_acquire(completions, KeloWaitForever);
            kelo_semaphore_acquire(completions, KeloWaitForever);
        }
    });
    sim_board::attach_host_link(nullptr);
}
BENCHMARK(BM_HostLinkFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LogLines(benchmark::State& state) {
    const uint32_t lines = 2000;
    sim_board::set_log_sink([](const uint8_t*, size_t) {});
    measure(state, lines, "lines_per_wall_s", "simulated_ms_per_line", [] {
        kelo_hal_serial_control_init();
        for(uint32_t i = 0; i < lines; i++) KELO_LOG_I("Bench", "%s", "0123456789012345678901234567890123456789");
    });
    sim_board::set_log_fd(2);
}
BENCHMARK(BM_LogLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
