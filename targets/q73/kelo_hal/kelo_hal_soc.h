/* The silicon seam: the register map of the application core's peripherals as this layer
 * uses it, register access, the interrupt controller and the few device-support calls of the
 * chip vendor's SDK that the layer relies on.
 *
 * The portable drivers of this folder program the peripherals only through these names. A
 * backend supplies them: on this machine the simulated board (targets/sim), whose peripheral
 * models react to the register accesses; on the device they would be plain volatile loads
 * and stores and the vendor's device-support functions (not buildable here).
 *
 * Register access runs on the (simulated) processor: from threads, interrupts or bring-up
 * code, never from another host thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reset -------------------------------------------------------------------------- */

/* First step of the early bring-up: the silicon's reset-time setup (what the vendor's
 * SystemInit does on the device: the vector table in place, the peripherals in their reset
 * state). */
void kelo_hal_soc_init(void);

/* ---- Register access ---------------------------------------------------------------- */

uint32_t kelo_hal_soc_read(uint32_t address);
void kelo_hal_soc_write(uint32_t address, uint32_t value);

static inline void kelo_hal_soc_set_bits(uint32_t address, uint32_t bits) {
    kelo_hal_soc_write(address, kelo_hal_soc_read(address) | bits);
}
static inline void kelo_hal_soc_clear_bits(uint32_t address, uint32_t bits) {
    kelo_hal_soc_write(address, kelo_hal_soc_read(address) & ~bits);
}

/* ---- Interrupt controller ------------------------------------------------------------ */

void kelo_hal_soc_irq_enable(uint32_t irq);
void kelo_hal_soc_irq_disable(uint32_t irq);
void kelo_hal_soc_irq_clear_pending(uint32_t irq);
void kelo_hal_soc_irq_set_priority(uint32_t irq, uint32_t priority);

/* Handlers of the vector table, installed by the backend at power-on. */
typedef void (*KeloHalSocHandler)(void);
typedef struct {
    uint32_t irq;              /* interrupt line */
    KeloHalSocHandler handler; /* runs in interrupt context */
    const char* name;          /* shown in a crash report's context */
} KeloHalSocVector;
extern const KeloHalSocVector kelo_hal_soc_vectors[];
extern const uint32_t kelo_hal_soc_vector_count;
/* The system tick's handler (the kernel's tick source calls it every millisecond). */
void SysTick_Handler(void);
/* The processor's fault exceptions, by their CMSIS names: the backend's vector table enters
 * them; each ends in the crash report with the fault's cause. */
void HardFault_Handler(void);
void NMI_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);

/* ---- Core: debug, cycle counter, system tick, reset ---------------------------------- */

#define SOC_DEMCR 0xE000EDFCu
#define SOC_DEMCR_TRCENA (1u << 24)
#define SOC_DEMCR_MON_EN (1u << 16)
#define SOC_DWT_CTRL 0xE0001000u
#define SOC_DWT_CTRL_CYCCNTENA (1u << 0)
#define SOC_DWT_CYCCNT 0xE0001004u
#define SOC_SYST_CSR 0xE000E010u /* bit 0 enable, bit 1 interrupt, bit 2 processor clock */
#define SOC_SYST_RVR 0xE000E014u
#define SOC_SYST_CVR 0xE000E018u
#define SOC_SYST_CSR_ENABLE 0x7u
#define SOC_AIRCR 0xE000ED0Cu
#define SOC_AIRCR_VECTKEY (0x05FAu << 16)
#define SOC_AIRCR_PRIGROUP_MASK (7u << 8)
#define SOC_AIRCR_SYSRESETREQ (1u << 2)
#define SOC_SHPR_SVCALL 0xE000ED1Fu /* byte-wide priority registers, as words here */
#define SOC_SHPR_PENDSV 0xE000ED22u
#define SOC_SHPR_SYSTICK 0xE000ED23u
#define SOC_SHCSR 0xE000ED24u
#define SOC_SHCSR_FAULTS_ENABLE ((1u << 16) | (1u << 17) | (1u << 18)) /* mem, bus, usage */
/* Fault status (for the fault handlers). */
#define SOC_CFSR 0xE000ED28u
#define SOC_MMFAR 0xE000ED34u
#define SOC_BFAR 0xE000ED38u

/* ---- Clock controller ------------------------------------------------------------------ */

/* Three M4 clock-enable registers, each with a set register (reads the current gates) and a
 * clear register; the ULP clock-enable register is read-modify-write. */
