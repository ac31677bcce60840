/* The shell thread: event loop over the pipe, key dispatch, command execution and the
 * built-in commands "help", "?" and "exit". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli_shell_i.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"

/* Runs one terminal session on a pipe. cli_shell_thread builds the session state, blocks in the
   event loop and tears everything down after the loop has been stopped. Bytes arriving on the pipe
   pass through the ANSI parser, and each finished key is offered first to the completion menu,
   then to the line editor. Commands are looked up in a global registry and in a built-in one that
   belongs to this shell, and run either in the shell thread or in a thread of their own, for which
   the shell gives up the pipe. Prompt and pipe ownership must be set before the thread starts. */
#define TAG "CliShell"

/* Hands one command to its thread. It lives on the stack of cli_shell_execute_command, which stays
   valid because the shell joins the thread before leaving that block. */
typedef struct {
    CliRegistryCommand command;
    PipeSide* pipe;
    KeloString* args;
} CliShellCommandRun;

/* Prompt. */

void cli_shell_format_prompt(CliShell* shell, KeloString* out) {
    kelo_string_printf(out, "%s>: ", shell->prompt ? shell->prompt : "");
}

/* Must stay in step with cli_shell_format_prompt, since the completion menu places the cursor by
   it. The prompt "917" is shown as "917>: ", so the result is 3 + 3 = 6; with no prompt it is 3.
   Bytes are counted as screen columns. */
size_t cli_shell_prompt_length(CliShell* shell) {
    return (shell->prompt ? strlen(shell->prompt) : 0) + strlen(">: ");
}

/* Does not flush, so the caller has to before it waits for input. */
void cli_shell_print_prompt(CliShell* shell) {
    KeloString* prompt = kelo_string_alloc();
    cli_shell_format_prompt(shell, prompt);
    printf("\r\n%s", kelo_string_get_cstr(prompt));
    kelo_string_free(prompt);
}

/* Frees nothing. Teardown is left to cli_shell_thread, which goes on once kelo_event_loop_run
   returns. */
void cli_shell_stop(CliShell* shell) {
    kelo_event_loop_stop(shell->event_loop);
}

/* Built-in commands. */

static void cli_shell_command_help(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = context;
    printf("Available commands:\r\n\033[32m");
    /* Counted across both registries, so the three-column grid carries on where the first registry
       ended instead of starting a new row. */
    size_t printed = 0;
    for(size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = shell->registries[r];
        /* The names are read in place from the registry, so the lock is held until the last of
           them has been printed. */
        cli_registry_lock(registry);
        CliRegistryCommandMapIterator it;
        cli_registry_command_map_iterator_init(&it, cli_registry_get_commands(registry));
        const KeloString* name;
        while(cli_registry_command_map_iterator_next(&it, &name, NULL)) {
            printf("%-30s", kelo_string_get_cstr(name));
            if(++printed % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
    printf("\033[0m\r\nFind out more: " CLI_SHELL_MANUAL_URL);
}

static void cli_shell_command_exit(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = context;
    if(shell->config_flags & CliShellFlagNonExitable) {
        printf("\033[31mthis shell can't be exited\033[0m");
        return;
    }
    shell->line->about_to_exit = true;
    cli_shell_stop(shell);
}

/* Input. */

static void cli_shell_dispatch_set(const CliShellKeyComboSet* set, void* context, CliKeyCombo combo, bool* consumed) {
    /* Stops at the first record that consumes the key. A matching record may decline by returning
       false, and the key then still reaches the fallback below. */
    for(size_t i = 0; i < set->count && !*consumed; i++) {
        const CliShellKeyComboRecord* record = &set->records[i];
        if(record->combo.key == combo.key && record->combo.modifiers == combo.modifiers) {
            *consumed = record->action(combo, context);
        }
    }
    if(!*consumed && set->fallback) *consumed = set->fallback(combo, context);
}

/* The menu comes first so that an open menu can take arrows, Tab, Enter and Esc away from the line
   editor. With the menu closed its actions decline, except for Tab, and the key passes on.
   Unfinished sequences and unrecognized keys are dropped here. */
static void cli_shell_dispatch(CliShell* shell, CliAnsiParserResult result) {
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    bool consumed = false;
    cli_shell_dispatch_set(&cli_shell_completions_key_combo_set, shell->completions, result.result, &consumed);
    if(!consumed) cli_shell_dispatch_set(&cli_shell_line_key_combo_set, shell->line, result.result, &consumed);
    fflush(stdout);
}

static void cli_shell_data_arrived(PipeSide* pipe, void* context) {
    CliShell* shell = context;
    /* Keys typed ahead for a terminal that has gone would only run commands that write into
     * the closed pipe: they are dropped with the pipe. */
    if(pipe_state(pipe) == PipeStateBroken) {
        cli_shell_stop(shell);
        return;
    }
    /* Started anew for each byte. An Esc key press and the start of an escape sequence begin with
       the same byte, and only silence afterwards tells them apart. */
    kelo_event_loop_timer_start(shell->ansi_parsing_timer, CLI_SHELL_ANSI_TIMEOUT_MS);
    /* Straight from the thread's standard input (the pipe): the C library's getchar may be
     * an inline getc that bypasses the thread-aware binding. */
    char byte = 0;
    kelo_assert(kelo_thread_stdin_read(&byte, 1, KeloWaitForever) == 1, "shell input read failed");
    cli_shell_dispatch(shell, cli_ansi_parser_feed(&shell->ansi_parser, (uint8_t)byte));
}

/* Reached when no byte has followed in time; the parser may then finish what it holds as a key,
   which takes the same route as any other. */
static void cli_shell_ansi_timeout(void* context) {
    CliShell* shell = context;
    cli_shell_dispatch(shell, cli_ansi_parser_feed_timeout(&shell->ansi_parser));
}

static void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_shell_stop(context);
}

/* Needs the event loop to exist. Used at thread start and again after each command that ran in its
   own thread, so whatever cli_shell_uninstall_pipe undoes has to be set up here. */
static void cli_shell_install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_arrived, 0);
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, 0);
}

