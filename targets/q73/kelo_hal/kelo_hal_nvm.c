/*
 * Stateless stubs: the boot mode is constant, fault data is discarded.
 */
#include "kelo_hal/kelo_hal_nvm.h"

KeloHalNvmBootMode kelo_hal_nvm_get_boot_mode(void) {
    return KeloHalRtcBootModeDummy;
}

void kelo_hal_nvm_set_fault_data(uint32_t value) {
    (void)value;
}
