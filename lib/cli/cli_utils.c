/* Utilities for commands: the usage line and the Ctrl+C check. */
#include <stdio.h>

#include "cli/cli.h"
#include "kelo/core/check.h"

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
    return getchar() == CLI_KEY_ETX;
}