static void cli_shell_uninstall_pipe(CliShell* shell) {
    /* Flushed first, while stdout still leads to the pipe; afterwards buffered text would have
       lost its way to the terminal. */
    fflush(stdout);
    pipe_detach_from_event_loop(shell->pipe);
    pipe_uninstall_stdio();
}

/* Commands. */

static int32_t cli_shell_command_thread(void* context) {
    CliShellCommandRun* run = context;
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    fflush(stdout);
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_uninstall_stdio();
    return 0;
}

/* Splits off the name and searches the registries in the same order as cli_shell_execute_command,
   so both judge the same command. An unknown command gives false. */
bool cli_shell_command_has_secret_args(CliShell* shell, const KeloString* command) {
    KeloString* name = kelo_string_alloc_set(command);
    size_t space = kelo_string_search_char(command, ' ', 0);
    if(space != KELO_STRING_FAILURE) kelo_string_left(name, space);
    CliRegistryCommand found;
    bool known = cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &found) ||
                 cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name, &found);
    kelo_string_free(name);
    return known && (found.flags & CliCommandFlagSecretArgs);
}

/* Runs one line to its end before returning, so the event loop handles no further keys meanwhile.
   The caller keeps ownership of the command string. */
void cli_shell_execute_command(CliShell* shell, KeloString* command) {
    KeloString* name = kelo_string_alloc_set(command);
    KeloString* args = kelo_string_alloc();
    size_t space = kelo_string_search_char(command, ' ', 0);
    if(space != KELO_STRING_FAILURE) {
        kelo_string_left(name, space);
        /* For "echo hi there" the size is 13 and the space is at 4, so the arguments start at 5
           and are 8 long: "hi there". Further spaces stay part of the arguments. */
        kelo_string_set_n(args, command, space + 1, kelo_string_size(command) - space - 1);
    }

    CliRegistryCommand found;
    /* The global registry is asked first, so a command registered there as "help" takes precedence
       over the built-in one. */
    bool known = cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &found) ||
                 cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name, &found);
    if(!known) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m", kelo_string_get_cstr(name));
    } else if(found.run_semaphore && kelo_semaphore_acquire(found.run_semaphore, 0) != KeloStatusOk) {
        printf("\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m",
            kelo_string_get_cstr(name));
    } else {
        /* Such commands keep the shell's own stdio and pipe callbacks. The built-ins need this, as
           "exit" acts on the shell's line and event loop. */
        if(found.flags & CliCommandFlagUseShellThread) {
            found.execute_callback(shell->pipe, args, found.context);
        } else {
            CliShellCommandRun run = {.command = found, .pipe = shell->pipe, .args = args};
            /* Detached before the command thread starts, so that the shell's loop does not compete
               with the command for typed input. */
            cli_shell_uninstall_pipe(shell);
            KeloThread* thread = kelo_thread_alloc_ex(
                kelo_string_get_cstr(name), (uint32_t)found.stack_depth, cli_shell_command_thread, &run);
            kelo_thread_start(thread);
            kelo_thread_join(thread);
            kelo_thread_free(thread);
            cli_shell_install_pipe(shell);
        }
        /* Reached only when the semaphore was taken above with a zero wait; a busy command has
           already been refused without blocking the shell. */
        if(found.run_semaphore) kelo_semaphore_release(found.run_semaphore);
    }
    kelo_string_free(args);
    kelo_string_free(name);
}

