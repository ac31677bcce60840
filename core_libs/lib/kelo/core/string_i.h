/* Inside the string module: the storage, for tests of the growth rule. */
#pragma once

#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

/* Bytes usable including the terminator (8 while inline). */
size_t kelo_string_capacity(const KeloString* string);
bool kelo_string_is_inline(const KeloString* string);

KELO_EXTERN_C_END
