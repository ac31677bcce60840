/*
 * Checks each frame the host sends and turns an accepted one into a single handler call, made on
 * the thread that delivered the frame. A frame passes a size test and then a switch on its type;
 * an Initialization has two more tests to pass before it is handed on. The flag that records a
 * taken Initialization is the only state that changes after allocation, and nothing here sets it
 * back to false, so taking another one needs a new channel. Two stateless helpers prepare outgoing
 * frames and hyphenate the pairing code.
 */
#include "matter_channel.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"

#define TAG "MatterSrv"

struct MatterChannel {
    MatterChannelHandlers handlers;
    /* Atomic, so matter_channel_initialized can be called from a thread other than the receiving
       one. It is set before the handler runs: true does not mean the handler has finished. */
    atomic_bool initialization_taken;
};

MatterChannel* matter_channel_alloc(const MatterChannelHandlers* handlers) {
    kelo_check(handlers && handlers->initialization && handlers->switch_state && handlers->startup_mode &&
               handlers->reset && handlers->commission);
    MatterChannel* channel = malloc(sizeof(MatterChannel));
    channel->handlers = *handlers;
    atomic_init(&channel->initialization_taken, false);
    return channel;
}

void matter_channel_free(MatterChannel* channel) {
    kelo_check(channel);
    free(channel);
}

bool matter_channel_initialized(const MatterChannel* channel) {
    kelo_check(channel);
    return atomic_load(&channel->initialization_taken);
}

static void matter_channel_initialization(MatterChannel* channel, const MatterInitializationPayload* init) {
    KELO_LOG_D(TAG, "Initialization frame");
    /* This test has to stay ahead of the flag: a refused frame returns with the flag still false.
       It also bounds the size given to the handler by the 512 bytes that data really holds. */
    if(init->cd.length > MATTER_CD_SIZE_MAX) {
        KELO_LOG_E(TAG, "Initialization refused: its certification declaration claims %u bytes, at most %u fit; "
                        "send it again with the declaration's true length",
                   (unsigned)init->cd.length, (unsigned)MATTER_CD_SIZE_MAX);
        return;
    }
    bool expected = false;
    /* Test and set are one step, so if two calls raced here only one would find false and go on to
       the handler. */
    if(!atomic_compare_exchange_strong(&channel->initialization_taken, &expected, true)) {
        KELO_LOG_E(TAG, "Initialization ignored: the stack took one already; it is sent once per start");
        return;
    }
    char text[MATTER_HW_VERSION_STR_SIZE];
    /* The 20-byte field may arrive full, with no terminator. At most 19 characters are read from
       it, which leaves room for the zero added below. */
    size_t length = strnlen(init->hardware_version_str, sizeof(text) - 1);
    memcpy(text, init->hardware_version_str, length);
    text[length] = '\0';
    channel->handlers.initialization(init->cd.data, init->cd.length, init->hardware_version_num, text,
                                     channel->handlers.context);
}

void matter_channel_receive_callback(const void* data, size_t size, void* context) {
    MatterChannel* channel = context;
    kelo_check(data && channel);
    if(size != MATTER_FRAME_SIZE) {
        KELO_LOG_E(TAG, "Frame dropped: %u bytes received, a frame is %u bytes", (unsigned)size,
                   (unsigned)MATTER_FRAME_SIZE);
        return;
    }
    const MatterIntercomFrame* frame = data;
    const MatterChannelHandlers* h = &channel->handlers;
    switch(frame->type) {
    case MatterIntercomFrameTypeInitialization:
        matter_channel_initialization(channel, &frame->initialization);
        break;
    case MatterIntercomFrameTypeSwitchState:
        KELO_LOG_I(TAG, "SwitchState frame");
        h->switch_state(frame->state == MatterSwitchStateOn, h->context);
        break;
    case MatterIntercomFrameTypeSwitchStartupMode:
        KELO_LOG_I(TAG, "SwitchStartupMode frame");
        h->startup_mode(frame->mode, h->context);
        break;
    case MatterIntercomFrameTypeReset:
        KELO_LOG_I(TAG, "Reset frame");
        h->reset(h->context);
        break;
    case MatterIntercomFrameTypeCommission:
        KELO_LOG_I(TAG, "Commission frame");
        h->commission(h->context);
        break;
    default:
        KELO_LOG_E(TAG, "Frame dropped: type %u is not one the host sends (0 and 2 to 5)", (unsigned)frame->type);
        break;
    }
}

void matter_frame_prepare(MatterIntercomFrame* frame, MatterIntercomFrameType type) {
    kelo_check(frame && type < MatterIntercomFrameTypeMax);
    memset(frame, 0, sizeof(*frame));
    frame->type = (uint8_t)type;
}

void matter_hyphenate_manual_code(char* buffer, size_t buf_size) {
    kelo_check(buffer && buf_size >= MATTER_MANUAL_CODE_SIZE);
    size_t digits = strnlen(buffer, buf_size);
    if(digits == 0) return;
    kelo_check(digits == 11 || digits == 21, "a manual pairing code has 11 or 21 digits");
    /* The digits are copied out because the output overtakes the input: the hyphen written at
       index 4 would otherwise destroy the fifth digit before it is read. */
    char code[21];
    memcpy(code, buffer, digits);
    size_t out = 0;
    size_t group = 4;
    for(size_t at = 0; at < digits;) {
        /* A hyphen goes before each group except the first, so none trails. 11 digits become
           groups of 4, 3 and 4, which is 13 characters. */
        if(at) buffer[out++] = '-';
        for(size_t i = 0; i < group && at < digits; i++) buffer[out++] = code[at++];
        group = group == 4 ? 3 : 4;
    }
    buffer[out] = '\0';
}
