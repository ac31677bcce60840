/* Start-up and idle speed of the whole firmware on the simulated board in virtual time.
 *
 * BootToStartupComplete: wall time from power-on to the "Startup complete" line (each boot in
 * a fresh child process, as after a reset; the fork is part of the figure, about a
 * millisecond). IdleDevice: simulated seconds per wall second of a booted device that has
 * nothing to do, with the simulator's world clock ticking as in q73-sim --virtual. */
// bench-deps: q73_firmware sim_board
#include <benchmark/benchmark.h>
#include <sim_cpu.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "entry.h"
#include "sim_board.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
    double wall_s = 0;      /* wall time of the measured part */
    double simulated_s = 0; /* simulated time it covered */
    bool ok = false;
};

void world_keepalive(void*) {
    sim_event_at(sim_cpu_now() + 1000ull * SIM_CYCLES_PER_TICK, world_keepalive, nullptr);
}

/* Runs `body` in a child process and hands back what it measured. */
template <typename Body>
Measured in_child(Body body) {
    int pipe_fds[2];
    if(pipe(pipe_fds) != 0) std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if(pid == 0) {
        close(pipe_fds[0]);
        /* lines logged before the log UART is up go to standard error: keep them off the report */
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        Measured m = body();
        if(write(pipe_fds[1], &m, sizeof(m)) != (ssize_t)sizeof(m)) _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    Measured m;
    if(read(pipe_fds[0], &m, sizeof(m)) != (ssize_t)sizeof(m)) m.ok = false;
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return m;
}

void boot_quietly(sim_board::LogCapture&) {
    sim_board::set_seed(1);
    sim_board::boot(q73_firmware_boot, nullptr);
    world_keepalive(nullptr);
}

void BootToStartupComplete(benchmark::State& state) {
    for(auto _ : state) {
        Measured m = in_child([] {
            Measured r;
            Clock::time_point start = Clock::now();
            sim_board::LogCapture log;
            boot_quietly(log);
            r.ok = sim_board::run_until([&] { return log.text().find("Startup complete") != std::string::npos; },
                                        5000, 1000);
            r.simulated_s = (double)sim_cpu_now() / SIM_CPU_HZ;
            r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
            return r;
        });
        if(!m.ok) {
            state.SkipWithError("the boot did not reach \"Startup complete\" within 5 s of device time");
            return;
        }
        state.SetIterationTime(m.wall_s);
        state.counters["device_ms"] = m.simulated_s * 1000;
    }
}
BENCHMARK(BootToStartupComplete)->UseManualTime()->Unit(benchmark::kMillisecond);

void IdleDevice(benchmark::State& state) {
    const uint32_t idle_ms = (uint32_t)state.range(0);
    for(auto _ : state) {
        Measured m = in_child([idle_ms] {
            Measured r;
            sim_board::LogCapture log;
            boot_quietly(log);
            /* past the start-up and the host link's wait for a host */
            sim_board::run_ms(5000);
            uint64_t from = sim_cpu_now();
            Clock::time_point start = Clock::now();
            r.ok = sim_board::run_ms(idle_ms) == SimRunTimeReached;
            r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
            r.simulated_s = (double)(sim_cpu_now() - from) / SIM_CPU_HZ;
            return r;
        });
        if(!m.ok) {
            state.SkipWithError("the idle run did not reach its end");
            return;
        }
        state.SetIterationTime(m.wall_s);
        state.counters["sim_s_per_wall_s"] = m.simulated_s / m.wall_s;
    }
}
BENCHMARK(IdleDevice)->Arg(600000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