#define SOC_CLK_ENABLE_SET(n) (0x46000000u + 8u * (n))       /* n = 0, 1, 2 */
#define SOC_CLK_ENABLE_CLEAR(n) (0x46000000u + 8u * (n) + 4u)
#define SOC_ULP_CLK_ENABLE 0x24041400u
/* Clock source of USART0 (n = 0) and UART1 (n = 1): bits 3..0 source, bits 11..8 pre-divider. */
#define SOC_UART_CLK_CONFIG(n) (0x46000020u + 4u * (n))
/* Bit n set once the clock switch of UART n is acknowledged. */
#define SOC_UART_CLK_SWITCH_STATUS 0x46000028u
#define SOC_ULP_UART_CLK_CONFIG 0x24041404u /* bits 3..0 source */
#define SOC_MISC_CLK_ENABLE 0x4600002Cu      /* further SoC clock bits (bring-up step 7) */

/* Core clock in Hz, kept by SystemCoreClockUpdate and the clock functions below. */
extern uint32_t SystemCoreClock;
void SystemCoreClockUpdate(void);

/* Clock tree (vendor device support). Return 0 on success, an error code otherwise. */
typedef enum {
    SocM4ClockUlpReference = 0,
    SocM4ClockSocPll = 1,
} SocM4ClockSource;
int32_t clk_m4_soc_clk_config(SocM4ClockSource source);
int32_t clk_soc_pll_turn_on(void);
int32_t clk_set_soc_pll_freq(uint32_t frequency_hz, uint32_t reference_hz);
int32_t clk_intf_pll_turn_on(void);
int32_t clk_set_intf_pll_freq(uint32_t frequency_hz, uint32_t reference_hz);
int32_t clk_qspi_clk_config_intf_pll(uint32_t divider, bool swallow, bool odd_divider);
void sli_si91x_xtal_turn_on_request_from_m4_to_TA(void);
/* Frequencies currently programmed (0 while off). */
uint32_t clk_get_soc_pll_freq(void);
uint32_t clk_get_intf_pll_freq(void);

/* ---- UART controllers ------------------------------------------------------------------ */

#define SOC_USART0_BASE 0x44000000u
#define SOC_UART1_BASE 0x44000100u
#define SOC_ULP_UART_BASE 0x24041800u

#define SOC_UART_RBR 0x00u /* receive buffer (read), transmit holding THR (write), DLL */
#define SOC_UART_THR 0x00u
#define SOC_UART_DLL 0x00u
#define SOC_UART_IER 0x04u
#define SOC_UART_DLH 0x04u
#define SOC_UART_IIR 0x08u /* read */
#define SOC_UART_FCR 0x08u /* write */
#define SOC_UART_LCR 0x0Cu
#define SOC_UART_MCR 0x10u
#define SOC_UART_LSR 0x14u
#define SOC_UART_MSR 0x18u
#define SOC_UART_USR 0x7Cu
#define SOC_UART_SRR 0x88u
#define SOC_UART_SFE 0x98u
#define SOC_UART_DMASA 0xA8u
#define SOC_UART_DLF 0xC0u

#define SOC_UART_LCR_DLAB 0x80u
#define SOC_UART_LCR_8N1 0x03u
#define SOC_UART_FCR_FIFO_DMA1 0x09u /* FIFO enable, DMA mode 1 */
#define SOC_UART_IIR_ID_MASK 0x0Fu
#define SOC_UART_IIR_FIFOS_ENABLED 0xC0u
#define SOC_UART_IIR_NONE 0x1u
#define SOC_UART_IIR_DATA 0x4u
#define SOC_UART_IIR_LINE 0x6u
#define SOC_UART_IIR_TIMEOUT 0xCu
#define SOC_UART_LSR_DR (1u << 0)
#define SOC_UART_LSR_OE (1u << 1)
#define SOC_UART_LSR_PE (1u << 2)
#define SOC_UART_LSR_FE (1u << 3)
#define SOC_UART_LSR_BI (1u << 4)
#define SOC_UART_MCR_RTS (1u << 1)
#define SOC_UART_MCR_AFCE (1u << 5)
#define SOC_UART_USR_TFNF (1u << 1) /* transmit FIFO not full */
#define SOC_UART_USR_TFE (1u << 2)  /* transmit FIFO empty */
#define SOC_UART_USR_RFNE (1u << 3) /* receive FIFO not empty */
#define SOC_UART_SRR_RFR (1u << 1)  /* receive FIFO reset */
#define SOC_UART_SRR_XFR (1u << 2)  /* transmit FIFO reset */
#define SOC_UART_FIFO_DEPTH 16u

#define SOC_USART0_IRQ 38u
#define SOC_UART1_IRQ 39u
#define SOC_ULP_UART_IRQ 12u

/* ---- µDMA controller ------------------------------------------------------------------- */

