/* The simulator's own process: it owns the sockets, the log file and the board's physical
 * state (held buttons, switch position, the LED as last seen), and runs each boot of the
 * device in a child process (device.h). It powers the device on at start, again for every new
 * host connection, and again when the host goes away. Board-control clients stay connected
 * across those resets. */
#pragma once

#include "sim_options.h"

namespace q73_sim {

/* Runs until --run-for is reached, the firmware crashes (its status is returned) or SIGINT
 * or SIGTERM arrives (0). */
int run_simulator(const SimOptions& options);

}  // namespace q73_sim
