/* Taking a command's argument string apart. A "word" is the text up to the first space, or
 * the whole string when it has none. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

size_t args_get_first_word_length(KeloString* args);
/* False for an empty first word; otherwise moves it to `word` and trims space, LF, CR and TAB
 * from both ends of what remains. */
bool args_read_string_and_trim(KeloString* args, KeloString* word);
/* False (args unchanged) for an empty first word or text that is no integer (base from its
 * prefix); otherwise stores it, removes the word and trims as above. */
bool args_read_int_and_trim(KeloString* args, int* value);
/* The first word must be exactly 2 * count hex digits giving `count` bytes; args unchanged. */
bool args_read_hex_bytes(KeloString* args, uint8_t* bytes, size_t count);

KELO_EXTERN_C_END
