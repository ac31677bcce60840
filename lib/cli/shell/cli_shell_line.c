/* The shell's line editor: editing keys, history and running the entered line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli_shell_i.h"
#include "kelo/core/check.h"

/* Keeps the text being typed and the earlier commands in one array of strings and turns key
   presses into edits of that text plus the terminal sequences that show them. Slot 0 of the array
   is the draft, higher slots hold older commands, and history_position picks the one on screen.
   Moving through the history only changes that index. Keys that change the text first copy a
   recalled entry into slot 0. Enter files the line in the history unless it carries secret
   arguments, resets the editor state and then runs a copy of the command. */
#define CLI_SHELL_TRIM_CHARACTERS " \n\r\t"

/* Slot 0 gets an empty string at once, so history_entries starts at 1 and the selected line exists
   before anything is typed. */
CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    kelo_check(shell);
    CliShellLine* line = malloc(sizeof(CliShellLine));
    line->shell = shell;
    line->history_position = 0;
    line->line_position = 0;
    line->history[0] = kelo_string_alloc();
    line->history_entries = 1;
    line->about_to_exit = false;
    line->limit_noticed = false;
    return line;
}

/* Slots from 0 up to history_entries each own one string, the draft included. The shell is only
   referenced and stays with its owner. */
void cli_shell_line_free(CliShellLine* line) {
    kelo_check(line);
    for(size_t i = 0; i < line->history_entries; i++) kelo_string_free(line->history[i]);
    free(line);
}

/* The string still belongs to the line. Fetch it again after an edit or after Enter, because both
   can change which slot is selected or free the draft. */
KeloString* cli_shell_line_get_selected(CliShellLine* line) {
    return line->history[line->history_position];
}

/* Called before an edit so that stored commands stay as they were run. The recalled text replaces
   whatever draft slot 0 held. The cursor index stays valid because the text under it is the same. */
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    if(line->history_position == 0) return;
    kelo_string_set(line->history[0], line->history[line->history_position]);
    line->history_position = 0;
}

/* Terminal columns count from 1, hence the added one. With the six-character prompt "917>: " an
   empty line has its cursor in column 7, and a line of 512 characters has it in column 519. */
static size_t cli_shell_line_column(CliShellLine* line) {
    return cli_shell_prompt_length(line->shell) + line->line_position + 1;
}

/* Draws from column 1 over what is already on the row, so text left from a longer line stays until
   the caller erases it. When format_after is given it must take exactly one size_t, the cursor
   column; with NULL the cursor stays behind the last character. */
static void cli_shell_line_print_with_prompt(CliShellLine* line, const char* format_after) {
    KeloString* prompt = kelo_string_alloc();
    cli_shell_format_prompt(line->shell, prompt);
    printf("\033[1G%s%s", kelo_string_get_cstr(prompt), kelo_string_get_cstr(cli_shell_line_get_selected(line)));
    kelo_string_free(prompt);
    if(format_after) printf(format_after, cli_shell_line_column(line));
}

/* Erases to the end of the row before moving the cursor back, since the erase starts at the cursor
   and would otherwise cut off the text behind it. */
void cli_shell_line_redraw(CliShellLine* line) {
    cli_shell_line_print_with_prompt(line, "\033[0K\033[%zuG");
}

static CliCharClass cli_shell_char_class(char c) {
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
        return CliCharClassWord;
    }
    if(c == ' ') return CliCharClassSpace;
    return CliCharClassOther;
}

/* The class of the first character passed decides the run, so blanks form a run of their own. In
   "ab  cd" going left from 6 passes "d" and "c" and stops at 4; going left from 4 passes the two
   blanks and stops at 2. At either end of the text the position comes back unchanged. */
size_t cli_shell_line_skip_run(const char* text, size_t length, size_t position, CliSkipDirection direction) {
    kelo_check(position <= length);
    if(length == 0) return position;
    if(direction == CliSkipDirectionLeft) {
        if(position == 0) return position;
        /* A cursor position lies between characters, so the one to its left has index position -
           1. The test for 0 above keeps this index from wrapping. */
        CliCharClass run = cli_shell_char_class(text[position - 1]);
        position--;
        while(position > 0 && cli_shell_char_class(text[position - 1]) == run) position--;
        return position;
    }
    if(position == length) return position;
    CliCharClass run = cli_shell_char_class(text[position]);
    position++;
    while(position < length && cli_shell_char_class(text[position]) == run) position++;
    return position;
}

