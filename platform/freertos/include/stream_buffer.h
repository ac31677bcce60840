/*
 * Stream buffers: a byte stream for one writer and one reader. A reader blocks only while the
 * buffer is empty and is woken once the bytes available reach the trigger level (or its time
 * runs out, then it takes what is there). A writer with a timeout waits for room for its whole
 * message (a message longer than the buffer: until the buffer is empty), then writes what
 * fits.
 */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StreamBufferDef_t* StreamBufferHandle_t;

/* storage must hold size + 1 bytes; exactly `size` bytes fit. A trigger level of 0 counts as 1;
 * above `size` is an assertion. */
StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t* storage,
                                               StaticStreamBuffer_t* buffer);
void vStreamBufferDelete(StreamBufferHandle_t stream);

size_t xStreamBufferSend(StreamBufferHandle_t stream, const void* data, size_t length, TickType_t ticks);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t stream, const void* data, size_t length,
                                BaseType_t* woken);
size_t xStreamBufferReceive(StreamBufferHandle_t stream, void* data, size_t length, TickType_t ticks);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t stream, void* data, size_t length,
                                   BaseType_t* woken);

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t stream);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t stream);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t stream);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t stream);
/* pdFAIL (and nothing changes) while a task is blocked on the buffer. */
BaseType_t xStreamBufferReset(StreamBufferHandle_t stream);
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t stream, size_t trigger_level);

#ifdef __cplusplus
}
#endif
