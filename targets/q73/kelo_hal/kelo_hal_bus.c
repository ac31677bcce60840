/*
 * Switches single clock gates on and off and tells whether one is on. A gate's enum value indexes
 * a constant table that gives its register and bit; the three M4 registers are changed through a
 * set or a clear register, the ULP register by changing the bit in place. The unit keeps no state
 * of its own: the hardware bit is the only record, and it is read before each change to catch a
 * gate switched twice. Check and change share one critical section, so two callers cannot both
 * pass the check.
 */
#include "kelo_hal/kelo_hal_bus.h"

#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo_hal/kelo_hal_soc.h"

/* Register (0..2: M4 set/clear registers, 3: ULP register) and bit of every gate. */
typedef struct {
    /* Values 0 to 2 also serve as the index passed to the set and clear register macros; 3 is
       handled apart and never reaches them. */
    uint8_t reg;
    /* Exactly one bit is set in each entry, so a write to a set or clear register touches one
       gate. */
    uint32_t mask;
} KeloHalBusGate;

/* Indexed by the enum, so each value needs its own entry here. One left out would be register 0
   with an empty mask: it would read as off, and enabling it would change nothing. Within a
   register the bits follow the enum order: KeloHalBusUDMA_HCLK is 32, the second register starts
   at 29, so its bit is 32 - 29 = 3. */