#define SOC_UDMA_BASE 0x44030000u
#define SOC_UDMA_STATUS (SOC_UDMA_BASE + 0x000u)
#define SOC_UDMA_CFG (SOC_UDMA_BASE + 0x004u) /* bit 0 master enable */
#define SOC_UDMA_CTRL_BASE_PTR (SOC_UDMA_BASE + 0x008u)
#define SOC_UDMA_CHNL_REQ_MASK_CLR (SOC_UDMA_BASE + 0x024u)
#define SOC_UDMA_CHNL_ENABLE_SET (SOC_UDMA_BASE + 0x028u)
#define SOC_UDMA_CHNL_ENABLE_CLR (SOC_UDMA_BASE + 0x02Cu)
#define SOC_UDMA_CHNL_PRI_ALT_CLR (SOC_UDMA_BASE + 0x034u)
#define SOC_UDMA_DONE_STATUS (SOC_UDMA_BASE + 0x050u) /* bit per channel; write 1 clears */
#define SOC_UDMA_IRQ 33u
#define SOC_UDMA1_IRQ 10u
#define SOC_GPDMA_IRQ 31u

/* Descriptor control word. */
#define SOC_UDMA_CTRL_CYCLE_SHIFT 0u
#define SOC_UDMA_CTRL_CYCLE_MASK 0x7u
#define SOC_UDMA_CTRL_N_MINUS_1_SHIFT 4u
#define SOC_UDMA_CTRL_N_MINUS_1_MASK (0x3FFu << 4)
#define SOC_UDMA_CTRL_SRC_SIZE_SHIFT 24u
#define SOC_UDMA_CTRL_SRC_INC_SHIFT 26u
#define SOC_UDMA_CTRL_DST_SIZE_SHIFT 28u
#define SOC_UDMA_CTRL_DST_INC_SHIFT 30u

/* ---- GPIO ------------------------------------------------------------------------------ */

/* Pad configuration of HP pin n and of ULP pin n: bit 0 receiver enable, bit 1 slew rate
 * (speed), bits 3..2 pull (0 none, 1 up, 2 down), bits 5..4 drive strength. */
#define SOC_HP_PAD_CONFIG(n) (0x46004000u + 4u * (n))
#define SOC_ULP_PAD_CONFIG(n) (0x2404A000u + 4u * (n))
#define SOC_PAD_REN (1u << 0)
#define SOC_PAD_SLEW (1u << 1)
#define SOC_PAD_PULL_SHIFT 2u
#define SOC_PAD_PULL_MASK (3u << 2)
#define SOC_PAD_DRIVE_MASK (3u << 4)
/* Pin control of HP pin n, ULP pin n and UULP pin n: bits 3..0 function, bit 4 output enable,
 * bit 5 open drain, bit 8 output level, bit 9 input level (read only). */
#define SOC_HP_PIN_CONFIG(n) (0x46130000u + 4u * (n))
#define SOC_ULP_PIN_CONFIG(n) (0x2404C000u + 4u * (n))
#define SOC_UULP_PIN_CONFIG(n) (0x2404E000u + 4u * (n))
#define SOC_PIN_FUNCTION_MASK 0xFu
#define SOC_PIN_OUTPUT_ENABLE (1u << 4)
#define SOC_PIN_OPEN_DRAIN (1u << 5)
#define SOC_PIN_OUT (1u << 8)
#define SOC_PIN_IN (1u << 9)
/* Routing of ULP pin n's function onto the SoC side: bits 3..0 function, bit 4 enable. */
#define SOC_ULP_ON_HP(n) (0x2404D000u + 4u * (n))
/* SoC pad selection (bring-up): one bit per pad group. */
#define SOC_PAD_SELECT 0x46004F00u
/* Pin-interrupt lines: 8 HP lines, 8 ULP lines, 4 UULP pins. Control: bits 7..0 pin (HP and
 * ULP lines), bit 8 rising edge, bit 9 falling edge. Status: bit 0 pending, write 1 acks. */
#define SOC_HP_INT_CTRL(n) (0x46131000u + 8u * (n))
#define SOC_HP_INT_STATUS(n) (0x46131004u + 8u * (n))
#define SOC_ULP_INT_CTRL(n) (0x2404C800u + 8u * (n))
#define SOC_ULP_INT_STATUS(n) (0x2404C804u + 8u * (n))
#define SOC_UULP_INT_CTRL(n) (0x2404E800u + 8u * (n))
#define SOC_UULP_INT_STATUS(n) (0x2404E804u + 8u * (n))
#define SOC_INT_PIN_MASK 0xFFu
#define SOC_INT_RISE (1u << 8)
#define SOC_INT_FALL (1u << 9)
#define SOC_INT_PENDING (1u << 0)
#define SOC_HP_GPIO_IRQ(n) (52u + (n)) /* lines 52..59 */
#define SOC_ULP_GPIO_IRQ 18u
#define SOC_UULP_GPIO_IRQ 21u
#define SOC_GPIO_GROUP0_IRQ 50u
#define SOC_GPIO_GROUP1_IRQ 51u
#define SOC_ULP_GROUP_IRQ 19u
#define SOC_HP_PIN_COUNT 80u
#define SOC_ULP_PIN_COUNT 12u
#define SOC_UULP_PIN_COUNT 4u

