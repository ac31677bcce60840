/*
 * Carries fixed-size frames over USART0 between channel users and the other side. Senders fill one
 * shared transmit frame, the event loop hands it to DMA, and a receive thread passes incoming
 * frames to the channel callbacks. The status holder steers all this: Unknown makes the loop
 * synchronise the line, Ok starts the threads and opens transmission, and an error status suspends
 * the loop's thread. The transmit semaphore covers the shared frame from filling until its
 * completion is handled, and it starts empty so that nothing is sent before synchronisation.
 */
#include "intercom_i.h"

#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/record.h"
#include "kelo/core/string.h"
#include "kelo_hal/kelo_hal_serial_control.h"

#define TAG "Intercom"

/* ---- Status ---- */

void intercom_set_status(Intercom* instance, IntercomStatus status) {
    /* The loop and the receive thread both subscribe to this holder, so writing it is how a
       failure found in one of them reaches the other. */
    IntercomStatus* held = kelo_state_acquire(instance->state);
    *held = status;
    kelo_state_release(instance->state);
}

KeloState* intercom_get_state(const Intercom* instance) {
    kelo_check(instance);
    return instance->state;
}

KeloEventLoop* intercom_get_event_loop(Intercom* instance) {
    kelo_check(instance);
    return instance->event_loop;
}

IntercomChannel* intercom_get_channel(Intercom* instance, IntercomChannelId channel_id) {
    kelo_check(instance);
    /* Guards the array index; frames with larger ids belong to the link's own protocol and have no
       channel object. */
    kelo_check(channel_id < INTERCOM_CHANNEL_COUNT);
    return &instance->channels[channel_id];
}

/* Only raises a loop event, so that synchronising, starting threads and suspending happen on the
   loop's thread and not in whichever thread wrote the status. */
static void intercom_state_callback(const void* item, void* context) {
    (void)item;
    Intercom* instance = context;
    kelo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventStatusChanged);
}

/* Does not return: the calling thread stays suspended, and resuming it ends in a crash. Callers
   rely on this and have no code after the call. */
void intercom_unrecoverable_error(void) {
    KELO_LOG_E(TAG, "Unrecoverable error encountered. Suspending service...");
    kelo_thread_suspend(kelo_thread_get_current_id());
    kelo_crash("Suspended thread resumed");
}

/* ---- Transmit path ---- */

static void intercom_serial_tx_callback(KeloHalSerialHandle* handle, KeloHalSerialTxEvent event, void* context) {
    (void)handle;
    kelo_assert(context);
    Intercom* instance = context;
    if(event & KeloHalSerialTxEventComplete) {
        /* The timer and the semaphore are left to the loop, which handles this event. */
        kelo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventFrameSent);
    }
}

/* Runs when a frame's completion has not been handled within INTERCOM_TX_TIMEOUT_MS of its start,
   for example because flow control holds the line. */
static void intercom_tx_timer_callback(void* context) {
    Intercom* instance = context;
    intercom_set_status(instance, IntercomStatusErrorTimeout);
}

/* Sends at most one frame and returns how many bytes went into it, or 0 if the semaphore did not
   come free in time. On success the semaphore stays taken: the loop releases it once the frame has
   left, and until then tx_frame must not be touched. */
size_t intercom_tx_internal(
    Intercom* instance,
    uint8_t channel_id,
    const void* data,
    size_t data_size,
    uint32_t timeout_ticks) {
    if(kelo_semaphore_acquire(instance->tx_semaphore, timeout_ticks) != KeloStatusOk) return 0;
    size_t taken = intercom_build_frame(&instance->tx_frame, channel_id, data, data_size);
    kelo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
    return taken;
}

/* Ticks left of `timeout_ticks` counted from `start`; 0 once they are spent. Counted as time
 * elapsed, so it holds across the tick's wrap-around and for timeouts of any length. */
static uint32_t intercom_ticks_left(uint32_t start, uint32_t timeout_ticks) {
    /* Unsigned subtraction: from a start of 0xFFFFFFF0 to a tick of 0x10 is 0x20 = 32 elapsed,
       which leaves 68 of 100. */
    uint32_t elapsed = kelo_get_tick() - start;
    return elapsed < timeout_ticks ? timeout_ticks - elapsed : 0;
}

/* Splits data of any length over as many frames as it needs. The result may be less than data_size
   when the time runs out, and it counts bytes placed in frames, not bytes the other side
   confirmed; the last frame may still be on its way. */
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout) {
    kelo_check(channel);
    kelo_check(data);
    kelo_check(data_size > 0);

    /* Kept apart because subtracting elapsed ticks from KeloWaitForever would turn an endless wait
       into a finite one. */
    bool forever = timeout == KeloWaitForever;
    uint32_t timeout_ticks = forever ? KeloWaitForever : kelo_ms_to_ticks(timeout);
    /* Taken before the wait for the channel, so that this wait and all frames share a single
       timeout. */
    uint32_t start = kelo_get_tick();

    if(!intercom_channel_wait_until_ready(channel, timeout_ticks)) return 0;

    const uint8_t* bytes = data;
    size_t sent = 0;
    /* The semaphore is taken anew for each frame, so frames of other channels can go out between
       two parts of this data. */
    while(sent < data_size) {
        uint32_t left = forever ? KeloWaitForever : intercom_ticks_left(start, timeout_ticks);
        size_t taken = intercom_tx_internal(channel->owner, channel->id, bytes + sent, data_size - sent, left);
        /* Without progress the loop would never end; what was sent so far is still reported. */
        if(taken == 0) break;
        sent += taken;
    }
    return sent;
}

