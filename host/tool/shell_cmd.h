// `hostlink shell` and `hostlink exec`: a terminal on the device's command line over the
// link's channel 4.
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "hostlink/link.h"

namespace hostlink::shell {

// Opens channel 4 and a fresh terminal: Disconnect first, so a connection left over from an
// earlier session never meets a second Spawn, then Spawn. False (with `error`) when the
// device does not open the channel within `timeout`. `run_interactive` and `run_exec` start
// with it, waiting `channel_wait_ms`.
bool open_terminal(Link& link, Millis timeout, std::string& error);

// Interactive terminal until Ctrl+], the device's Disconnect, the end of `in_fd` or `stop`:
// the terminal on `in_fd` in raw mode (restored on the way out) when it is one, each key
// sequence sent whole as it is read, the device's output written to `out_fd` as it comes.
// Returns the process exit status.
int run_interactive(Link& link, Millis channel_wait_ms, int in_fd, int out_fd, std::ostream& err,
                    const std::atomic<bool>& stop);

// Runs one command line in a fresh terminal and writes its output (without the greeting and
// the prompts) to `out`. Returns the process exit status: 0 once the next prompt came (or the
// device closed the terminal), 1 when it did not come within `timeout_ms`.
int run_exec(Link& link, Millis channel_wait_ms, const std::string& command, Millis timeout_ms, std::ostream& out,
             std::ostream& err);

}  // namespace hostlink::shell
