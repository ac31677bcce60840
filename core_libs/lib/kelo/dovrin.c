/*
 * Runs the firmware's start-up as a fixed sequence of log lines and table runs, with the hooks
 * begun after run_all_services has returned.
 */
#include "kelo/dovrin.h"

#include "firmware_applications_si917/service_runner.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_nvm.h"

#define TAG "Dovrin"

void dovrin_print_version(const char* target, const Version* version) {
    if(!version) {
        KELO_LOG_I(TAG, "No build info for %s", target);
        return;
    }
    /* The whole block is one log message; its leading line break puts the table below the log
       prefix, and the dirty mark adds text only when the flag is set. */
    KELO_LOG_I(
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
        target,
        version_get_version(version),
        version_get_builddate(version),
        version_get_githash(version),
        version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

void dovrin_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void dovrin_init(void) {
    dovrin_print_version("Firmware", version_get());
    /* reported for diagnosis only; nothing depends on it */
    KELO_LOG_I(TAG, "Boot mode %d", (int)kelo_hal_nvm_get_boot_mode());
    dovrin_init_services();
    KELO_LOG_I(TAG, "Startup complete");
}
