/* The shell's completion menu: command names that begin with the word before the cursor, in
 * a grid of three columns. */
#include <stdio.h>
#include <stdlib.h>

#include "cli_shell_i.h"
#include "kelo/core/check.h"

/* Completes the command name before the cursor. Tab collects the matching names from both
   registries; a single match goes straight into the line, otherwise a grid is drawn below it.
   While the grid is open, arrows and Tab move the highlight by repainting two cells, Enter writes
   the selected name into the line, Esc closes the grid, and other keys close it and pass on to the
   line editor. Text and cursor position are shared with the line editor, and each drawing step
   ends with the terminal cursor back on the edited row, from which the next one counts its moves. */
CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line) {
    kelo_check(registries);
    kelo_check(shell);
    kelo_check(line);
    CliShellCompletions* completions = malloc(sizeof(CliShellCompletions));
    completions->registries = registries;
    completions->shell = shell;
    completions->line = line;
    return completions;
}

/* Frees the copied names but keeps the array, so the next Tab can fill it again without
   allocating. */
static void cli_shell_completions_clear_variants(CliShellCompletions* completions) {
    for(size_t i = 0; i < completions->variants_count; i++) kelo_string_free(completions->variants[i]);
    completions->variants_count = 0;
    completions->selected = 0;
}

/* Registries, shell and line are borrowed and stay untouched. */
void cli_shell_completions_free(CliShellCompletions* completions) {
    kelo_check(completions);
    cli_shell_completions_clear_variants(completions);
    free(completions->variants);
    free(completions);
}

/* Stores a copy of the name, since the menu stays open long after the registry lock has been
   released. */
static void cli_shell_completions_add_variant(CliShellCompletions* completions, const KeloString* name) {
    if(completions->variants_count == completions->variants_capacity) {
        /* Doubling gives room for 8, 16, 32 and so on, so few insertions have to move the array. */
        size_t capacity = completions->variants_capacity ? completions->variants_capacity * 2 : 8;
        KeloString** variants = malloc(capacity * sizeof(KeloString*));
        for(size_t i = 0; i < completions->variants_count; i++) variants[i] = completions->variants[i];
        free(completions->variants);
        completions->variants = variants;
        completions->variants_capacity = capacity;
    }
    completions->variants[completions->variants_count++] = kelo_string_alloc_set(name);
}

/* Looks only at the text before the cursor and skips leading spaces. With "  he" and the cursor at
   4 the segment starts at 2 and is 2 long. An empty line gives a command segment of length 0. */
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
    CliShellLine* line = completions->line;
    const char* text = kelo_string_get_cstr(cli_shell_line_get_selected(line));
    size_t end = line->line_position;
    size_t start = 0;
    while(start < end && text[start] == ' ') start++;
    CliShellCompletionSegment segment = {.type = CliShellCompletionSegmentTypeCommand, .start = start, .length = end - start};
    for(size_t i = start; i < end; i++) {
        /* A space after the first word means the cursor is among the arguments, as in "echo h",
           and these are not completed. */
        if(text[i] == ' ') {
            segment.type = CliShellCompletionSegmentTypeArguments;
            segment.start = 0;
            segment.length = 0;
            break;
        }
    }
    return segment;
}

static void cli_shell_completions_collect(CliShellCompletions* completions) {
    /* Cleared before the segment is checked, so that names from an earlier Tab cannot show up when
       the cursor is now in the arguments. */
    cli_shell_completions_clear_variants(completions);
    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;

    KeloString* prefix = kelo_string_alloc();
    kelo_string_set_n(prefix, cli_shell_line_get_selected(completions->line), segment.start, segment.length);
    /* Global commands are listed before built-in ones. Duplicates are not removed, so a name found
       in both registries appears twice. */
    for(size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = completions->registries[r];
        cli_registry_lock(registry);
        CliRegistryCommandMapIterator it;
        cli_registry_command_map_iterator_init(&it, cli_registry_get_commands(registry));
        const KeloString* name;
        while(cli_registry_command_map_iterator_next(&it, &name, NULL)) {
            if(kelo_string_start_with(name, prefix)) cli_shell_completions_add_variant(completions, name);
        }
        cli_registry_unlock(registry);
    }
    kelo_string_free(prefix);
}

/* Terminal columns count from 1. With a prompt of length 6 and the text "help" this is 6 + 4 + 1 =
   11, the first column after the text. */
static size_t cli_shell_completions_line_column(CliShellCompletions* completions) {
    return cli_shell_prompt_length(completions->shell) +
           kelo_string_size(cli_shell_line_get_selected(completions->line)) + 1;
}

/* As above, but for the editing cursor, which may stand inside the text. */
static size_t cli_shell_completions_cursor_column(CliShellCompletions* completions) {
    return cli_shell_prompt_length(completions->shell) + completions->line->line_position + 1;
}

