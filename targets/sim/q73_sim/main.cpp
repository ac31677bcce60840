/* q73-sim: the co-processor's firmware on the simulated board, as a program for people and
 * scripts. See `q73-sim --help`, and `q73-sim board --help` for the board-control client.
 *
 * How it runs: this process (the supervisor) owns the sockets and the board's physical state
 * and runs every boot of the device in a child process, so that each power-on starts the
 * firmware from its reset state. Inside a boot the firmware runs on the simulated CPU
 * (platform/freertos/include/sim_cpu.h: one CPU, tasks as host threads of which one runs at a
 * time, a 1 kHz tick in real or virtual time) against the board's peripheral models
 * (targets/sim/board/sim_board.h). */
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "sim_options.h"
#include "supervisor.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    std::optional<q73_sim::CommandLine> line = q73_sim::parse_command_line(args, error);
    if(!line) {
        std::fprintf(stderr, "q73-sim: %s\n", error.c_str());
        return 64;
    }
    switch(line->mode) {
    case q73_sim::CommandLine::Mode::Help: std::fputs(q73_sim::usage_text().c_str(), stdout); return 0;
    case q73_sim::CommandLine::Mode::ClientHelp: std::fputs(q73_sim::client_usage_text().c_str(), stdout); return 0;
    case q73_sim::CommandLine::Mode::Client: return q73_sim::run_client(line->client);
    case q73_sim::CommandLine::Mode::Simulate: break;
    }
    return q73_sim::run_simulator(line->sim);
}