static const KeloHalBusGate kelo_hal_bus_gates[KeloHalBusMAX] = {
    [KeloHalBusUSART1_PCLK] = {0, 1u << 0},
    [KeloHalBusUSART1_SCLK] = {0, 1u << 1},
    [KeloHalBusUSART2_PCLK] = {0, 1u << 2},
    [KeloHalBusUSART2_SCLK] = {0, 1u << 3},
    [KeloHalBusQSPI_2_CLK] = {0, 1u << 4},
    [KeloHalBusQSPI_2_HCLK] = {0, 1u << 5},
    [KeloHalBusQSPI_2_M4_SOC_SYNC] = {0, 1u << 6},
    [KeloHalBusQSPI_2_CLK_ONEHOT] = {0, 1u << 7},
    [KeloHalBusCT_CLK] = {0, 1u << 8},
    [KeloHalBusCT_PCLK] = {0, 1u << 9},
    [KeloHalBusICACHE_CLK] = {0, 1u << 10},
    [KeloHalBusICACHE_CLK_2X] = {0, 1u << 11},
    [KeloHalBusRPDMA_HCLK] = {0, 1u << 12},
    [KeloHalBusSOC_PLL_SPI_CLK] = {0, 1u << 13},
    [KeloHalBusIID_CLK] = {0, 1u << 14},
    [KeloHalBusSDIO_SYS_HCLK] = {0, 1u << 15},
    [KeloHalBusCRC_CLK_M4] = {0, 1u << 16},
    [KeloHalBusM4SS_UM_CLK_STATIC_EN] = {0, 1u << 17},
    [KeloHalBusETH_HCLK] = {0, 1u << 18},
    [KeloHalBusHWRNG_PCLK] = {0, 1u << 19},
    [KeloHalBusGNSS_MEM_CLK] = {0, 1u << 20},
    [KeloHalBusCCI_PCLK] = {0, 1u << 21},
    [KeloHalBusCCI_HCLK] = {0, 1u << 22},
    [KeloHalBusCCI_CLK] = {0, 1u << 23},
    [KeloHalBusMASK_HOST_CLK_WAIT_FIX] = {0, 1u << 24},
    [KeloHalBusMASK31_HOST_CLK_CNT] = {0, 1u << 25},
    [KeloHalBusSD_MEM_INTF_CLK] = {0, 1u << 26},
    [KeloHalBusMASK_HOST_CLK_AVAILABLE_FIX] = {0, 1u << 27},
    [KeloHalBusULPSS_CLK] = {0, 1u << 28},
    [KeloHalBusGEN_SPI_MST1_HCLK] = {1, 1u << 0},
    [KeloHalBusCAN1_PCLK] = {1, 1u << 1},
    [KeloHalBusCAN1_CLK] = {1, 1u << 2},
    [KeloHalBusUDMA_HCLK] = {1, 1u << 3},
    [KeloHalBusI2C_BUS_CLK] = {1, 1u << 4},
    [KeloHalBusI2C_2_BUS_CLK] = {1, 1u << 5},
    [KeloHalBusSSI_SLV_PCLK] = {1, 1u << 6},
    [KeloHalBusSSI_SLV_SCLK] = {1, 1u << 7},
    [KeloHalBusQSPI_CLK] = {1, 1u << 8},
    [KeloHalBusQSPI_HCLK] = {1, 1u << 9},
    [KeloHalBusI2SM_SCLK] = {1, 1u << 10},
    [KeloHalBusI2SM_INTF_SCLK] = {1, 1u << 11},
    [KeloHalBusI2SM_PCLK] = {1, 1u << 12},
    [KeloHalBusQEI_PCLK] = {1, 1u << 13},
    [KeloHalBusMCPWM_PCLK] = {1, 1u << 14},
    [KeloHalBusSGPIO_PCLK] = {1, 1u << 15},
    [KeloHalBusEGPIO_PCLK] = {1, 1u << 16},
    [KeloHalBusARM_CLK] = {1, 1u << 17},
    [KeloHalBusSSI_MST_PCLK] = {1, 1u << 18},
    [KeloHalBusSSI_MST_SCLK] = {1, 1u << 19},
    [KeloHalBusMEM2_CLK] = {1, 1u << 20},
    [KeloHalBusMEM_CLK_ULP] = {1, 1u << 21},
    [KeloHalBusROM_CLK] = {1, 1u << 22},
    [KeloHalBusPLL_INTF_CLK] = {1, 1u << 23},
    [KeloHalBusSEMAPHORE_CLK] = {1, 1u << 24},
    [KeloHalBusTOT_CLK] = {1, 1u << 25},
    [KeloHalBusRMII_SOFT_RESET] = {1, 1u << 26},
    [KeloHalBusBUS_CLK] = {2, 1u << 0},
    [KeloHalBusM4_CORE_CLK] = {2, 1u << 1},
    [KeloHalBusCM_BUS_CLK] = {2, 1u << 2},
    [KeloHalBusMISC_CONFIG_PCLK] = {2, 1u << 3},
    [KeloHalBusEFUSE_CLK] = {2, 1u << 4},
    [KeloHalBusICM_CLK] = {2, 1u << 5},
    [KeloHalBusMEM1_CLK] = {2, 1u << 6},
    [KeloHalBusMEM3_CLK] = {2, 1u << 7},
    [KeloHalBusUSB_PHY_CLK_IN] = {2, 1u << 8},
    [KeloHalBusQSPI_CLK_ONEHOT] = {2, 1u << 9},
    [KeloHalBusQSPI_M4_SOC_SYNC] = {2, 1u << 10},
    [KeloHalBusEGPIO_CLK] = {2, 1u << 11},
    [KeloHalBusI2C_CLK] = {2, 1u << 12},
    [KeloHalBusI2C_2_CLK] = {2, 1u << 13},
    [KeloHalBusEFUSE_PCLK] = {2, 1u << 14},
    [KeloHalBusSGPIO_CLK] = {2, 1u << 15},
    [KeloHalBusTASS_M4SS_64K_SWITCH_CLK] = {2, 1u << 16},
    [KeloHalBusTASS_M4SS_128K_SWITCH_CLK] = {2, 1u << 17},
    [KeloHalBusTASS_M4SS_SDIO_SWITCH_CLK] = {2, 1u << 18},
    [KeloHalBusTASS_M4SS_USB_SWITCH_CLK] = {2, 1u << 19},
    [KeloHalBusROM_MISC_STATIC] = {2, 1u << 20},
    [KeloHalBusM4_SOC_CLK_FOR_OTHER] = {2, 1u << 21},
    [KeloHalBusICACHE] = {2, 1u << 22},
    [KeloHalBusUlpTOUCH_SENSOR_PCLK] = {3, 1u << 0},
    [KeloHalBusUlpFIM_AHB_CLK] = {3, 1u << 1},
    [KeloHalBusUlpULPSS_TASS_QUASI_SYNC] = {3, 1u << 2},
    [KeloHalBusUlpULPSS_M4SS_SLV_SEL] = {3, 1u << 3},
    [KeloHalBusUlpAUX_SOC_EXT_TRIG_2_SEL] = {3, 1u << 4},
    [KeloHalBusUlpAUX_SOC_EXT_TRIG_1_SEL] = {3, 1u << 5},
    [KeloHalBusUlpAUX_ULP_EXT_TRIG_2_SEL] = {3, 1u << 6},
    [KeloHalBusUlpAUX_ULP_EXT_TRIG_1_SEL] = {3, 1u << 7},
    [KeloHalBusUlpTIMER_PCLK_EN] = {3, 1u << 8},
    [KeloHalBusUlpEGPIO_PCLK_EN] = {3, 1u << 9},
    [KeloHalBusUlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP] = {3, 1u << 10},
    [KeloHalBusUlpCLK_ULP_MEMORIES] = {3, 1u << 11},
    [KeloHalBusUlpVAD_CLK_EN] = {3, 1u << 12},
    [KeloHalBusUlpFIM_CLK_EN] = {3, 1u << 13},
    [KeloHalBusUlpREG_ACCESS_SPI_CLK_EN] = {3, 1u << 14},
    [KeloHalBusUlpEGPIO_CLK_EN] = {3, 1u << 15},
    [KeloHalBusUlpCLK_TIMER] = {3, 1u << 16},
    [KeloHalBusUlpVAD_PCLK] = {3, 1u << 17},
    [KeloHalBusUlpFIM_PCLK] = {3, 1u << 18},
    [KeloHalBusUlpSCLK_UART] = {3, 1u << 19},
    [KeloHalBusUlpPCLK_UART] = {3, 1u << 20},
    [KeloHalBusUlpSCLK_SSI_MASTER] = {3, 1u << 21},
    [KeloHalBusUlpPCLK_SSI_MASTER] = {3, 1u << 22},
    [KeloHalBusUlpCLK_I2S] = {3, 1u << 23},
    [KeloHalBusUlpPCLK_I2C] = {3, 1u << 24},
    [KeloHalBusUlpIR_PCLK_EN] = {3, 1u << 25},
    [KeloHalBusUlpPCM_FSYNC_START] = {3, 1u << 26},
    [KeloHalBusUlpPCM] = {3, 1u << 27},
};

