/* `q73-sim board ...`: sends one board-control request to a running simulator and prints its
 * answer (for `watch`, every answer until the simulator closes the connection). */
#pragma once

#include "sim_options.h"

namespace q73_sim {

/* How long the client waits for the simulator's answer. */
constexpr int kClientAnswerTimeoutMs = 3000;
/* A phone request waits for the device: an ATT exchange may take 30 s of device time. */
constexpr int kClientPhoneTimeoutMs = 180000;

/* Returns the process's exit status: 0 success, 1 request refused or no answer in time, 2
 * simulator unreachable (nothing listens at the path, or it is not a simulator's board
 * control; nothing is sent then). */
int run_client(const ClientOptions& options);

}  // namespace q73_sim
