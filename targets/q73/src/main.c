#include "entry.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "kelo/dovrin.h"
#include "kelo/kelo.h"
#include "kelo_hal/kelo_hal.h"

int32_t init_task(void* context) {
    (void)context;
    kelo_hal_init();
    dovrin_init();
    kelo_background();
}

int main(void) {
    kelo_init();
    /* debug lines of the start-up are wanted on the log */
    kelo_log_set_level(KeloLogLevelDebug);
    kelo_hal_init_early();

    /* allocated before the scheduler runs: application id "driver", normal priority */
    KeloThread* init = kelo_thread_alloc_ex("Init", 1024, init_task, NULL);
    kelo_thread_start(init);

    kelo_run();
    kelo_crash("Kernel is Dead");
}

/* After the archive's renaming this calls q73_firmware_main. */
void q73_firmware_boot(void* context) {
    (void)context;
    main();
}
