/* The µDMA controller: single basic transfers on 32 channels, completion reported per
 * channel from the controller's interrupt. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t KeloHalDmaChannel; /* 0 to 31 */
#define KeloHalDmaChannelSrcUsart0 ((KeloHalDmaChannel)24) /* USART0 receive */
#define KeloHalDmaChannelDstUsart0 ((KeloHalDmaChannel)25) /* USART0 transmit */
#define KeloHalDmaChannelSrcUart1 ((KeloHalDmaChannel)26)
#define KeloHalDmaChannelDstUart1 ((KeloHalDmaChannel)27)
#define KeloHalDmaChannelMax ((KeloHalDmaChannel)32)

typedef enum {
    KeloHalDmaTransferTypeStop = 0,
    KeloHalDmaTransferTypeSimple = 1,
    KeloHalDmaTransferTypeAuto = 2,
    KeloHalDmaTransferTypePingPong = 3,
    KeloHalDmaTransferTypeMemScatterGather = 4,
    KeloHalDmaTransferTypeMemAltScatterGather = 5,
    KeloHalDmaTransferTypePeriScatterGather = 6,
} KeloHalDmaTransferType;

typedef enum {
    KeloHalDmaDataWidth8 = 0,
    KeloHalDmaDataWidth16 = 1,
    KeloHalDmaDataWidth32 = 2,
} KeloHalDmaDataWidth;

typedef enum {
    KeloHalDmaAddressIncrement8 = 0,
    KeloHalDmaAddressIncrement16 = 1,
    KeloHalDmaAddressIncrement32 = 2,
    KeloHalDmaAddressIncrementNone = 3,
} KeloHalDmaAddressIncrement;

#define KELO_HAL_DMA_MAX_COUNT 1024u

typedef struct {
    uint32_t src_address;
    uint32_t dst_address;
    uint32_t count; /* elements, 1 to 1024 */
    KeloHalDmaTransferType type;
    KeloHalDmaDataWidth src_width;
    KeloHalDmaDataWidth dst_width;
    KeloHalDmaAddressIncrement src_increment;
    KeloHalDmaAddressIncrement dst_increment;
} KeloHalDmaTransfer;

/* The controller's in-memory descriptor. */
typedef struct {
    uint32_t src_end_addr;
    uint32_t dst_end_addr;
    uint32_t config; /* control word */
    uint32_t unused;
} KeloHalDmaDescriptor;
#ifdef __cplusplus
static_assert(sizeof(KeloHalDmaDescriptor) == 16, "descriptor layout of the controller");
#else
_Static_assert(sizeof(KeloHalDmaDescriptor) == 16, "descriptor layout of the controller");
#endif

/* Called in the DMA interrupt when the channel's transfer completed. */
typedef void (*KeloHalDmaCallback)(void* context);

/* Clock, descriptor table, controller and its interrupt (line 33, priority 10). */
void kelo_hal_dma_init_early(void);
/* channel <= 31 (check); NULL clears. */
void kelo_hal_dma_set_callback(KeloHalDmaChannel channel, KeloHalDmaCallback callback, void* context);
/* Starts `transfer` at once on `channel` (channel <= 31, transfer non-null, 1 <= count <= 1024:
 * checks). */
void kelo_hal_dma_init_channel(KeloHalDmaChannel channel, const KeloHalDmaTransfer* transfer);
/* The control word the controller gets for `transfer`. */
uint32_t kelo_hal_dma_control_word(const KeloHalDmaTransfer* transfer);
/* The primary descriptor of `channel` (for inspection). */
const KeloHalDmaDescriptor* kelo_hal_dma_get_descriptor(KeloHalDmaChannel channel);

#ifdef __cplusplus
}
#endif
