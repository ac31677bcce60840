/* Boot mode and fault data of the non-volatile memory layer. This target keeps neither: the
 * boot mode is always the one dummy value and fault data is not recorded. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalRtcBootModeDummy = 0,
} KeloHalNvmBootMode;

/* Always KeloHalRtcBootModeDummy; the start-up only logs it. */
KeloHalNvmBootMode kelo_hal_nvm_get_boot_mode(void);
/* Does nothing on this target; the crash path halts without recording fault data. */
void kelo_hal_nvm_set_fault_data(uint32_t value);

#ifdef __cplusplus
}
#endif
