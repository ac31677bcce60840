/* Utilities for commands: the usage line and the Ctrl+C check. */
#include <stdio.h>

#include "cli/cli.h"
#include "kelo/core/check.h"
#include "kelo/core/thread.h"

#define CLI_KEY_ETX 0x03

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    kelo_check(cmd);
    kelo_check(usage);
    if(arg) {
        printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    } else {
        printf("usage: %s %s", cmd, usage);
    }
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if(pipe_state(pipe) == PipeStateBroken) return true;
    if(pipe_bytes_available(pipe) == 0) return false;
    /* Straight from the thread's standard input: the C library's getchar may be an inline
     * getc that bypasses the thread-aware binding. */
    char key = 0;
    if(kelo_thread_stdin_read(&key, 1, KeloWaitForever) != 1) return true;
    return key == CLI_KEY_ETX;
}
