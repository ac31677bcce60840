/* The interactive shell: a line-editing command interpreter for an ANSI/VT100 terminal on
 * one pipe side.
 *
 * It reads key presses from the pipe, decodes escape sequences, edits the line with history
 * and a completion menu, and runs commands from a registry, each in its own thread with the
 * pipe as standard input and output. It ends on "exit" (or Ctrl+D) in an exitable shell, or
 * as soon as the pipe is broken (keys still buffered for the terminal that has gone are
 * dropped). Its creator joins and frees it. */
#pragma once

#include "cli/cli.h"
#include "containers/pipe.h"
#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef enum {
    CliShellFlagNone = 0,
    CliShellFlagNonExitable = 1, /* "exit" and Ctrl+D do not end it */
} CliShellFlag;

/* Prints the greeting, in the shell thread, with the shell's standard output on the pipe. */
typedef void (*CliShellMotd)(void* context);

typedef struct CliShell CliShell;

/* The address printed by "help" after "Find out more: ". */
#define CLI_SHELL_MANUAL_URL "https://docs.tavo.example/bar/917/cli"

/* Creates the shell thread "CliShell" (not started). `motd`, `pipe` and `registry` must be
 * given; `ext_config` is reserved and must be NULL. The pipe side stays the caller's unless
 * cli_shell_free_pipe_on_exit is called. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
    const void* ext_config, CliShellFlag flags);
/* The shell thread must have ended (joined) or never started. */
void cli_shell_free(CliShell* shell);

/* Only before cli_shell_start. The prompt reads "<prompt>>: ". */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);

void cli_shell_start(CliShell* shell);
/* Waits for the shell thread to end. */
void cli_shell_join(CliShell* shell);

/* The prompt text, or NULL. */
const char* cli_shell_get_prompt(CliShell* shell);

KELO_EXTERN_C_END
