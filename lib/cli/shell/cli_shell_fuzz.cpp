// Keys as a terminal sends them, to a shell on a pipe: the escape-sequence decoder, the line
// editor with its history and completion menu, and the commands it runs. Each input is typed
// into a fresh shell, which then runs until it has been quiet for 20 ms of device time; the
// terminal hangs up and the shell ends.
#include <cstdint>
#include <string>

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "kelo_fuzz.h"

namespace {

CliRegistry* registry;

void motd(void*) {}

void command_echo(PipeSide*, KeloString* args, void*) {
    kelo_thread_stdout_write(kelo_string_get_cstr(args), kelo_string_size(args));
}

// Reads one key, as commands that ask for input do.
void command_ask(PipeSide*, KeloString*, void*) {
    char c = 0;
    kelo_thread_stdin_read(&c, 1, 50);
}

void setup() {
    registry = cli_registry_alloc();
    cli_registry_add_command_ex(registry, "echo", CliCommandFlagDefault, command_echo, nullptr, 2048);
    cli_registry_add_command_ex(registry, "ask", CliCommandFlagDefault, command_ask, nullptr, 2048);
    cli_registry_add_command_ex(registry, "exclusive", CliCommandFlagExclusive, command_echo, nullptr, 2048);
}
const kelo_fuzz::Setup registered(setup);

// What the shell printed, taken so that it never waits for room.
void drain(PipeSide* terminal) {
    char buffer[256];
    while(size_t n = pipe_bytes_available(terminal)) pipe_receive(terminal, buffer, n < sizeof(buffer) ? n : sizeof(buffer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr, CliShellFlagNone);
    cli_shell_set_prompt(shell, "917");
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    PipeSide* terminal = pipe.alices_side;
    size_t typed = 0;
    while(typed < size && pipe_state(terminal) != PipeStateBroken) {
        typed += pipe_try_send(terminal, data + typed, size - typed);
        drain(terminal);
        kelo_delay_ms(1);
    }
    for(int quiet = 0; quiet < 20 && pipe_state(terminal) != PipeStateBroken; quiet++) {
        if(pipe_bytes_available(terminal)) quiet = 0;
        drain(terminal);
        kelo_delay_ms(1);
    }
    pipe_free(terminal);
    cli_shell_join(shell);
    cli_shell_free(shell);
    return 0;
}
