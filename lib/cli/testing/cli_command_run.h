/* Tests of shell commands: one command run as the shell runs it, in its own thread with one
 * side of a pipe as its standard input and output, the test being the terminal on the other.
 * C++, for tests only; create it in a firmware thread (kelo_test::run_firmware).
 *
 *   cli_testing::CommandRun run(cli_command_echo, "hello");
 *   EXPECT_EQ(run.read_for(100), "hello\r\n");
 */
#pragma once

#ifdef __cplusplus

#include <cstdint>
#include <string>

#include "cli/cli.h"
#include "containers/pipe.h"
#include "kelo/core/kernel.h"
#include "kelo/core/string.h"
#include "kelo/core/thread.h"

namespace cli_testing {

/* One command running in its own thread with Bob's side of a pipe as standard input and
 * output, as the shell runs it; the test is the terminal on Alice's side. */
class CommandRun {
public:
    CommandRun(CliCommandExecuteCallback callback, const char* args, size_t pipe_size = 1024)
        : callback_(callback) {
        PipeSideBundle p = pipe_alloc(pipe_size, 1);
        terminal_ = p.alices_side;
        command_side_ = p.bobs_side;
        args_ = kelo_string_alloc_set_str(args);
        thread_ = kelo_thread_alloc_ex("command", 2048, body, this);
        kelo_thread_start(thread_);
    }

    ~CommandRun() {
        if(terminal_) pipe_free(terminal_);
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
        pipe_free(command_side_);
        kelo_string_free(args_);
    }

    void type(const std::string& keys) { pipe_send(terminal_, keys.data(), keys.size()); }

    /* Output gathered for `ms` simulated milliseconds, or until the command ended. */
    std::string read_for(uint32_t ms) {
        std::string text;
        for(uint32_t end = kelo_get_tick() + ms; kelo_get_tick() < end && !finished();) {
            take(text);
            kelo_delay_tick(1);
        }
        take(text);
        return text;
    }

    bool finished() { return kelo_thread_get_state(thread_) == KeloThreadStateStopped; }

    /* The terminal goes away. */
    void hang_up() {
        pipe_free(terminal_);
        terminal_ = nullptr;
    }

private:
    static int32_t body(void* context) {
        auto* self = static_cast<CommandRun*>(context);
        pipe_install_as_stdio(self->command_side_);
        self->callback_(self->command_side_, self->args_, nullptr);
        kelo_thread_stdout_flush();
        pipe_uninstall_stdio();
        return 0;
    }

    void take(std::string& text) {
        size_t n = pipe_bytes_available(terminal_);
        if(n == 0) return;
        std::string chunk(n, '\0');
        pipe_receive(terminal_, chunk.data(), n);
        text += chunk;
    }

    CliCommandExecuteCallback callback_;
    PipeSide* terminal_;
    PipeSide* command_side_;
    KeloString* args_;
    KeloThread* thread_;
};

}  // namespace cli_testing

#endif