/* ---- Quadrature decoder ---------------------------------------------------------------- */

#define SOC_QEI_BASE 0x47060000u
#define SOC_QEI_MODE (SOC_QEI_BASE + 0x00u)        /* encoding mode */
#define SOC_QEI_CLK_FREQ (SOC_QEI_BASE + 0x04u)    /* clock frequency register */
#define SOC_QEI_DELTA_TIME (SOC_QEI_BASE + 0x08u)  /* velocity window, microseconds */
#define SOC_QEI_POS_MATCH (SOC_QEI_BASE + 0x0Cu)
#define SOC_QEI_VELOCITY_THRESHOLD (SOC_QEI_BASE + 0x10u)
#define SOC_QEI_INTR_MASK (SOC_QEI_BASE + 0x14u)   /* write 1 masks */
#define SOC_QEI_INTR_UNMASK (SOC_QEI_BASE + 0x18u) /* write 1 unmasks */
#define SOC_QEI_INTR_STATUS (SOC_QEI_BASE + 0x1Cu) /* read */
#define SOC_QEI_INTR_ACK (SOC_QEI_BASE + 0x20u)    /* write 1 acknowledges */
#define SOC_QEI_POSITION (SOC_QEI_BASE + 0x24u)    /* read; write resets to the value */
#define SOC_QEI_VELOCITY_CTRL (SOC_QEI_BASE + 0x28u) /* bit 0 runs the velocity counter */
#define SOC_QEI_IRQ 49u
#define SOC_QEI_INT_POS_RESET 0x01u
#define SOC_QEI_INT_VELOCITY_LESS 0x08u
#define SOC_QEI_INT_POS_MATCH 0x10u
#define SOC_QEI_INT_VELOCITY_OVER 0x20u

/* ---- Random generator ------------------------------------------------------------------ */

#define SOC_RNG_CTRL 0x45090000u /* bit 0 run (true random) */
#define SOC_RNG_VALUE 0x45090004u
#define SOC_RNG_CTRL_RUN 0x1u

/* ---- Boot record ----------------------------------------------------------------------- */

#define SOC_BOOT_RECORD_ADDRESS 0x081F0000u
#define SOC_BOOT_RECORD_SIZE 496u
/* Byte `offset` of the boot record (read in place from flash). */
uint8_t kelo_hal_soc_boot_record_byte(uint32_t offset);

/* ---- Motor-control PWM (vendor peripheral driver) -------------------------------------- */

/* Each call gets the block (unused on this board: one block) and a channel and performs the
 * named register operation; 0 on success. */
typedef struct MCPWM_Type MCPWM_Type;
#define MCPWM ((MCPWM_Type*)0)
int32_t mcpwm_set_output_polarity(MCPWM_Type* block, bool polarity_low, bool polarity_high);
int32_t mcpwm_period_control_config(MCPWM_Type* block, uint32_t post_scale, uint32_t pre_scale,
                                    uint8_t channel);
int32_t mcpwm_set_time_period(MCPWM_Type* block, uint8_t channel, uint16_t period, uint16_t init);
int32_t mcpwm_set_output_mode(MCPWM_Type* block, bool complementary, uint8_t channel);
int32_t mcpwm_set_base_timer_mode(MCPWM_Type* block, uint8_t mode, uint8_t channel);
int32_t mcpwm_set_base_timer_select(MCPWM_Type* block, uint8_t all_channels);
int32_t mcpwm_set_immediate_update(MCPWM_Type* block, bool immediate);
int32_t mcpwm_set_duty_cycle(MCPWM_Type* block, uint16_t duty, uint8_t channel);
int32_t mcpwm_start(MCPWM_Type* block, uint8_t channel);
int32_t mcpwm_stop(MCPWM_Type* block, uint8_t channel);
int32_t mcpwm_counter_reset(MCPWM_Type* block, uint8_t channel, bool reset);

/* Cryptography glue of the vendor SDK (nothing to do on the simulator). */
void sl_mbedtls_init(void);

#ifdef __cplusplus
}
#endif
