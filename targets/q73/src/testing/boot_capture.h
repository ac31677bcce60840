/* Booting the firmware's entry in virtual time and reading what it logged.
 *
 * Each boot runs in a child process (the firmware's static state and heap start fresh, as
 * after a reset); the child's standard error, where the log ends up on this board by default,
 * is collected into a file and handed back. */
#pragma once

#include <sim_cpu.h>

#include <cstdint>
#include <string>
#include <vector>

namespace boot_capture {

struct Boot {
    std::string log;   /* every byte the boot wrote to its standard error */
    int exit_code = -1; /* 0 when the run reached its time, SIM_EXIT_CRASH after a crash */
};

/* Boots `entry` in virtual time and runs it for `run_ms` simulated milliseconds. `before` runs
 * in the child before the boot (e.g. to choose a scenario or configure the board). */
Boot boot(SimEntry entry, uint32_t run_ms, void (*before)() = nullptr);

/* The log's lines ("\r\n"-terminated) without the tick and colour header, as "[L][Tag] text". */
std::vector<std::string> lines(const std::string& log);

/* The lines of `log` whose tag is one of `tags`. */
std::vector<std::string> lines_with_tags(const std::string& log, const std::vector<std::string>& tags);

}  // namespace boot_capture
