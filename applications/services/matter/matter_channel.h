/* The Matter service's side of channel 8 without the Matter stack: what a frame from the host
 * is allowed to do, the frames the device sends, and the manual pairing code's form.
 *
 *   MatterChannelHandlers handlers = {.switch_state = on_switch, ..., .context = srv};
 *   MatterChannel* channel = matter_channel_alloc(&handlers);
 *   intercom_channel_open(intercom, IntercomChannelIdMatter, matter_channel_receive_callback, channel);
 *
 * A frame is acted on only when it is whole (538 bytes) and of a type the host may send; every
 * other frame is dropped with an error line. The Initialization is taken once per start: a
 * later one would replace the certification declaration in use, and one whose declaration
 * claims more than 512 bytes is refused (it does not count, so the host may send a correct
 * one). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo/core/base.h"
#include "matter/matter_frame.h"

KELO_EXTERN_C_BEGIN

/* Called in the host link's receive thread, one frame at a time; every pointer is valid only
 * during the call. Each handler is required. */
typedef struct {
    /* The host's first valid Initialization: `declaration` of `declaration_size` bytes (0 to
     * 512), the hardware version and its text (terminated, at most 19 characters). */
    void (*initialization)(const uint8_t* declaration, size_t declaration_size, uint8_t hardware_version,
                           const char* hardware_version_text, void* context);
    /* true for MatterSwitchStateOn, false for any other state. */
    void (*switch_state)(bool on, void* context);
    /* The mode as sent: 0 Off, 1 On, 2 Toggle; 3 (Last) and above mean the last state. */
    void (*startup_mode)(uint8_t mode, void* context);
    void (*reset)(void* context);
    void (*commission)(void* context);
    void* context;
} MatterChannelHandlers;

typedef struct MatterChannel MatterChannel;

/* Copies the handlers. */
MatterChannel* matter_channel_alloc(const MatterChannelHandlers* handlers);
void matter_channel_free(MatterChannel* channel);

/* The host link's receive callback (IntercomRxCallback) with the channel as its context. */
void matter_channel_receive_callback(const void* data, size_t size, void* context);

/* True once an Initialization has been taken. */
bool matter_channel_initialized(const MatterChannel* channel);

/* A frame of `type` with every other byte 0. */
void matter_frame_prepare(MatterIntercomFrame* frame, MatterIntercomFrameType type);

/* Hyphenates the manual pairing code in `buffer` (at least 27 bytes) in place: groups of 4
 * and 3 digits in turn, starting with 4 (11 digits: 1234-567-8901; 21 digits:
 * 1234-567-8901-234-5678-901). An empty text stays empty. A smaller buffer, or a code of
 * another length, is a check failure. */
void matter_hyphenate_manual_code(char* buffer, size_t buf_size);

KELO_EXTERN_C_END