/* The thread. */

static int32_t cli_shell_thread(void* context) {
    CliShell* shell = context;
    /* A terminal that has gone before the start ends the thread early. Nothing has been allocated
       yet, so the pipe is the only thing to release. */
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        if(shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = NULL;
        }
        return 0;
    }

    /* Each shell has its own registry for the built-ins because their context is the shell itself. */
    CliRegistry* builtins = cli_registry_alloc();
    cli_registry_add_command(builtins, "help", CliCommandFlagUseShellThread, cli_shell_command_help, shell);
    cli_registry_add_command(builtins, "?", CliCommandFlagUseShellThread, cli_shell_command_help, shell);
    cli_registry_add_command(builtins, "exit", CliCommandFlagUseShellThread, cli_shell_command_exit, shell);
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;

    shell->line = cli_shell_line_alloc(shell);
    shell->completions = cli_shell_completions_alloc(shell->registries, shell, shell->line);
    cli_ansi_parser_init(&shell->ansi_parser);
    shell->event_loop = kelo_event_loop_alloc();
    shell->ansi_parsing_timer =
        kelo_event_loop_timer_alloc(shell->event_loop, cli_shell_ansi_timeout, KeloEventLoopTimerTypeOnce, shell);
    cli_shell_install_pipe(shell);

    KELO_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    cli_shell_print_prompt(shell);
    fflush(stdout);
    /* Blocks for the whole session. Keys, timeouts and commands are all handled from inside this
       call. */
    kelo_event_loop_run(shell->event_loop);
    KELO_LOG_D(TAG, "Stopped");

    /* The order matters: the menu and line editor go before the registry they use, and the pipe
       and timer leave the event loop before it is freed. */
    cli_shell_completions_free(shell->completions);
    shell->completions = NULL;
    cli_shell_line_free(shell->line);
    shell->line = NULL;
    cli_shell_uninstall_pipe(shell);
    kelo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = NULL;
    kelo_event_loop_free(shell->event_loop);
    shell->event_loop = NULL;
    cli_registry_free(builtins);
    shell->registries[CliShellRegistryIdBuiltinCommands] = NULL;
    if(shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = NULL;
    }
    return 0;
}

/* The global registry is borrowed and is not freed by the shell. The built-in slot is filled
   later, by the shell thread. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
    const void* ext_config, CliShellFlag flags) {
    kelo_check(motd);
    kelo_check(pipe);
    kelo_check(registry);
    CliShell* shell = malloc(sizeof(CliShell));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->config_flags = flags;
    shell->thread = kelo_thread_alloc_ex("CliShell", CLI_SHELL_STACK_SIZE, cli_shell_thread, shell);
    return shell;
}

/* Does not touch the pipe: with free_pipe_on_exit set, the shell thread frees it when it ends. */
void cli_shell_free(CliShell* shell) {
    kelo_check(shell);
    kelo_thread_free(shell->thread);
    free(shell->prompt);
    free(shell);
}

/* Guards the setters, because the shell thread reads the prompt and the flag without a lock. */
static void cli_shell_check_not_started(CliShell* shell) {
    kelo_check(shell);
    kelo_check(kelo_thread_get_state(shell->thread) == KeloThreadStateStopped, "the shell is already running");
}

/* Keeps a copy, so the caller's string may go away. NULL removes the text and leaves a bare ">: ". */
void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    cli_shell_check_not_started(shell);
    free(shell->prompt);
    shell->prompt = NULL;
    if(prompt) {
        size_t size = strlen(prompt) + 1;
        shell->prompt = malloc(size);
        memcpy(shell->prompt, prompt, size);
    }
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    cli_shell_check_not_started(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    kelo_check(shell);
    kelo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    kelo_check(shell);
    kelo_thread_join(shell->thread);
}

/* The string belongs to the shell and is valid until the next cli_shell_set_prompt or
   cli_shell_free. */
const char* cli_shell_get_prompt(CliShell* shell) {
    kelo_check(shell);
    return shell->prompt;
}
