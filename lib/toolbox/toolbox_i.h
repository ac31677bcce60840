/* Inside the toolbox: the hardware layer's cycle counter (the board's header declares the
 * same functions). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t kelo_hal_cpu_get_cycle_count(void);
uint32_t kelo_hal_cpu_get_cycles_per_us(void);

#ifdef __cplusplus
}
#endif
