/* The board's answer at the end of a crash report: this board always halts, with or without
 * a debugger attached. */
#include "kelo/core/check.h"

bool kelo_crash_handler(bool dap_debug) {
    (void)dap_debug;
    return false;
}
