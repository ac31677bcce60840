/* Diagnostic commands of the firmware's command table: echo, free_blocks, log, top, uptime,
 * free. Each runs in a thread of its own with the shell's pipe as standard input and
 * output. */
#pragma once

#include "containers/pipe.h"
#include "kelo/core/base.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

/* Prints the argument string and a line end. */
void cli_command_echo(PipeSide* pipe, KeloString* args, void* context);
/* The heap's free blocks. */
void cli_command_free_blocks(PipeSide* pipe, KeloString* args, void* context);
/* Streams the system log to the terminal until Ctrl+C; an optional level name sets the level
 * for that time, anything else lists the levels. */
void cli_command_log(PipeSide* pipe, KeloString* args, void* context);
/* Thread table, refreshed every `interval` ms (default 1000) until Ctrl+C; 0 prints once. */
void cli_command_top(PipeSide* pipe, KeloString* args, void* context);
/* Time since start, without a line end. */
void cli_command_uptime(PipeSide* pipe, KeloString* args, void* context);
/* Heap and pool figures. */
void cli_command_free(PipeSide* pipe, KeloString* args, void* context);

KELO_EXTERN_C_END
