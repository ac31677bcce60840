/* The µDMA controller: 32 channels whose primary descriptors (16 bytes each: source end,
 * destination end, control word) the firmware keeps in its own memory. Enabling a channel
 * reads its descriptor; channels 24 to 27 serve the UARTs' requests (receive and transmit of
 * USART0 and UART1) and move bytes as the port asks for them; any other channel is a memory
 * copy done at once. A finished transfer sets its done bit and raises the µDMA interrupt. */
#include <cstring>

#include "board_i.h"

namespace sim_board {

namespace {

constexpr uint32_t kFirstUartChannel = 24;
constexpr uint32_t kLastUartChannel = 27;

uint32_t step_of(uint32_t increment) {
    return increment == 3u ? 0u : (1u << increment);
}

void start_channel(uint32_t channel) {
    if(!(board.dma_cfg & 1u) || board.dma_base == 0) return; /* controller off */
    const uint32_t* descriptor = reinterpret_cast<const uint32_t*>((uintptr_t)(board.dma_base + 16u * channel));
    uint32_t src_end = descriptor[0];
    uint32_t dst_end = descriptor[1];
    uint32_t config = descriptor[2];
    if((config & SOC_UDMA_CTRL_CYCLE_MASK) == 0) return; /* stop cycle: nothing to do */
    uint32_t count = ((config & SOC_UDMA_CTRL_N_MINUS_1_MASK) >> SOC_UDMA_CTRL_N_MINUS_1_SHIFT) + 1u;
    DmaChannel& ch = board.dma[channel];
    ch.src_step = step_of((config >> SOC_UDMA_CTRL_SRC_INC_SHIFT) & 3u);
    ch.dst_step = step_of((config >> SOC_UDMA_CTRL_DST_INC_SHIFT) & 3u);
    ch.src = src_end - (count - 1u) * ch.src_step;
    ch.dst = dst_end - (count - 1u) * ch.dst_step;
    ch.remaining = ch.total = count;
    ch.active = true;
    if(channel >= kFirstUartChannel && channel <= kLastUartChannel) {
        uart_dma_started((int)channel);
        return;
    }
    uint32_t width = 1u << ((config >> SOC_UDMA_CTRL_SRC_SIZE_SHIFT) & 3u);
    for(uint32_t i = 0; i < count; i++) {
        memmove(reinterpret_cast<void*>((uintptr_t)ch.dst), reinterpret_cast<const void*>((uintptr_t)ch.src), width);
        ch.src += ch.src_step;
        ch.dst += ch.dst_step;
    }
    ch.remaining = 0;
    dma_complete((int)channel);
}

void stop_channel(uint32_t channel) {
    DmaChannel& ch = board.dma[channel];
    if(!ch.active) return;
    ch.active = false;
    if(channel >= kFirstUartChannel && channel <= kLastUartChannel) uart_dma_stopped((int)channel);
}

}  // namespace

void dma_reset() {
    board.dma = {};
    board.dma_cfg = board.dma_base = board.dma_done = 0;
}

bool dma_owns(uint32_t address) {
    return address >= SOC_UDMA_BASE && address < SOC_UDMA_BASE + 0x100u;
}

uint32_t dma_read(uint32_t address) {
    switch(address) {
    case SOC_UDMA_STATUS:
        return board.dma_cfg & 1u;
    case SOC_UDMA_CFG:
        return board.dma_cfg;
    case SOC_UDMA_CTRL_BASE_PTR:
        return board.dma_base;
    case SOC_UDMA_CHNL_ENABLE_SET: {
        uint32_t enabled = 0;
        for(uint32_t i = 0; i < kDmaChannels; i++) {
            if(board.dma[i].active) enabled |= 1u << i;
        }
        return enabled;
    }
    case SOC_UDMA_DONE_STATUS:
        return board.dma_done;
    default:
        return 0;
    }
}

void dma_write(uint32_t address, uint32_t value) {
    switch(address) {
    case SOC_UDMA_CFG:
        board.dma_cfg = value;
        return;
    case SOC_UDMA_CTRL_BASE_PTR:
        board.dma_base = value;
        return;
    case SOC_UDMA_CHNL_ENABLE_SET:
        for(uint32_t i = 0; i < kDmaChannels; i++) {
            if(value & (1u << i)) start_channel(i);
        }
        return;
    case SOC_UDMA_CHNL_ENABLE_CLR:
        for(uint32_t i = 0; i < kDmaChannels; i++) {
            if(value & (1u << i)) stop_channel(i);
        }
        return;
    case SOC_UDMA_DONE_STATUS:
        board.dma_done &= ~value;
        return;
    default:
        return;
    }
}

void dma_complete(int channel) {
    board.dma[(uint32_t)channel].active = false;
    board.dma_done |= 1u << (uint32_t)channel;
    raise_irq(SOC_UDMA_IRQ);
}

}  // namespace sim_board
