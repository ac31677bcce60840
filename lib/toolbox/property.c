/*
 * Builds the key and value from one variable argument list, read strictly in order, then passes
 * both to the callback.
 */
#include "toolbox/property.h"

#include <stdarg.h>

#include "kelo/core/check.h"

void property_value_out(PropertyValueContext* context, const char* format, size_t nparts, ...) {
    kelo_check(context);
    kelo_check(context->out);
    kelo_check(context->key);

    va_list arguments;
    va_start(arguments, nparts);
    kelo_string_reset(context->key);
    for(size_t i = 0; i < nparts; i++) {
        /* Each read advances the list, so after nparts reads it stands at the value's arguments. */
        const char* part = va_arg(arguments, const char*);
        if(i) kelo_string_push_back(context->key, context->sep);
        kelo_string_cat_str(context->key, part);
    }

    const char* value;
    if(format) {
        /* Checked here because the value string is unused without a format. */
        kelo_check(context->value);
        kelo_string_vprintf(context->value, format, arguments);
        value = kelo_string_get_cstr(context->value);
    } else {
        value = va_arg(arguments, const char*);
    }
    va_end(arguments);

    context->out(kelo_string_get_cstr(context->key), value, context->last, context->context);
}
