/*
 * Runs one-shot transfers by filling a descriptor in RAM that the µDMA controller reads, then
 * reports completion through a callback per channel. Early init must come first, since it clears
 * both tables and hands the controller the descriptor address. A caller registers a callback, then
 * starts a transfer; the interrupt handler later finds the finished channels and calls back.
 * Callbacks stay registered from one transfer to the next, because starting a transfer leaves that
 * table alone.
 */
#include "kelo_hal/kelo_hal_dma.h"

#include <string.h>

#include "kelo/core/check.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

typedef struct {
    KeloHalDmaCallback callback;
    void* context;
} KeloHalDmaChannelData;

/* Primary descriptors of the 32 channels, then the alternate ones. */
static KeloHalDmaDescriptor kelo_hal_dma_descriptors[2 * KeloHalDmaChannelMax]
    __attribute__((aligned(1024), section(".udma_descriptors")));
static KeloHalDmaChannelData kelo_hal_dma_channels[KeloHalDmaChannelMax];

void kelo_hal_dma_init_early(void) {
    kelo_hal_bus_enable(KeloHalBusUDMA_HCLK);
    memset(kelo_hal_dma_descriptors, 0, sizeof(kelo_hal_dma_descriptors));
    memset(kelo_hal_dma_channels, 0, sizeof(kelo_hal_dma_channels));
    /* 64 descriptors of 16 bytes make 1024 bytes, the same as the table's alignment. Both tables
       are cleared before the controller and its interrupt are switched on, so neither sees stale
       entries. */
    kelo_hal_soc_write(SOC_UDMA_CTRL_BASE_PTR, (uint32_t)(uintptr_t)kelo_hal_dma_descriptors);
    kelo_hal_soc_write(SOC_UDMA_CFG, 1);
    kelo_hal_soc_irq_clear_pending(SOC_UDMA_IRQ);
    kelo_hal_soc_irq_set_priority(SOC_UDMA_IRQ, 10);
    kelo_hal_soc_irq_enable(SOC_UDMA_IRQ);
}

void kelo_hal_dma_set_callback(KeloHalDmaChannel channel, KeloHalDmaCallback callback, void* context) {
    kelo_check(channel < KeloHalDmaChannelMax, "DMA channel out of range");
    kelo_hal_dma_channels[channel].callback = callback;
    kelo_hal_dma_channels[channel].context = context;
}

/* The enum value is the power of two of the step in bytes: 2 gives 1 << 2 = 4. The None value, 3,
   must be caught first or it would give 8. */
static uint32_t kelo_hal_dma_step(KeloHalDmaAddressIncrement increment) {
    return increment == KeloHalDmaAddressIncrementNone ? 0u : (1u << increment);
}

uint32_t kelo_hal_dma_control_word(const KeloHalDmaTransfer* transfer) {
    kelo_check(transfer);
    kelo_check(transfer->count >= 1 && transfer->count <= KELO_HAL_DMA_MAX_COUNT,
               "DMA transfer count must be 1 to 1024");
    kelo_check((uint32_t)transfer->type <= KeloHalDmaTransferTypePeriScatterGather);
    kelo_check((uint32_t)transfer->src_width <= KeloHalDmaDataWidth32);
    kelo_check((uint32_t)transfer->dst_width <= KeloHalDmaDataWidth32);
    kelo_check((uint32_t)transfer->src_increment <= KeloHalDmaAddressIncrementNone);
    kelo_check((uint32_t)transfer->dst_increment <= KeloHalDmaAddressIncrementNone);
    /* The count is stored less one, so 1024 elements are written as 1023 and 1 as 0. */
    return ((uint32_t)transfer->type << SOC_UDMA_CTRL_CYCLE_SHIFT) |
           ((transfer->count - 1u) << SOC_UDMA_CTRL_N_MINUS_1_SHIFT) |
           ((uint32_t)transfer->src_width << SOC_UDMA_CTRL_SRC_SIZE_SHIFT) |
           ((uint32_t)transfer->src_increment << SOC_UDMA_CTRL_SRC_INC_SHIFT) |
           ((uint32_t)transfer->dst_width << SOC_UDMA_CTRL_DST_SIZE_SHIFT) |
           ((uint32_t)transfer->dst_increment << SOC_UDMA_CTRL_DST_INC_SHIFT);
}

void kelo_hal_dma_init_channel(KeloHalDmaChannel channel, const KeloHalDmaTransfer* transfer) {
    kelo_check(channel < KeloHalDmaChannelMax, "DMA channel out of range");
    kelo_check(transfer);
    /* Built before the channel is touched, so an invalid transfer stops in the checks while the
       channel still runs undisturbed. */
    uint32_t config = kelo_hal_dma_control_word(transfer);
    uint32_t bit = 1u << channel;
    /* Stop the channel before its descriptor is rewritten, and select the primary half of the
       table, which is the half filled below. */
    kelo_hal_soc_write(SOC_UDMA_CHNL_ENABLE_CLR, bit);
    kelo_hal_soc_write(SOC_UDMA_CHNL_PRI_ALT_CLR, bit);
    KeloHalDmaDescriptor* descriptor = &kelo_hal_dma_descriptors[channel];
    /* End pointers address the last element; a fixed address stays as it is. */
    descriptor->src_end_addr = transfer->src_address +
                               (transfer->count - 1u) * kelo_hal_dma_step(transfer->src_increment);
    /* For example, 16 elements with a 32-bit increment end at dst_address + 15 * 4 = dst_address +
       60. */
    descriptor->dst_end_addr = transfer->dst_address +
                               (transfer->count - 1u) * kelo_hal_dma_step(transfer->dst_increment);
    descriptor->config = config;
    descriptor->unused = 0;
    kelo_hal_soc_write(SOC_UDMA_CHNL_ENABLE_SET, bit);
    kelo_hal_soc_write(SOC_UDMA_CHNL_REQ_MASK_CLR, bit);
}

/* Points into the live table, not at a copy, so the contents change when the channel is started
   again. */
const KeloHalDmaDescriptor* kelo_hal_dma_get_descriptor(KeloHalDmaChannel channel) {
    kelo_check(channel < KeloHalDmaChannelMax);
    return &kelo_hal_dma_descriptors[channel];
}

void kelo_hal_dma_udma0_handler(void) {
    /* Sampled once: a channel that finishes after this read is not served in this pass. */
    uint32_t done = kelo_hal_soc_read(SOC_UDMA_DONE_STATUS);
    for(uint32_t channel = 0; channel < KeloHalDmaChannelMax; channel++) {
        uint32_t bit = 1u << channel;
        if(!(done & bit)) continue;
        KeloHalDmaChannelData data = kelo_hal_dma_channels[channel];
        if(data.callback) {
            data.callback(data.context);
        }
        kelo_hal_soc_write(SOC_UDMA_DONE_STATUS, bit);
    }
}

void kelo_hal_dma_unused_handler(void) {
    kelo_crash("Unexpected DMA interrupt");
}
