/*
 * Moves the core to its final clock, starts the kernel tick and then clocks the flash controller.
 * The core is parked on a reference clock while its PLL is set up, and SystemCoreClock has to be
 * refreshed before the tick is derived from it. A clock call that reports an error stops the
 * system at a check.
 */
#include "kelo_hal/kelo_hal_clock.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_soc.h"

#define KELO_HAL_CLOCK_XTAL_HZ 40000000u
#define KELO_HAL_CLOCK_SOC_PLL_HZ 180000000u
#define KELO_HAL_CLOCK_INTF_PLL_HZ 160000000u
#define KELO_HAL_CLOCK_TICK_HZ 1000u
#define KELO_HAL_CLOCK_SYSTICK_MAX_RELOAD 0x00FFFFFFu
#define KELO_HAL_CLOCK_LOWEST_PRIORITY 15u
#define KELO_HAL_CLOCK_MISC_BIT (1u << 0)

void kelo_hal_clock_init_early(void) {
    SystemCoreClockUpdate();
}

static void kelo_hal_clock_systick_start(void) {
    /* The counter runs from the reload value down to 0, hence the minus one: 180000000 / 1000 - 1
       = 179999 gives 180000 cycles, one millisecond. */
    uint32_t reload = SystemCoreClock / KELO_HAL_CLOCK_TICK_HZ - 1u;
    /* The reload register is 24 bits wide. */
    if(reload > KELO_HAL_CLOCK_SYSTICK_MAX_RELOAD) {
        return;
    }
    kelo_hal_soc_write(SOC_SYST_RVR, reload);
    kelo_hal_soc_write(SOC_SHPR_SYSTICK, KELO_HAL_CLOCK_LOWEST_PRIORITY);
    /* Any write clears the counter, so the first period is a full one. */
    kelo_hal_soc_write(SOC_SYST_CVR, 0);
    kelo_hal_soc_write(SOC_SYST_CSR, SOC_SYST_CSR_ENABLE);
}

void kelo_hal_clock_init(void) {
    /* Off the PLL while it changes. */
    kelo_check(clk_m4_soc_clk_config(SocM4ClockUlpReference) == 0, "Core clock switch failed");

    kelo_check(clk_soc_pll_turn_on() == 0, "SoC PLL failed to start");
    sli_si91x_xtal_turn_on_request_from_m4_to_TA();
    kelo_check(clk_set_soc_pll_freq(KELO_HAL_CLOCK_SOC_PLL_HZ, KELO_HAL_CLOCK_XTAL_HZ) == 0,
               "SoC PLL frequency not accepted");
    kelo_check(clk_m4_soc_clk_config(SocM4ClockSocPll) == 0, "Core clock switch failed");
    /* Without this the tick would be computed from the clock used before the switch. */
    SystemCoreClockUpdate();

    kelo_hal_clock_systick_start();

    kelo_check(clk_intf_pll_turn_on() == 0, "Interface PLL failed to start");
    sli_si91x_xtal_turn_on_request_from_m4_to_TA();
    kelo_check(clk_set_intf_pll_freq(KELO_HAL_CLOCK_INTF_PLL_HZ, KELO_HAL_CLOCK_XTAL_HZ) == 0,
               "Interface PLL frequency not accepted");
    kelo_check(clk_qspi_clk_config_intf_pll(1, false, false) == 0, "Flash controller clock switch failed");

    kelo_hal_soc_write(SOC_SHPR_SYSTICK, KELO_HAL_CLOCK_LOWEST_PRIORITY);
    kelo_hal_soc_set_bits(SOC_MISC_CLK_ENABLE, KELO_HAL_CLOCK_MISC_BIT);
    KELO_LOG_I("KeloHalClock", "Init OK");
}
