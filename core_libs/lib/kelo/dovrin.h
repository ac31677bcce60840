/* The firmware's start-up in the "Init" thread: version block, boot mode, every service and
 * start-up hook of the build's tables, then "Startup complete". */
#pragma once

#include "kelo/core/base.h"
#include "version/version.h"

KELO_EXTERN_C_BEGIN

/* Prints the version, logs the boot mode, starts the services and hooks, logs
 * "Startup complete" (after the last hook thread was started, not when it finished). */
void dovrin_init(void);

/* Logs the version block of `version` for the display word `target` ("Firmware"); without a
 * record, a line saying there is no build info. */
void dovrin_print_version(const char* target, const Version* version);

/* Starts every service, then every start-up hook, in table order. */
void dovrin_init_services(void);

KELO_EXTERN_C_END