static void cli_shell_completions_show(CliShellCompletions* completions) {
    kelo_check(!completions->is_displaying);
    printf("\n\r");
    for(size_t i = 0; i < completions->variants_count; i++) {
        const char* name = kelo_string_get_cstr(completions->variants[i]);
        if(i == completions->selected) {
            printf("\033[7m%-30s\033[0m", name);
        } else {
            printf("%-30s", name);
        }
        if((i + 1) % CLI_SHELL_MENU_COLUMNS == 0) printf("\r\n");
    }
    if(completions->variants_count == 0) printf("\033[31mno completions\033[0m");
    /* Clears leftovers below, then climbs back to the edited row. Seven names fill two rows and
       start a third, so the cursor goes up 7 / 3 + 1 = 3 rows. Six names also need 3, as the last
       full row ends with a line break; the "no completions" notice needs 1. */
    printf("\033[0J\033[%zuA\033[%zuG", completions->variants_count / CLI_SHELL_MENU_COLUMNS + 1,
        cli_shell_completions_cursor_column(completions));
    completions->is_displaying = true;
}

static void cli_shell_completions_hide(CliShellCompletions* completions) {
    kelo_check(completions->is_displaying);
    /* Starts erasing right after the text, which clears the menu rows below and leaves the line
       itself intact. This relies on the cursor being on the edited row. */
    printf("\033[%zuG\033[0J\033[%zuG", cli_shell_completions_line_column(completions),
        cli_shell_completions_cursor_column(completions));
    completions->is_displaying = false;
}

static void cli_shell_completions_apply(CliShellCompletions* completions) {
    /* Also covers an empty list, where selected is 0 and there is no name to insert. */
    if(completions->selected >= completions->variants_count) return;
    CliShellLine* line = completions->line;
    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;

    /* Must come before the text is fetched: when a history entry is selected, the edit has to go
       into the copy in slot 0, not into the entry. */
    cli_shell_line_ensure_not_overwriting_history(line);
    KeloString* text = cli_shell_line_get_selected(line);
    size_t before = kelo_string_size(text);
    kelo_string_replace_at(text, segment.start, segment.length,
        kelo_string_get_cstr(completions->variants[completions->selected]));
    size_t after = kelo_string_size(text);
    /* Repaints from the first column after the prompt and erases to the end of the row, in case
       the old text was longer. */
    printf("\033[%zuG%s\033[0K", cli_shell_prompt_length(completions->shell) + 1, kelo_string_get_cstr(text));
    /* The cursor moves by the change in length: completing "he" to "help" takes it from 2 to 4.
       The sizes are unsigned, so a shrinking text is handled apart and the position stops at 0
       instead of wrapping. */
    if(after >= before) {
        line->line_position += after - before;
    } else {
        size_t shrink = before - after;
        line->line_position = line->line_position > shrink ? line->line_position - shrink : 0;
    }
}

static void cli_shell_completions_open(CliShellCompletions* completions) {
    cli_shell_completions_collect(completions);
    completions->selected = 0;
    /* One match leaves nothing to choose, so no menu opens. No match does open it, to show the
       notice. */
    if(completions->variants_count == 1) {
        cli_shell_completions_apply(completions);
        return;
    }
    cli_shell_completions_show(completions);
}

/* Expects the cursor on the first menu row. Index 4 lies in row 1, column 1, so it goes down 1 row
   and to screen column 1 * 30 + 1 = 31. */
static void cli_shell_completions_print_cell(size_t index, const char* name, bool highlighted, bool return_up) {
    size_t row = index / CLI_SHELL_MENU_COLUMNS;
    size_t column = index % CLI_SHELL_MENU_COLUMNS;
    /* Skipped for row 0, because terminals take a count of 0 in this sequence as 1 and would move
       a row too far. */
    if(row > 0) printf("\033[%zuB", row);
    printf("\033[%zuG", column * CLI_SHELL_MENU_COLUMN_WIDTH + 1);
    if(highlighted) {
        printf("\033[7m%-30s\033[0m", name);
    } else {
        printf("%-30s", name);
    }
    if(return_up) {
        if(row > 0) printf("\033[%zuA", row);
        printf("\033[1G");
    }
}

static void cli_shell_completions_select(CliShellCompletions* completions, size_t selected) {
    if(selected == completions->selected) return;
    size_t old = completions->selected;
    completions->selected = selected;
    printf("\n\r");
    /* The old cell is drawn first and returns to the top row, since the second call counts its
       rows from there too. */
    cli_shell_completions_print_cell(old, kelo_string_get_cstr(completions->variants[old]), false, true);
    /* Stays on its own row, so the climb that follows is the row plus one: from index 4 that is 4
       / 3 + 1 = 2. */
    cli_shell_completions_print_cell(selected, kelo_string_get_cstr(completions->variants[selected]), true, false);
    printf("\033[%zuA\033[%zuG", selected / CLI_SHELL_MENU_COLUMNS + 1, cli_shell_completions_line_column(completions));
}