/* Printable characters. */
static bool cli_shell_line_input_fallback(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    /* Only plain ASCII from space to tilde is text; other combinations are turned down before the
       line is touched. */
    if(combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return false;
    cli_shell_line_ensure_not_overwriting_history(line);
    KeloString* text = cli_shell_line_get_selected(line);
    if(kelo_string_size(text) >= CLI_SHELL_LINE_MAX) {
        /* Said once, on a line of its own with the line drawn again below it; what is typed
         * beyond (a paste, typically) is dropped without a bell for every character. */
        if(!line->limit_noticed) {
            /* Stays set while further characters are dropped and is cleared by the next one that
               fits. After a Backspace on a full line, one character is accepted and the one after
               it brings the notice again. */
            line->limit_noticed = true;
            putchar(CliKeyBell);
            printf("\r\n\033[31mA command line holds at most %u characters: the rest is dropped\033[0m\r\n",
                (unsigned)CLI_SHELL_LINE_MAX);
            cli_shell_line_redraw(line);
        }
        return true;
    }
    line->limit_noticed = false;
    char c = (char)combo.key;
    /* At the end of the line the character can simply be echoed. Elsewhere the text behind the
       cursor has to move as well. */
    if(line->line_position == kelo_string_size(text)) {
        kelo_string_push_back(text, c);
        putchar(c);
    } else {
        char insert[2] = {c, '\0'};
        kelo_string_replace_at(text, line->line_position, 0, insert);
        /* Insert mode makes the terminal shift the rest of the row to the right by itself. It is
           switched off again at once because the other drawing code relies on overwriting. */
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    return true;
}

/* Moves the entered line to the top of the history, with a fresh line to edit above it. */
static void cli_shell_line_remember(CliShellLine* line) {
    KeloString* selected = cli_shell_line_get_selected(line);
    /* A repeated command moves to the most recent place instead of being stored twice. */
    if(line->history_position == 0) {
        /* Starts at 1 because slot 0 is the typed line itself and would match. A recalled entry
           skips the search, as its slot is already known. */
        for(size_t i = 1; i < line->history_entries; i++) {
            if(kelo_string_equal(line->history[i], selected)) {
                line->history_position = i;
                break;
            }
        }
    }
    if(line->history_position != 0) {
        size_t position = line->history_position;
        KeloString* entry = line->history[position];
        /* Closes the gap the entry leaves. With slot 0 "echo a", 1 "echo b" and 2 "echo a",
           position is 2 and nothing moves; the old entry then replaces the typed duplicate in slot
           0, and the shift below gives an empty draft, "echo a", "echo b". */
        for(size_t i = position; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
        line->history_entries--;
        /* Slot 0 holds either the typed duplicate or a draft left behind by a recall. It is freed
           before its pointer is overwritten. */
        kelo_string_free(line->history[0]);
        line->history[0] = entry;
    }

    /* The shift below writes one slot past the current last one, so a full array must lose its
       oldest entry first. The draft uses a slot too, which leaves room for one command fewer than
       the array size. */
    if(line->history_entries == CLI_SHELL_HISTORY_SIZE) {
        kelo_string_free(line->history[CLI_SHELL_HISTORY_SIZE - 1]);
        line->history_entries--;
    }
    /* Runs from the top down so that each pointer is copied before its slot is overwritten. Slots
       0 and 1 then share a string until slot 0 gets a new one. */
    for(size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
    line->history[0] = kelo_string_alloc();
    line->history_entries++;
}

static bool cli_shell_line_enter(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    KeloString* selected = cli_shell_line_get_selected(line);
    /* Trimming comes before the emptiness test and the history search, so a line of blanks counts
       as empty and "echo a " matches a stored "echo a". */
    kelo_string_trim(selected, CLI_SHELL_TRIM_CHARACTERS);
    if(kelo_string_empty(selected)) {
        line->line_position = 0;
        cli_shell_print_prompt(line->shell);
        return true;
    }

    /* The command runs from its own copy, because the selected string may be freed or moved to
       another slot before execution starts. */
    KeloString* command = kelo_string_alloc_set(selected);

    /* A line that may hold key bytes is run and forgotten: the edited line is freed (the heap
     * wipes what it frees), and nothing of it is kept for recall. */
    if(cli_shell_command_has_secret_args(line->shell, command)) {
        if(line->history_position == 0) {
            kelo_string_free(line->history[0]);
            /* A new string goes in immediately, as the other methods expect slot 0 to hold one. */
            line->history[0] = kelo_string_alloc();
        }
    } else {
        cli_shell_line_remember(line);
    }
    /* Reset only after the branches above, which read history_position to tell a typed line from a
       recalled one. */
    line->history_position = 0;
    line->line_position = 0;

    /* Leaves the row of the typed line so that the output of the command starts on a new one. */
    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    kelo_string_free(command);
    /* Tested after the command has run, so a command that sets the flag ends the session without
       another prompt. */
    if(!line->about_to_exit) cli_shell_print_prompt(line->shell);
    return true;
}

/* Empties the draft in place and deselects any recalled entry, which itself stays in the history. */
static bool cli_shell_line_ctrl_c(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    kelo_string_reset(line->history[0]);
    line->history_position = 0;
    line->line_position = 0;
    printf("^C");
    cli_shell_print_prompt(line->shell);
    return true;
}

/* Runs "exit" whatever the line holds and bypasses the Enter path, so neither the typed text nor
   "exit" enters the history. */
static bool cli_shell_line_ctrl_d(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    line->about_to_exit = true;
    printf("^D\r\n");
    KeloString* command = kelo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    kelo_string_free(command);
    printf("\r\n");
    return true;
}

/* Puts the cursor at the end of the newly selected text, which is where printing leaves it, so no
   column has to be sent. The erase removes the tail of a longer line shown before. */
static void cli_shell_line_show_selected(CliShellLine* line) {
    line->line_position = kelo_string_size(cli_shell_line_get_selected(line));
    cli_shell_line_print_with_prompt(line, NULL);
    printf("\033[0K");
}

static bool cli_shell_line_up(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    /* With only the draft present this is 1 >= 1, so the key does nothing. On the oldest entry it
       stops in the same way, without a bell. */
    if(line->history_position + 1 >= line->history_entries) return true;
    line->history_position++;
    cli_shell_line_show_selected(line);
    return true;
}

/* Going down to slot 0 brings back the draft as it was before the recall, provided no edit has
   replaced it since. */
static bool cli_shell_line_down(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    if(line->history_position == 0) return true;
    line->history_position--;
    cli_shell_line_show_selected(line);
    return true;
}

static bool cli_shell_line_left(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    if(line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    }
    return true;
}

static bool cli_shell_line_right(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    /* The cursor may stand one place behind the last character, so the size itself is a valid
       position. */
    if(line->line_position < kelo_string_size(cli_shell_line_get_selected(line))) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

static bool cli_shell_line_home(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    line->line_position = 0;
    printf("\033[%zuG", cli_shell_line_column(line));
    return true;
}

static bool cli_shell_line_end(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    line->line_position = kelo_string_size(cli_shell_line_get_selected(line));
    printf("\033[%zuG", cli_shell_line_column(line));
    return true;
}

/* Removes the character left of the cursor and redraws only what follows it. In "echo ok" with the
   cursor before "k", it steps left over "o", prints "k", erases the leftover last cell and steps
   back by one. */
static bool cli_shell_line_backspace(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    cli_shell_line_ensure_not_overwriting_history(line);
    if(line->line_position == 0) {
        putchar(CliKeyBell);
        return true;
    }
    KeloString* text = line->history[0];
    line->line_position--;
    kelo_string_replace_at(text, line->line_position, 1, "");
    const char* rest = kelo_string_get_cstr(text) + line->line_position;
    size_t rest_length = strlen(rest);
    printf("\033[1D%s\033[0K", rest);
    /* Skipped when nothing follows the cursor, because terminals take a count of 0 in this
       sequence as 1 and would move one cell too far. */
    if(rest_length) printf("\033[%zuD", rest_length);
    return true;
}

static bool cli_shell_line_clear_screen(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    /* Clears the screen and the scrollback and goes to the top left corner. The text and the
       cursor index are kept, so the same line is drawn again there. */
    printf("\033[2J\033[3J\033[1;1H");
    KeloString* prompt = kelo_string_alloc();
    cli_shell_format_prompt(line->shell, prompt);
    printf("%s%s\033[%zuG", kelo_string_get_cstr(prompt),
        kelo_string_get_cstr(cli_shell_line_get_selected(line)), cli_shell_line_column(line));
    kelo_string_free(prompt);
    return true;
}

/* Only moves the cursor, so a recalled entry stays selected and is not copied to the draft. */
static bool cli_shell_line_word_skip(CliShellLine* line, CliSkipDirection direction) {
    KeloString* text = cli_shell_line_get_selected(line);
    line->line_position = cli_shell_line_skip_run(
        kelo_string_get_cstr(text), kelo_string_size(text), line->line_position, direction);
    printf("\033[%zuG", cli_shell_line_column(line));
    return true;
}

static bool cli_shell_line_ctrl_left(CliKeyCombo combo, void* context) {
    (void)combo;
    return cli_shell_line_word_skip(context, CliSkipDirectionLeft);
}

static bool cli_shell_line_ctrl_right(CliKeyCombo combo, void* context) {
    (void)combo;
    return cli_shell_line_word_skip(context, CliSkipDirectionRight);
}

/* Deletes from the start of the run to the cursor and keeps the text behind it. For "word" with
   the cursor at 4, start is 0 and the row is redrawn from column 7. At the start of the line the
   range is empty and the text does not change. */
static bool cli_shell_line_delete_word(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = context;
    cli_shell_line_ensure_not_overwriting_history(line);
    KeloString* text = line->history[0];
    size_t start = cli_shell_line_skip_run(
        kelo_string_get_cstr(text), kelo_string_size(text), line->line_position, CliSkipDirectionLeft);
    /* The length needs the old cursor position, so line_position is updated only afterwards. */
    kelo_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    size_t column = cli_shell_line_column(line);
    printf("\033[%zuG%s\033[0K\033[%zuG", column, kelo_string_get_cstr(text) + start, column);
    return true;
}

/* Ctrl with a letter arrives as an ASCII control character without a modifier: ETX is Ctrl+C, EOT
   is Ctrl+D, FF is Ctrl+L and ETB is Ctrl+W. Backspace and DEL share a handler because terminals
   differ in which one their Backspace key sends. */
static const CliShellKeyComboRecord cli_shell_line_key_combo_records[] = {
    {{CliModKeyNo, CliKeyCR}, cli_shell_line_enter},
    {{CliModKeyNo, CliKeyETX}, cli_shell_line_ctrl_c},
    {{CliModKeyNo, CliKeyEOT}, cli_shell_line_ctrl_d},
    {{CliModKeyNo, CliKeyUp}, cli_shell_line_up},
    {{CliModKeyNo, CliKeyDown}, cli_shell_line_down},
    {{CliModKeyNo, CliKeyLeft}, cli_shell_line_left},
    {{CliModKeyNo, CliKeyRight}, cli_shell_line_right},
    {{CliModKeyNo, CliKeyHome}, cli_shell_line_home},
    {{CliModKeyNo, CliKeyEnd}, cli_shell_line_end},
    {{CliModKeyNo, CliKeyBackspace}, cli_shell_line_backspace},
    {{CliModKeyNo, CliKeyDEL}, cli_shell_line_backspace},
    {{CliModKeyNo, CliKeyFF}, cli_shell_line_clear_screen},
    {{CliModKeyCtrl, CliKeyLeft}, cli_shell_line_ctrl_left},
    {{CliModKeyCtrl, CliKeyRight}, cli_shell_line_ctrl_right},
    {{CliModKeyNo, CliKeyETB}, cli_shell_line_delete_word},
};

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    .fallback = cli_shell_line_input_fallback,
    .count = sizeof(cli_shell_line_key_combo_records) / sizeof(cli_shell_line_key_combo_records[0]),
    .records = cli_shell_line_key_combo_records,
};
