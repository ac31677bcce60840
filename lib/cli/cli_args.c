/* Argument helpers of the command line. */
#include "cli/cli_args.h"

#include "kelo/core/check.h"
#include "toolbox/hex.h"
#include "toolbox/strint.h"

/* Removing a word leaves the space that ended it, so "12 34" becomes " 34" and needs this trim to
   give "34". */
#define ARGS_TRIM_CHARACTERS " \n\r\t"

size_t args_get_first_word_length(KeloString* args) {
    kelo_check(args);
    size_t space = kelo_string_search_char(args, ' ', 0);
    return space == KELO_STRING_FAILURE ? kelo_string_size(args) : space;
}

bool args_read_string_and_trim(KeloString* args, KeloString* word) {
    kelo_check(word);
    size_t length = args_get_first_word_length(args);
    /* A leading space also gives length 0, so " 12" is refused rather than skipped to the 12. */
    if(length == 0) return false;
    kelo_string_set_n(word, args, 0, length);
    kelo_string_right(args, length);
    kelo_string_trim(args, ARGS_TRIM_CHARACTERS);
    return true;
}

bool args_read_int_and_trim(KeloString* args, int* value) {
    kelo_check(value);
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    int32_t parsed;
    /* Parsed into a local first, so a failure leaves both the caller's value and args as they
       were. */
    if(strint_to_int32(kelo_string_get_cstr(args), NULL, &parsed, 0) != StrintParseNoError) return false;
    *value = parsed;
    kelo_string_right(args, length);
    kelo_string_trim(args, ARGS_TRIM_CHARACTERS);
    return true;
}

bool args_read_hex_bytes(KeloString* args, uint8_t* bytes, size_t count) {
    kelo_check(bytes || count == 0);
    size_t length = args_get_first_word_length(args);
    /* Counts characters before decoding: for count 2 the word must be 4 long, so "a1b" and
       "a1b2c3" both fail here. */
    if(length != count * 2) return false;
    if(count == 0) return true;
    KeloString* word = kelo_string_alloc();
    kelo_string_set_n(word, args, 0, length);
    size_t written = 0;
    bool ok = hex_string_to_bytes(word, bytes, count, &written) && written == count;
    kelo_string_free(word);
    return ok;
}