void kelo_hal_bus_init_early(void) {
}

/* Returns the whole register, and the callers apply the mask. For the M4 registers the set
   register is read, as it also shows which gates are on; the clear register is only written. */
static uint32_t kelo_hal_bus_read(uint8_t reg) {
    return reg < 3 ? kelo_hal_soc_read(SOC_CLK_ENABLE_SET(reg)) : kelo_hal_soc_read(SOC_ULP_CLK_ENABLE);
}

/* Reads without a critical section, as a single read has nothing to protect. The answer may be out
   of date as soon as another context switches the gate. */
bool kelo_hal_bus_is_enabled(KeloHalBus bus) {
    /* The cast turns a negative value into a large one, so this one comparison covers both ends of
       the table. */
    kelo_check((uint32_t)bus < KeloHalBusMAX);
    const KeloHalBusGate* gate = &kelo_hal_bus_gates[bus];
    return (kelo_hal_bus_read(gate->reg) & gate->mask) != 0;
}

/* For a gate that is off; a second enable stops at the check instead of being counted, so users of
   a shared clock must agree on one owner. */
void kelo_hal_bus_enable(KeloHalBus bus) {
    kelo_check((uint32_t)bus < KeloHalBusMAX);
    const KeloHalBusGate* gate = &kelo_hal_bus_gates[bus];
    KELO_CRITICAL_ENTER();
    /* Must stay inside the critical section: outside it, another context could enable the gate
       between this test and the write. */
    kelo_check(!(kelo_hal_bus_read(gate->reg) & gate->mask), "Clock gate already enabled");
    if(gate->reg < 3) {
        /* Only the gate's own bit is written; the zero bits leave the other gates of the register
           as they are. */
        kelo_hal_soc_write(SOC_CLK_ENABLE_SET(gate->reg), gate->mask);
    } else {
        /* This register has no set and clear pair, so the whole word is read, changed and written
           back. Without the critical section, a change made to another bit in between would be
           lost. */
        kelo_hal_soc_set_bits(SOC_ULP_CLK_ENABLE, gate->mask);
    }
    KELO_CRITICAL_EXIT();
}

/* Mirror of the enable: the gate must be on, and the M4 registers are written through their clear
   register. */
void kelo_hal_bus_disable(KeloHalBus bus) {
    kelo_check((uint32_t)bus < KeloHalBusMAX);
    const KeloHalBusGate* gate = &kelo_hal_bus_gates[bus];
    KELO_CRITICAL_ENTER();
    kelo_check(kelo_hal_bus_read(gate->reg) & gate->mask, "Clock gate already disabled");
    if(gate->reg < 3) {
        /* The mask is written as ones here too: a one in the clear register switches the gate off,
           so KeloHalBusCAN1_PCLK writes 1 << 1 to clear register 1. */
        kelo_hal_soc_write(SOC_CLK_ENABLE_CLEAR(gate->reg), gate->mask);
    } else {
        kelo_hal_soc_clear_bits(SOC_ULP_CLK_ENABLE, gate->mask);
    }
    KELO_CRITICAL_EXIT();
}