/* Index of the bottom entry of a column, or SIZE_MAX when the column is empty. */
static size_t cli_shell_completions_column_bottom(size_t count, size_t column) {
    if(column >= count) return SIZE_MAX;
    /* With 7 entries, column 0 runs 0, 3, 6 and ends at 6, while column 1 runs 1, 4 and ends at 4. */
    size_t index = column;
    while(index + CLI_SHELL_MENU_COLUMNS < count) index += CLI_SHELL_MENU_COLUMNS;
    return index;
}

/* Needs at least one entry, or the remainders would divide by zero and the search loops would not
   end; cli_shell_completions_navigate checks this. */
static size_t cli_shell_completions_move(CliShellCompletions* completions, CliKey key) {
    size_t count = completions->variants_count;
    size_t i = completions->selected;
    switch(key) {
    case CliKeyRight: return (i + 1) % count;
    /* Adding count first keeps the unsigned value from wrapping: with 7 entries, 0 goes to 6. */
    case CliKeyLeft: return (i + count - 1) % count;
    case CliKeyDown: {
        if(i + CLI_SHELL_MENU_COLUMNS < count) return i + CLI_SHELL_MENU_COLUMNS;
        /* At the bottom of a column the selection goes to the top of the next one. Empty columns
           are passed over: with 2 entries, moving down from 1 skips column 2 and ends at 0. */
        size_t column = i % CLI_SHELL_MENU_COLUMNS;
        do {
            column = (column + 1) % CLI_SHELL_MENU_COLUMNS;
        } while(column >= count);
        return column;
    }
    case CliKeyUp: {
        if(i >= CLI_SHELL_MENU_COLUMNS) return i - CLI_SHELL_MENU_COLUMNS;
        /* Here the selection is in the top row, where index and column are the same. It moves to
           the bottom of the column to the left, so with 7 entries 0 goes to column 2 and ends at
           5. */
        size_t column = i;
        size_t bottom;
        do {
            column = (column + CLI_SHELL_MENU_COLUMNS - 1) % CLI_SHELL_MENU_COLUMNS;
            bottom = cli_shell_completions_column_bottom(count, column);
        } while(bottom == SIZE_MAX);
        return bottom;
    }
    default: return i;
    }
}

static bool cli_shell_completions_navigate(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    /* Declining while closed lets the arrows reach the line editor. An open menu without entries
       still consumes them. */
    if(!completions->is_displaying) return false;
    if(completions->variants_count > 0) {
        cli_shell_completions_select(completions, cli_shell_completions_move(completions, combo.key));
    }
    return true;
}

static bool cli_shell_completions_tab(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    if(completions->is_displaying) {
        /* With the menu open, Tab steps to the next entry and wraps around after the last. */
        combo.key = CliKeyRight;
        return cli_shell_completions_navigate(combo, context);
    }
    cli_shell_completions_open(completions);
    return true;
}

static bool cli_shell_completions_enter(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = context;
    if(!completions->is_displaying) return false;
    /* Applied before hiding, because hiding works out its columns from the text and cursor as they
       are after the insertion. The key is consumed, so this Enter does not reach the line editor. */
    cli_shell_completions_apply(completions);
    cli_shell_completions_hide(completions);
    return true;
}

static bool cli_shell_completions_escape(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = context;
    if(!completions->is_displaying) return false;
    /* Closes the menu without applying the selection, so the line stays as typed. */
    cli_shell_completions_hide(completions);
    return true;
}

/* Any other key closes the menu and goes on to the line editor. */
static bool cli_shell_completions_fallback(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = context;
    if(completions->is_displaying) cli_shell_completions_hide(completions);
    return false;
}

/* Modifiers must match exactly, so an arrow pressed with a modifier finds no record here and takes
   the fallback, which closes the menu. */
static const CliShellKeyComboRecord cli_shell_completions_key_combo_records[] = {
    {{CliModKeyNo, CliKeyCR}, cli_shell_completions_enter},
    {{CliModKeyNo, CliKeyUp}, cli_shell_completions_navigate},
    {{CliModKeyNo, CliKeyDown}, cli_shell_completions_navigate},
    {{CliModKeyNo, CliKeyLeft}, cli_shell_completions_navigate},
    {{CliModKeyNo, CliKeyRight}, cli_shell_completions_navigate},
    {{CliModKeyNo, CliKeyTab}, cli_shell_completions_tab},
    {{CliModKeyNo, CliKeyEsc}, cli_shell_completions_escape},
};

/* The fallback also runs after a listed action has declined; the menu is closed then, so it
   changes nothing and the key moves on. */
const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    .fallback = cli_shell_completions_fallback,
    .count = sizeof(cli_shell_completions_key_combo_records) / sizeof(cli_shell_completions_key_combo_records[0]),
    .records = cli_shell_completions_key_combo_records,
};
