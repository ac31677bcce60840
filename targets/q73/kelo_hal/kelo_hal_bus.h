/* Peripheral clock gates. Each value stands for one bit of one of the SoC's clock-enable
 * registers: values 0 to 28 the first, 29 to 55 the second, 56 to 78 the third M4 register
 * (each with a set and a clear register), 79 to 106 the ULP register (read-modify-write).
 * Each gate has exactly one owner: enabling an enabled gate or disabling a disabled one is a
 * check failure. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalBusUSART1_PCLK = 0,
    KeloHalBusUSART1_SCLK = 1,
    KeloHalBusUSART2_PCLK = 2,
    KeloHalBusUSART2_SCLK = 3,
    KeloHalBusQSPI_2_CLK = 4,
    KeloHalBusQSPI_2_HCLK = 5,
    KeloHalBusQSPI_2_M4_SOC_SYNC = 6,
    KeloHalBusQSPI_2_CLK_ONEHOT = 7,
    KeloHalBusCT_CLK = 8,
    KeloHalBusCT_PCLK = 9,
    KeloHalBusICACHE_CLK = 10,
    KeloHalBusICACHE_CLK_2X = 11,
    KeloHalBusRPDMA_HCLK = 12,
    KeloHalBusSOC_PLL_SPI_CLK = 13,
    KeloHalBusIID_CLK = 14,
    KeloHalBusSDIO_SYS_HCLK = 15,
    KeloHalBusCRC_CLK_M4 = 16,
    KeloHalBusM4SS_UM_CLK_STATIC_EN = 17,
    KeloHalBusETH_HCLK = 18,
    KeloHalBusHWRNG_PCLK = 19,
    KeloHalBusGNSS_MEM_CLK = 20,
    KeloHalBusCCI_PCLK = 21,
    KeloHalBusCCI_HCLK = 22,
    KeloHalBusCCI_CLK = 23,
    KeloHalBusMASK_HOST_CLK_WAIT_FIX = 24,
    KeloHalBusMASK31_HOST_CLK_CNT = 25,
    KeloHalBusSD_MEM_INTF_CLK = 26,
    KeloHalBusMASK_HOST_CLK_AVAILABLE_FIX = 27,
    KeloHalBusULPSS_CLK = 28,
    KeloHalBusGEN_SPI_MST1_HCLK = 29,
    KeloHalBusCAN1_PCLK = 30,
    KeloHalBusCAN1_CLK = 31,
    KeloHalBusUDMA_HCLK = 32,
    KeloHalBusI2C_BUS_CLK = 33,
    KeloHalBusI2C_2_BUS_CLK = 34,
    KeloHalBusSSI_SLV_PCLK = 35,
    KeloHalBusSSI_SLV_SCLK = 36,
    KeloHalBusQSPI_CLK = 37,
    KeloHalBusQSPI_HCLK = 38,
    KeloHalBusI2SM_SCLK = 39,
    KeloHalBusI2SM_INTF_SCLK = 40,
    KeloHalBusI2SM_PCLK = 41,
    KeloHalBusQEI_PCLK = 42,
    KeloHalBusMCPWM_PCLK = 43,
    KeloHalBusSGPIO_PCLK = 44,
    KeloHalBusEGPIO_PCLK = 45,
    KeloHalBusARM_CLK = 46,
    KeloHalBusSSI_MST_PCLK = 47,
    KeloHalBusSSI_MST_SCLK = 48,
    KeloHalBusMEM2_CLK = 49,
    KeloHalBusMEM_CLK_ULP = 50,
    KeloHalBusROM_CLK = 51,
    KeloHalBusPLL_INTF_CLK = 52,
    KeloHalBusSEMAPHORE_CLK = 53,
    KeloHalBusTOT_CLK = 54,
    KeloHalBusRMII_SOFT_RESET = 55,
    KeloHalBusBUS_CLK = 56,
    KeloHalBusM4_CORE_CLK = 57,
    KeloHalBusCM_BUS_CLK = 58,
    KeloHalBusMISC_CONFIG_PCLK = 59,
    KeloHalBusEFUSE_CLK = 60,
    KeloHalBusICM_CLK = 61,
    KeloHalBusMEM1_CLK = 62,
    KeloHalBusMEM3_CLK = 63,
    KeloHalBusUSB_PHY_CLK_IN = 64,
    KeloHalBusQSPI_CLK_ONEHOT = 65,
    KeloHalBusQSPI_M4_SOC_SYNC = 66,
    KeloHalBusEGPIO_CLK = 67,
    KeloHalBusI2C_CLK = 68,
    KeloHalBusI2C_2_CLK = 69,
    KeloHalBusEFUSE_PCLK = 70,
    KeloHalBusSGPIO_CLK = 71,
    KeloHalBusTASS_M4SS_64K_SWITCH_CLK = 72,
    KeloHalBusTASS_M4SS_128K_SWITCH_CLK = 73,
    KeloHalBusTASS_M4SS_SDIO_SWITCH_CLK = 74,
    KeloHalBusTASS_M4SS_USB_SWITCH_CLK = 75,
    KeloHalBusROM_MISC_STATIC = 76,
    KeloHalBusM4_SOC_CLK_FOR_OTHER = 77,
    KeloHalBusICACHE = 78,
    KeloHalBusUlpTOUCH_SENSOR_PCLK = 79,
    KeloHalBusUlpFIM_AHB_CLK = 80,
    KeloHalBusUlpULPSS_TASS_QUASI_SYNC = 81,
    KeloHalBusUlpULPSS_M4SS_SLV_SEL = 82,
    KeloHalBusUlpAUX_SOC_EXT_TRIG_2_SEL = 83,
    KeloHalBusUlpAUX_SOC_EXT_TRIG_1_SEL = 84,
    KeloHalBusUlpAUX_ULP_EXT_TRIG_2_SEL = 85,
    KeloHalBusUlpAUX_ULP_EXT_TRIG_1_SEL = 86,
    KeloHalBusUlpTIMER_PCLK_EN = 87,
    KeloHalBusUlpEGPIO_PCLK_EN = 88,
    KeloHalBusUlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP = 89,
    KeloHalBusUlpCLK_ULP_MEMORIES = 90,
    KeloHalBusUlpVAD_CLK_EN = 91,
    KeloHalBusUlpFIM_CLK_EN = 92,
    KeloHalBusUlpREG_ACCESS_SPI_CLK_EN = 93,
    KeloHalBusUlpEGPIO_CLK_EN = 94,
    KeloHalBusUlpCLK_TIMER = 95,
    KeloHalBusUlpVAD_PCLK = 96,
    KeloHalBusUlpFIM_PCLK = 97,
    KeloHalBusUlpSCLK_UART = 98,
    KeloHalBusUlpPCLK_UART = 99,
    KeloHalBusUlpSCLK_SSI_MASTER = 100,
    KeloHalBusUlpPCLK_SSI_MASTER = 101,
    KeloHalBusUlpCLK_I2S = 102,
    KeloHalBusUlpPCLK_I2C = 103,
    KeloHalBusUlpIR_PCLK_EN = 104,
    KeloHalBusUlpPCM_FSYNC_START = 105,
    KeloHalBusUlpPCM = 106,
    KeloHalBusMAX = 107,
} KeloHalBus;

/* Nothing to prepare on this target. */
void kelo_hal_bus_init_early(void);
/* Inside a critical section; a value above 106 is a check failure. */
void kelo_hal_bus_enable(KeloHalBus bus);
void kelo_hal_bus_disable(KeloHalBus bus);
/* Whether the gate's bit is set now. */
bool kelo_hal_bus_is_enabled(KeloHalBus bus);

#ifdef __cplusplus
}
#endif
