#include "si91x_nwp.h"

/* Read and written on the one simulated CPU; a boot of its own process starts it stopped. */
static volatile bool si91x_nwp_running = false;

bool si91x_nwp_is_running(void) {
    return si91x_nwp_running;
}

void si91x_nwp_set_running(bool running) {
    si91x_nwp_running = running;
}
