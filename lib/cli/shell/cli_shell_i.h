/* Shell internals: the shell object, its key tables and its two components (completion menu
 * and line editor). Everything here runs in the shell thread. */
#pragma once

#include "cli/shell/cli_shell.h"
#include "cli/shell/cli_ansi.h"
#include "cli/shell/testing/cli_shell_testing.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/string.h"
#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

#define CLI_SHELL_STACK_SIZE 4096
#define CLI_SHELL_ANSI_TIMEOUT_MS 10
#define CLI_SHELL_HISTORY_SIZE 10
/* Longest editing line; the first character beyond rings the bell with a notice, the rest
 * are dropped. */
#define CLI_SHELL_LINE_MAX 512
#define CLI_SHELL_MENU_COLUMNS 3
#define CLI_SHELL_MENU_COLUMN_WIDTH 30

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount = 2,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
} CliShellComponentId;

/* True when the action consumed the key. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[CliShellRegistryIdCount];
    const void* ext_config;
    KeloThread* thread;
    char* prompt;
    CliShellFlag config_flags;
    KeloEventLoop* event_loop;
    CliAnsiParser ansi_parser;
    KeloEventLoopTimer* ansi_parsing_timer;
    CliShellCompletions* completions;
    CliShellLine* line;
    PipeSide* pipe;
};

/* Line editor. Slot 0 of the history is the line being edited, 1..9 earlier commands, most
 * recent first; history entries themselves are never edited. */
struct CliShellLine {
    size_t history_position;
    size_t line_position;
    KeloString* history[CLI_SHELL_HISTORY_SIZE];
    size_t history_entries;
    CliShell* shell;
    bool about_to_exit;
    bool limit_noticed; /* the line is full and the notice was given */
};

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

struct CliShellCompletions {
    CliRegistry** registries;
    CliShell* shell;
    CliShellLine* line;
    KeloString** variants;
    size_t variants_count;
    size_t variants_capacity;
    size_t selected;
    bool is_displaying;
};

typedef enum {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
} CliCharClass;

/* Shell services used by the components. */
void cli_shell_execute_command(CliShell* shell, KeloString* command);
/* "<prompt>>: " and its length. */
void cli_shell_format_prompt(CliShell* shell, KeloString* out);
size_t cli_shell_prompt_length(CliShell* shell);
void cli_shell_print_prompt(CliShell* shell);
void cli_shell_stop(CliShell* shell);

/* Line editor. */
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
KeloString* cli_shell_line_get_selected(CliShellLine* line);
/* Copies a selected history entry into slot 0 and selects slot 0. */
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
void cli_shell_line_redraw(CliShellLine* line);
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

/* Completion menu. */
/* True when the line's command is flagged CliCommandFlagSecretArgs. */
bool cli_shell_command_has_secret_args(CliShell* shell, const KeloString* command);

CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions);
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

KELO_EXTERN_C_END
