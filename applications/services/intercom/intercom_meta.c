/*
 * Carries the link's own messages on channel 11: channel announcements and heartbeats. Outgoing
 * ones are built on the stack and pass through intercom_meta_send_frame; incoming ones are checked
 * step by step before they touch a channel. A separate thread sends the heartbeats.
 */
#include "intercom_i.h"

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"

#define TAG "IntercomMeta"

void intercom_meta_send_frame(Intercom* instance, const IntercomMetaFrame* frame) {
    /* Waits without limit, so a caller such as intercom_channel_open blocks until the frame is
       accepted; a short count is a check failure. */
    size_t taken = intercom_tx_internal(instance, IntercomChannelIdMax, frame, sizeof(*frame), KeloWaitForever);
    kelo_check(taken == sizeof(*frame));
}

void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id) {
    IntercomMetaFrame frame = {.type = IntercomMetaFrameTypeChannelReady, .channel_ready = {.channel_id = channel_id}};
    intercom_meta_send_frame(instance, &frame);
    KELO_LOG_D(TAG, "THIS side ready: %s", intercom_channel_get_name(channel_id));
}

void intercom_meta_send_heartbeat(Intercom* instance) {
    IntercomMetaFrame frame = {.type = IntercomMetaFrameTypeHeartbeat, .heartbeat_reserved = 0};
    intercom_meta_send_frame(instance, &frame);
}

/* Host input: a frame that breaks the protocol is reported, never trusted. */
bool intercom_meta_process_frame(Intercom* instance, const IntercomFrame* frame) {
    if(frame->channel_id != IntercomChannelIdMax) {
        KELO_LOG_E(TAG, "Frame for unknown channel %u", (unsigned)frame->channel_id);
        return false;
    }
    /* The size must match exactly before the payload is read as a meta frame, because bytes beyond
       data_size are not covered by the check. */
    if(frame->data_size != sizeof(IntercomMetaFrame)) {
        KELO_LOG_E(TAG, "Meta frame of %u bytes, expected %u", (unsigned)frame->data_size,
                   (unsigned)sizeof(IntercomMetaFrame));
        return false;
    }
    const IntercomMetaFrame* meta = (const IntercomMetaFrame*)frame->data;
    switch(meta->type) {
    case IntercomMetaFrameTypeChannelReady: {
        uint8_t channel_id = meta->channel_ready.channel_id;
        /* This byte comes from the host and indexes the channel array, so 11 and above must be
           refused before the lookup. */
        if(channel_id >= INTERCOM_CHANNEL_COUNT) {
            KELO_LOG_E(TAG, "Channel ready for unknown channel %u", (unsigned)channel_id);
            return false;
        }
        /* Releases senders waiting for the host to open this channel; a repeated announcement only
           sets the same bit again. */
        intercom_channel_mark_as_ready(&instance->channels[channel_id]);
        KELO_LOG_D(TAG, "OTHER side ready: %s", intercom_channel_get_name((IntercomChannelId)channel_id));
        return true;
    }
    /* Accepted without changing any state, and the reserved byte is not examined. */
    case IntercomMetaFrameTypeHeartbeat:
        return true;
    default:
        KELO_LOG_E(TAG, "Meta frame of unknown type %u", (unsigned)meta->type);
        return false;
    }
}

static int32_t intercom_heartbeat_thread(void* context) {
    Intercom* instance = context;
    for(;;) {
        /* The first heartbeat goes out at once. The delay starts after the send returns, so the
           interval is 5000 ms plus any time spent waiting for the transmitter. */
        intercom_meta_send_heartbeat(instance);
        kelo_delay_ms(INTERCOM_HEARTBEAT_PERIOD_MS);
    }
    return 0;
}

void intercom_start_heartbeat_thread(Intercom* instance) {
    instance->heartbeat_thread = kelo_thread_alloc_service(
        "IntercomHeartbeatSrv", INTERCOM_HEARTBEAT_STACK_SIZE, intercom_heartbeat_thread, instance);
    kelo_thread_start(instance->heartbeat_thread);
}