/* ---- Frame dump ---- */

/* Channels whose payloads carry secrets: Wi-Fi passphrases (1), the key-storage image (6),
 * messages to sign and certificates of the device's keys (7). Their dumps leave the payload out. */
static bool intercom_channel_is_secret(uint8_t channel_id) {
    return channel_id == IntercomChannelIdWifiControl || channel_id == IntercomChannelIdCryptoBackup ||
           channel_id == IntercomChannelIdTlsCrypto;
}

void intercom_dump_frame(const IntercomFrame* frame) {
    KeloString* text = kelo_string_alloc_printf(
        "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id, frame->data_size);
    if(intercom_channel_is_secret(frame->channel_id)) {
        kelo_string_cat_str(text, "(not shown: the channel carries secrets)");
        kelo_string_cat_printf(text, "\r\ncheck: 0x%04X\r\n", frame->check);
        kelo_log_puts(kelo_string_get_cstr(text));
        kelo_string_free(text);
        return;
    }
    /* Prints the whole data area and not data_size bytes, since a rejected frame's size may itself
       be wrong and could lead past the array. */
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE_MAX; i++) {
        if(i != 0 && i % 32 == 0) kelo_string_cat_str(text, "\r\n");
        kelo_string_cat_printf(text, "%02X ", frame->data[i]);
    }
    kelo_string_cat_printf(text, "\r\ncheck: 0x%04X\r\n", frame->check);
    kelo_log_puts(kelo_string_get_cstr(text));
    kelo_string_free(text);
}

/* ---- Receive thread ---- */

static void intercom_serial_rx_callback(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void* context) {
    (void)handle;
    kelo_assert(context);
    if(event & KeloHalSerialRxEventData) {
        /* Here the context is the receive thread's id, not the Intercom instance. */
        kelo_thread_flags_set((KeloThreadId)context, IntercomRxThreadFlagFrameReceived);
    }
}

/* Wakes the receive thread out of its endless wait when the link fails elsewhere, such as on a
   transmit timeout. */
static void intercom_rx_state_callback(const void* item, void* context) {
    IntercomStatus status = *(const IntercomStatus*)item;
    if(status != IntercomStatusOk) {
        kelo_thread_flags_set((KeloThreadId)context, IntercomRxThreadFlagErrorOccurred);
    }
}

/* A frame that passed the size and CRC test. False when it breaks the protocol (logged). */
static bool intercom_rx_process_frame(Intercom* instance, const IntercomFrame* frame) {
    if(frame->channel_id < INTERCOM_CHANNEL_COUNT) {
        intercom_channel_call_callback(&instance->channels[frame->channel_id], frame->data, frame->data_size);
        return true;
    }
    return intercom_meta_process_frame(instance, frame);
}

bool intercom_rx_handle_frame(Intercom* instance, const IntercomFrame* frame) {
    /* The order matters: the channel id is used for dispatch only after the frame has passed the
       validity test. Either failure ends in the same dump. */
    if(intercom_frame_is_valid(frame) && intercom_rx_process_frame(instance, frame)) return true;
    intercom_dump_frame(frame);
    return false;
}

static int32_t intercom_rx_thread(void* context) {
    Intercom* instance = context;
    KeloThreadId self = kelo_thread_get_current_id();
    /* The callback is installed before the first reception starts, so the flag for the first frame
       cannot be missed. */
    kelo_hal_serial_set_rx_callback(instance->serial, intercom_serial_rx_callback, self);
    kelo_state_subscribe(instance->state, intercom_rx_state_callback, self);

    for(;;) {
        /* There is a single receive buffer, and reception restarts only after the previous frame
           was handled. Channel callbacks can therefore read the data in place, but it is
           overwritten once they have returned. */
        kelo_hal_serial_dma_rx_start(instance->serial, (uint8_t*)&instance->rx_frame, sizeof(IntercomFrame));
        uint32_t flags = kelo_thread_flags_wait(
            IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred, KeloFlagWaitAny, KeloWaitForever);
        kelo_check(!(flags & KeloFlagError));

        /* Tested before the frame, so the thread parks on a failed link even if a frame arrived at
           the same moment. */
        if(flags & IntercomRxThreadFlagErrorOccurred) {
            kelo_thread_suspend(self);
        }

        if(!intercom_rx_handle_frame(instance, &instance->rx_frame)) {
            /* Setting the status lets the loop log the failure and stop; suspending right after
               keeps this thread from starting another reception. */
            intercom_set_status(instance, IntercomStatusErrorFraming);
            kelo_thread_suspend(self);
        }
    }
}

