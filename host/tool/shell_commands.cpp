// `hostlink shell` and `hostlink exec`: the device's command line (channel 4).
#include <unistd.h>

#include <ostream>

#include "command.h"
#include "shell_cmd.h"
#include "shell_session.h"

namespace hostlink::tool {
namespace {

constexpr Millis kDefaultExecTimeoutMs = 10000;

// The function with the same name in hostlink::shell does the session's work; calls to it carry
// shell:: to tell them apart.
int run_shell(Invocation& inv);
int run_exec(Invocation& inv);

const Subcommand kShell{
    "shell", "", "an interactive terminal on the device's command line",
    "Opens a terminal on the device's command line and connects it to this terminal (raw\n"
    "mode: every key goes to the device, Ctrl+C included). Ctrl+] leaves; so does the device\n"
    "ending the terminal (the command exit). The terminal is restored either way.\n\n"
    "Example:\n"
    "  hostlink --socket build/sim-state/host-link.sock shell\n",
    run_shell};
const Registration kShellRegistration(kShell);

const Subcommand kExec{
    "exec", "[--timeout MS] COMMAND [WORDS...]", "run one command line and print its output",
    "Opens a terminal on the device's command line, types one command line (the words\n"
    "joined by spaces), prints its output without the greeting, the echo and the prompts,\n"
    "and exits 0 once the next prompt came. Commands that run until Ctrl+C (log, and top\n"
    "other than 'top 0') belong in hostlink shell.\n\n"
    "Options:\n"
    "  --timeout MS   longest wait for the command to finish (default 10000); exit 1 after it\n\n"
    "Examples:\n"
    "  hostlink --socket S exec \"echo hello\"\n"
    "  hostlink --socket S exec free\n",
    run_exec};
const Registration kExecRegistration(kExec);

int run_shell(Invocation& inv) {
    if(!inv.args.empty()) return usage_error(inv, kShell, "unexpected argument '" + inv.args[0] + "'");
    std::unique_ptr<Link> link = inv.connect("shell", {shell::kChannel});
    if(!link) return kExitFailed;
    // Passes descriptors, not streams, because the session polls its input and changes the
    // terminal's mode, which needs the descriptor itself.
    return shell::run_interactive(*link, inv.global.channel_wait_ms, STDIN_FILENO, STDOUT_FILENO, inv.err, inv.stop);
}

int run_exec(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    // The default is kept as text so that it goes through the same parsing and range check as a
    // value from the command line.
    std::string timeout_text = std::to_string(kDefaultExecTimeoutMs);
    long timeout;
    if(!take_option(args, "--timeout", timeout_text) || !parse_number(timeout_text, 1, 3600000, timeout)) {
        return usage_error(inv, kExec, "--timeout needs a time in milliseconds (1 to 3600000)");
    }
    // Only one leading "--" is removed: `-- echo -- a` types `echo -- a`.
    if(!args.empty() && args[0] == "--") args.erase(args.begin());
    if(args.empty()) return usage_error(inv, kExec, "no command given");
    std::string command;
    // Words are joined by single spaces and the local shell's quoting is not rebuilt: "a b"
    // followed by "c" types the same line as three separate words.
    for(const std::string& word : args) command += (command.empty() ? "" : " ") + word;
    std::string error;
    // Checked before connecting, so that a bad line is a usage error and the device is not
    // contacted. shell::run_exec repeats the check for its own callers.
    if(!shell::valid_command_line(command, error)) return usage_error(inv, kExec, error);

    std::unique_ptr<Link> link = inv.connect("exec", {shell::kChannel}, false, false);
    if(!link) return kExitFailed;
    // Two separate limits: channel_wait_ms for the device to open the channel, `timeout` for the
    // command after that.
    return shell::run_exec(*link, inv.global.channel_wait_ms, command, timeout, inv.out, inv.err);
}

}  // namespace
}  // namespace hostlink::tool
