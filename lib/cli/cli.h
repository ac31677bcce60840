/* The command registry: the table of named shell commands, the command callback contract
 * and its flags, and the small utilities commands use (usage line, Ctrl+C check).
 *
 * Filled once at start-up from the firmware's command table and published as the record
 * "cli". Lookups return a copy of the command, so a command runs without the lock. */
#pragma once

#include "containers/pipe.h"
#include "kelo/core/base.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

#define RECORD_CLI "cli"

typedef enum __attribute__((packed)) {
    CliCommandFlagDefault = 0,           /* own thread, the pipe as standard input and output */
    CliCommandFlagParallelUnsafe = 1,    /* no effect */
    CliCommandFlagInsomniaSafe = 2,      /* no effect */
    CliCommandFlagDontAttachStdio = 4,   /* own thread, the command uses the pipe directly */
    CliCommandFlagUseShellThread = 8,    /* runs in the shell's thread */
    CliCommandFlagExclusive = 16,        /* one instance at a time across all shells */
    CliCommandFlagExternal = 32,         /* no effect */
    CliCommandFlagSecretArgs = 64,       /* the line may hold key bytes: it never enters the history */
} CliCommandFlag;

/* `pipe` is the shell's side of its terminal pipe; `args` is everything after the command
 * name and the one space that follows it (possibly empty, never null), owned by the caller
 * and valid during the call; `context` is the pointer given at registration. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, KeloString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;           /* bytes of the command thread's stack */
    KeloSemaphore* run_semaphore; /* exclusive commands only, else NULL */
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;
/* Map from command name to command; enumerate it with the iterator below under the lock. */
typedef struct CliRegistryCommandMap CliRegistryCommandMap;

typedef struct {
    const CliRegistryCommandMap* map;
    size_t bucket;
    const void* node;
} CliRegistryCommandMapIterator;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* Refused (check failure): null registry, name or callback; a name with a space;
 * CliCommandFlagUseShellThread together with CliCommandFlagDontAttachStdio. A second
 * registration of a name replaces the first. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context, size_t stack_size);
/* The same with a 4096-byte stack. */
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context);
/* Copies the command to `result`; false (result untouched) when the name is unknown. */
bool cli_registry_get_command(CliRegistry* registry, const KeloString* name, CliRegistryCommand* result);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
/* Only under the lock. */
const CliRegistryCommandMap* cli_registry_get_commands(CliRegistry* registry);
size_t cli_registry_command_map_size(const CliRegistryCommandMap* map);
void cli_registry_command_map_iterator_init(CliRegistryCommandMapIterator* it, const CliRegistryCommandMap* map);
/* The next entry in the map's own order; false at the end. */
bool cli_registry_command_map_iterator_next(
    CliRegistryCommandMapIterator* it, const KeloString** name, const CliRegistryCommand** command);

/* The start-up hook: registers the firmware's command table and creates the record "cli". */
void cli_on_system_start(void);

/* Prints "usage: <cmd> <usage>", or with `arg` the illegal-option line before it. No line
 * end. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);
/* True when the pipe is broken, or when a waiting input byte (consumed either way) is
 * Ctrl+C. False when nothing is waiting. Reads the calling thread's standard input. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

KELO_EXTERN_C_END