void intercom_start_rx_thread(Intercom* instance) {
    instance->rx_thread = kelo_thread_alloc_ex("IntercomRxSrv", INTERCOM_RX_STACK_SIZE, intercom_rx_thread, instance);
    kelo_thread_start(instance->rx_thread);
}

/* ---- Event loop ---- */

static void intercom_begin_operation(Intercom* instance) {
    kelo_hal_serial_set_tx_callback(instance->serial, intercom_serial_tx_callback, instance);
    kelo_hal_serial_dma_init(instance->serial);
    intercom_start_rx_thread(instance);
    intercom_start_heartbeat_thread(instance);
    /* Comes last because a waiting sender may fill the frame as soon as this is released; the
       callback, DMA and threads have to be ready by then. */
    kelo_check(kelo_semaphore_release(instance->tx_semaphore) == KeloStatusOk);
}

static void intercom_handle_status(Intercom* instance) {
    IntercomStatus status;
    /* Reads the current value because the event carries none: several quick changes can merge into
       one event, and then only the latest status is handled. */
    kelo_state_get(instance->state, &status);
    switch(status) {
    case IntercomStatusUnknown:
        /* The result is written as a new status, which comes back as another event; operation
           starts in that later pass. */
        intercom_set_status(
            instance, intercom_sync_serial(instance->serial) ? IntercomStatusOk : IntercomStatusErrorSync);
        break;
    case IntercomStatusOk:
        /* Must happen once per run, as a repeat would create further threads and release the
           semaphore again. Here Ok is written only from the Unknown case. */
        intercom_begin_operation(instance);
        break;
    case IntercomStatusErrorSync:
        KELO_LOG_E(TAG, "Failed to sync with the other side");
        intercom_unrecoverable_error();
    case IntercomStatusErrorFraming:
        KELO_LOG_E(TAG, "Corrupt frame received");
        intercom_unrecoverable_error();
    case IntercomStatusErrorTimeout:
        KELO_LOG_E(TAG, "Other side is not responding");
        intercom_unrecoverable_error();
    default:
        kelo_crash("Invalid IntercomStatus value");
    }
}

static void intercom_custom_event_callback(uint32_t events, void* context) {
    Intercom* instance = context;
    if(events & IntercomCustomEventStatusChanged) {
        intercom_handle_status(instance);
    }
    if(events & IntercomCustomEventFrameSent) {
        kelo_event_loop_timer_stop(instance->tx_timer);
        /* The semaphore holds at most one, so a completion without a frame in flight would fail
           this check. */
        kelo_check(kelo_semaphore_release(instance->tx_semaphore) == KeloStatusOk);
    }
    if(events & IntercomCustomEventDataAvailable) {
        /* Started before the DMA, so the transfer is under the time limit from its beginning. The
           loop handles the completion only after this callback has returned. */
        kelo_event_loop_timer_start(instance->tx_timer, INTERCOM_TX_TIMEOUT_MS);
        /* The full frame is sent however short the payload is, because the receiving side here
           also waits for sizeof(IntercomFrame) bytes. */
        kelo_hal_serial_dma_tx(instance->serial, (const uint8_t*)&instance->tx_frame, sizeof(IntercomFrame));
    }
}

Intercom* intercom_alloc(void) {
    Intercom* instance = malloc(sizeof(Intercom));
    instance->event_loop = kelo_event_loop_alloc();
    /* One at most, none at first: senders block until intercom_begin_operation releases it. */
    instance->tx_semaphore = kelo_semaphore_alloc(1, 0);
    instance->tx_timer =
        kelo_event_loop_timer_alloc(instance->event_loop, intercom_tx_timer_callback, KeloEventLoopTimerTypeOnce, instance);

    instance->serial = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart0);
    kelo_check(instance->serial, "USART0 is in use");
    instance->state = kelo_state_alloc(sizeof(IntercomStatus));
    kelo_event_loop_set_custom_event_callback(instance->event_loop, intercom_custom_event_callback, instance);

    kelo_hal_serial_init(instance->serial, INTERCOM_BAUD_RATE);
    kelo_hal_serial_set_hw_flow_control(instance->serial, KeloHalSerialHwFlowControlRtsCts);

    /* The array position is the channel id, which intercom_get_channel and the receive dispatch
       rely on. */
    for(uint8_t i = 0; i < INTERCOM_CHANNEL_COUNT; i++) {
        intercom_channel_init(&instance->channels[i], instance, (IntercomChannelId)i);
    }

    /* Written before subscribing, so the holder has a defined value by the time the callback is
       attached. */
    intercom_set_status(instance, IntercomStatusUnknown);
    kelo_state_subscribe(instance->state, intercom_state_callback, instance);
    return instance;
}

int32_t intercom_srv(void* context) {
    (void)context;
    Intercom* instance = intercom_alloc();
    /* Published only after allocation is complete, so whoever opens the record finds the channels
       and the status holder initialised. */
    kelo_record_create(RECORD_INTERCOM, instance);
    kelo_event_loop_run(instance->event_loop);
    kelo_crash("Intercom event loop returned");
}
