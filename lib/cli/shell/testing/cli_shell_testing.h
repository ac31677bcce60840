/* What the shell offers its tests beyond its public face: the line editor's word motion. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef enum {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

/* The cursor position after skipping one run of word, space or other characters of `text`
 * from `position` in `direction` (Ctrl+Left and Ctrl+Right). */
size_t cli_shell_line_skip_run(const char* text, size_t length, size_t position, CliSkipDirection direction);

KELO_EXTERN_C_END
