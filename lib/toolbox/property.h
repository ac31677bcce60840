/* Key/value property output: keys joined from parts, values formatted, handed to a callback. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "kelo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one property; the texts are valid only during the call. */
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    KeloString* key;           /* rebuilt for every property */
    KeloString* value;         /* used when the value is formatted */
    PropertyValueCallback out; /* called once per property */
    char sep;                  /* joins the key's parts */
    bool last;                 /* passed through to `out` */
    void* context;             /* passed through to `out` */
} PropertyValueContext;

/* The key is the first `nparts` variable arguments (texts) joined by `sep`. With a `format`,
 * the value is formatted from it with the remaining arguments; without one the value is the
 * next variable argument (a text). Then `out(key, value, last, context)` is called. */
void property_value_out(PropertyValueContext* context, const char* format, size_t nparts, ...);

#ifdef __cplusplus
}
#endif
