/*
 * Keeps each channel's receive callback and the event flag that records whether the host has
 * opened its end. Opening stores the callback and then announces the channel over the meta
 * channel. A ChannelReady frame from the host sets the flag that intercom_channel_wait_until_ready
 * waits on.
 */
#include "intercom_i.h"

#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo/core/log.h"

#define TAG "IntercomChannel"

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    kelo_assert(channel_id < INTERCOM_CHANNEL_COUNT);
    return intercom_channel_names[channel_id];
}

void intercom_channel_init(IntercomChannel* channel, Intercom* owner, IntercomChannelId id) {
    channel->owner = owner;
    channel->flags = kelo_event_flag_alloc();
    channel->rx_callback = NULL;
    channel->rx_callback_context = NULL;
    channel->id = id;
}

void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context) {
    /* the receive thread reads the pair; it must never see one half of it */
    KELO_CRITICAL_ENTER();
    channel->rx_callback = callback;
    channel->rx_callback_context = context;
    KELO_CRITICAL_EXIT();
}

void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size) {
    /* The pair is copied out so that the callback runs outside the critical section; one replaced
       just after the copy is still called for this frame. */
    KELO_CRITICAL_ENTER();
    IntercomRxCallback callback = channel->rx_callback;
    void* context = channel->rx_callback_context;
    KELO_CRITICAL_EXIT();
    if(callback) {
        callback(data, size, context);
    } else {
        KELO_LOG_W(TAG, "Receive callback is NOT set, but other side is sending data");
    }
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout) {
    /* KeloFlagNoClear leaves the bit set, so one announcement from the host serves every later
       wait. */
    uint32_t flags = kelo_event_flag_wait(
        channel->flags, IntercomChannelFlagReady, KeloFlagWaitAny | KeloFlagNoClear, timeout);
    /* With a zero timeout KeloFlagErrorResource also counts as not ready; other errors fail the
       check below. */
    if(flags == KeloFlagErrorTimeout || (timeout == 0 && flags == KeloFlagErrorResource)) return false;
    kelo_check(!(flags & KeloFlagError) && (flags & IntercomChannelFlagReady));
    return true;
}

void intercom_channel_mark_as_ready(IntercomChannel* channel) {
    uint32_t flags = kelo_event_flag_set(channel->flags, IntercomChannelFlagReady);
    kelo_check(flags == IntercomChannelFlagReady);
}

IntercomChannel* intercom_channel_open(
    Intercom* instance,
    IntercomChannelId channel_id,
    IntercomRxCallback callback,
    void* context) {
    kelo_check(instance);
    kelo_check(channel_id < INTERCOM_CHANNEL_COUNT);
    IntercomChannel* channel = &instance->channels[channel_id];
    /* Stored before the announcement: the host may send as soon as it sees the channel open, and a
       frame that finds no callback is dropped. */
    intercom_channel_set_callback(channel, callback, context);
    intercom_meta_activate_channel(instance, channel_id);
    return channel;
}
