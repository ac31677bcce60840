/* KeloString: the firmware's growable byte string, always NUL-terminated.
 *
 * A string is one heap object. Texts of up to 7 bytes live inside the object (inline form),
 * so a short string costs one allocation; longer ones move to a heap buffer owned by the
 * string. When an operation needs room for n bytes (terminator included) and n is more than
 * the capacity, the storage grows to n + n/2. It never shrinks except by kelo_string_reset
 * and kelo_string_free. Bytes are not interpreted: sizes count bytes.
 *
 * Misuse (NULL strings, positions beyond the end) is an assertion failure that crashes with
 * the failed expression. A string has no lock; it belongs to one thread at a time. */
#pragma once

#include <stdarg.h>

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloString KeloString;

/* Result of the searches when nothing was found. */
#define KELO_STRING_FAILURE ((size_t)-1)

/* Lifetime. */
KeloString* kelo_string_alloc(void);
KeloString* kelo_string_alloc_set(const KeloString* source);
KeloString* kelo_string_alloc_set_str(const char* text);
KeloString* kelo_string_alloc_printf(const char* format, ...) KELO_PRINTF_FORMAT(1, 2);
KeloString* kelo_string_alloc_vprintf(const char* format, va_list arguments);
void kelo_string_free(KeloString* string);
/* Frees the heap buffer, if any, and leaves the string empty and inline. */
void kelo_string_reset(KeloString* string);
/* `destination` takes over the value of `source` (buffer included); `source` is freed and
 * must not be used afterwards. */
void kelo_string_move(KeloString* destination, KeloString* source);

/* Reading. The text returned is valid until the string is next modified. */
const char* kelo_string_get_cstr(const KeloString* string);
size_t kelo_string_size(const KeloString* string);
bool kelo_string_empty(const KeloString* string);
/* `index` must be below the size. */
char kelo_string_get_char(const KeloString* string, size_t index);
size_t kelo_string_hash(const KeloString* string);
/* Byte-wise, like strcmp: negative, 0 or positive. */
int kelo_string_cmp(const KeloString* a, const KeloString* b);
int kelo_string_cmp_str(const KeloString* a, const char* text);
bool kelo_string_equal(const KeloString* a, const KeloString* b);
bool kelo_string_equal_str(const KeloString* a, const char* text);
bool kelo_string_start_with(const KeloString* string, const KeloString* prefix);
bool kelo_string_start_with_str(const KeloString* string, const char* prefix);
/* Index of the first occurrence at or after `start` (at most the size), or
 * KELO_STRING_FAILURE. */
size_t kelo_string_search_char(const KeloString* string, char c, size_t start);
size_t kelo_string_search_str(const KeloString* string, const char* needle, size_t start);

/* Writing. */
void kelo_string_set(KeloString* string, const KeloString* source);
void kelo_string_set_str(KeloString* string, const char* text);
/* At most `length` bytes of `source` from `offset` (at most the source's size). */
void kelo_string_set_n(KeloString* string, const KeloString* source, size_t offset, size_t length);
void kelo_string_cat(KeloString* string, const KeloString* other);
void kelo_string_cat_str(KeloString* string, const char* text);
void kelo_string_push_back(KeloString* string, char c);
/* Replace the content by the formatted text; return its length, or the formatter's negative
 * result (the string is then empty). */
int kelo_string_printf(KeloString* string, const char* format, ...) KELO_PRINTF_FORMAT(2, 3);
int kelo_string_vprintf(KeloString* string, const char* format, va_list arguments);
/* Append the formatted text; return the length of the appended part. */
int kelo_string_cat_printf(KeloString* string, const char* format, ...) KELO_PRINTF_FORMAT(2, 3);
int kelo_string_cat_vprintf(KeloString* string, const char* format, va_list arguments);
/* Replace `length` bytes at `position` by `text` (longer or shorter). The range must lie
 * inside the string. */
void kelo_string_replace_at(KeloString* string, size_t position, size_t length, const char* text);
/* Keep the first `index` bytes (no change when `index` is at least the size). */
void kelo_string_left(KeloString* string, size_t index);
/* Drop the first `index` bytes (empty when `index` is at least the size). */
void kelo_string_right(KeloString* string, size_t index);
/* kelo_string_right(string, index), then kelo_string_left(string, size). */
void kelo_string_mid(KeloString* string, size_t index, size_t size);
/* Remove every byte found in `characters` from both ends; inner bytes stay. */
void kelo_string_trim(KeloString* string, const char* characters);

KELO_EXTERN_C_END
