// `hostlink shell` and `hostlink exec`: a terminal on the device's command line over the
// link's channel 4.
#pragma once

#include <iosfwd>
#include <string>

#include "hostlink/link.h"

namespace hostlink::shell {

// Opens channel 4 and a fresh terminal: Disconnect first, so a connection left over from an
// earlier session never meets a second Spawn, then Spawn. False (with `error`) when the
// device does not open the channel within `timeout`.
bool open_terminal(Link& link, Millis timeout, std::string& error);

// Interactive terminal until Ctrl+] or the device's Disconnect: the local terminal in raw
// mode (restored on the way out), each key sequence sent as it is read, the device's output
// shown as it comes. Returns the process exit status.
int run_interactive(Link& link, std::ostream& err);

// Runs one command line in a fresh terminal and writes its output (without the greeting and
// the prompts) to `out`. Returns the process exit status: 0 once the next prompt came (or the
// device closed the terminal), 1 when it did not come within `timeout_ms`.
int run_exec(Link& link, const std::string& command, Millis timeout_ms, std::ostream& out, std::ostream& err);

}  // namespace hostlink::shell
