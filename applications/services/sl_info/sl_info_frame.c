/*
 * Builds one property frame, zeroing each field behind its text, so a 129-byte field ends in NUL
 * and carries no stale bytes.
 */
#include "sl_info/sl_info_frame.h"

#include <string.h>

static void sl_info_copy_text(char* destination, const char* text) {
    size_t length = strnlen(text, SL_INFO_TEXT_MAX);
    memcpy(destination, text, length);
    memset(destination + length, 0, SL_INFO_TEXT_MAX + 1 - length);
}

void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last) {
    sl_info_copy_text(frame->key, key);
    sl_info_copy_text(frame->value, value);
    frame->is_last = last ? 1 : 0;
}
