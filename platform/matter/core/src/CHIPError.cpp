#include "lib/core/CHIPError.h"

#include <inttypes.h>
#include <stdio.h>

namespace chip {

const char* ChipError::Format() const {
    /* One line at a time, as the stack's own formatter does; callers log it at once. */
    static char text[24];
    snprintf(text, sizeof(text), "CHIP Error 0x%08" PRIX32, mError);
    return text;
}

const char* ErrorStr(ChipError error) {
    return error.Format();
}

}  // namespace chip
