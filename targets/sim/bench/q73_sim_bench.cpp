/* Speed of q73-sim itself, as a process in virtual time, the way a person or a script runs it
 * (`q73-sim --virtual --run-for MS --seed 1`, log UART on a pipe, no host, no board control).
 *
 * BootWithPresenceTest: --run-for 2100: power-on, start-up, and the host link's 2-second
 * presence test that fails without a host. The time is the process's whole wall time, from
 * its start to its exit (loading, the supervisor's fork, the boot, the end); counters:
 * startup_ms, the wall time to the "Startup complete" line, and presence_ms, to the end of
 * the presence test ("No presence signal from the other side").
 * IdleDevice: a long --run-for; simulated seconds per wall second of the booted, idle device,
 * from the end of the presence test (the line's device time and the moment it arrives) to the
 * process's exit. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStartupLine = "Startup complete";
constexpr const char* kPresenceLine = "No presence signal from the other side";

/* One run of q73-sim: when the log lines of interest arrived, and how it ended. */
struct SimRun {
    std::string error;                 /* empty when the run went as expected */
    double wall_s = 0;                 /* start to exit */
    double startup_s = 0;              /* start to the "Startup complete" line */
    double presence_s = 0;             /* start to the end of the presence test */
    uint64_t presence_device_ms = 0;   /* device time of that line */
};

/* The device time at the start of the log line that holds `at` ("2018 [E]..."). */
uint64_t device_ms_of_line(const std::string& log, size_t at) {
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return std::strtoull(log.c_str() + start, nullptr, 10);
}

SimRun run_sim(uint64_t run_for_ms) {
    SimRun r;
    int pipe_fds[2];
    if(pipe2(pipe_fds, O_CLOEXEC) != 0) {
        r.error = "cannot create a pipe for the log";
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::string ms = std::to_string(run_for_ms);
    std::vector<std::string> args = {Q73_SIM_PATH, "--virtual", "--run-for", ms, "--seed", "1"};
    std::vector<char*> argv;
    for(std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Clock::time_point start = Clock::now();
    pid_t pid;
    int spawned = posix_spawn(&pid, Q73_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if(spawned != 0) {
        close(pipe_fds[0]);
        r.error = std::string("cannot start ") + Q73_SIM_PATH + "; build it with make build";
        return r;
    }

    std::string log;
    std::optional<double> startup, presence;
    char buffer[4096];
    for(;;) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break; /* the simulator closed the log: it is ending */
        double now = std::chrono::duration<double>(Clock::now() - start).count();
        log.append(buffer, (size_t)n);
        if(!startup && log.find(kStartupLine) != std::string::npos) startup = now;
        if(!presence) {
            size_t at = log.find(kPresenceLine);
            if(at != std::string::npos) {
                presence = now;
                r.presence_device_ms = device_ms_of_line(log, at);
            }
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();

    if(!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.error = "q73-sim did not end with status 0; run it by hand to see why: " + std::string(Q73_SIM_PATH) +
                  " --virtual --run-for " + ms + " --seed 1";
    } else if(!startup || !presence) {
        r.error = std::string("the log lacks \"") + (startup ? kPresenceLine : kStartupLine) + "\"";
    } else {
        r.startup_s = *startup;
        r.presence_s = *presence;
    }
    return r;
}

void BootWithPresenceTest(benchmark::State& state) {
    double startup_s = 0, presence_s = 0;
    for(auto _ : state) {
        SimRun r = run_sim(2100);
        if(!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        state.SetIterationTime(r.wall_s);
        startup_s += r.startup_s;
        presence_s += r.presence_s;
    }
    state.counters["startup_ms"] = benchmark::Counter(startup_s * 1000, benchmark::Counter::kAvgIterations);
    state.counters["presence_ms"] = benchmark::Counter(presence_s * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BootWithPresenceTest)->UseManualTime()->Unit(benchmark::kMillisecond);

void IdleDevice(benchmark::State& state) {
    const uint64_t run_for_ms = (uint64_t)state.range(0);
    double simulated_s = 0, wall_s = 0;
    for(auto _ : state) {
        SimRun r = run_sim(run_for_ms);
        if(!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        state.SetIterationTime(r.wall_s);
        simulated_s += (double)(run_for_ms - r.presence_device_ms) / 1000;
        wall_s += r.wall_s - r.presence_s;
    }
    state.counters["sim_s_per_wall_s"] = simulated_s / wall_s;
}
/* 11.6 days of device time */
BENCHMARK(IdleDevice)->Arg(1000000000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
