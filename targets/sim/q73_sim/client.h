/* `q73-sim board ...`: sends one board-control request to a running simulator and prints its
 * answer (for `watch`, every answer until the simulator closes the connection). */
#pragma once

#include "sim_options.h"

namespace q73_sim {

/* Returns the process's exit status: 0 success, 1 request refused, 2 simulator unreachable. */
int run_client(const ClientOptions& options);

}  // namespace q73_sim
