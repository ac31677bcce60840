// Frames from the host as the link's receive thread handles them, through
// intercom_rx_handle_frame: the frame check, the channels, the meta channel.
//
// An input is a sequence of records, each one frame: a 16-bit little-endian header (bits 0-9:
// how many of the frame's first bytes follow, the rest of the frame is zero; bit 15: give the
// frame its correct check, so that the fuzzer gets past the CRC), then those bytes. Handling
// stops at the first frame the link refuses, as the link itself does.
#include <cstdlib>
#include <cstring>

#include "intercom_i.h"
#include "kelo/core/event_flag.h"
#include "kelo_fuzz.h"

namespace {

// Every byte a channel's callback is given is read, so that a size beyond the frame shows.
void touch_payload(const void* data, size_t size, void* context) {
    uint8_t sum = 0;
    for(size_t i = 0; i < size; i++) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
    *static_cast<volatile uint8_t*>(&sum) = sum;
    (void)context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The link as the receive thread sees it; channels 0 to 3 with a callback, the others
    // without one (a host may send on a channel nobody opened).
    Intercom link = {};
    for(uint8_t i = 0; i < INTERCOM_CHANNEL_COUNT; i++) {
        intercom_channel_init(&link.channels[i], &link, static_cast<IntercomChannelId>(i));
        if(i < 4) intercom_channel_set_callback(&link.channels[i], touch_payload, nullptr);
    }
    // Exactly one frame, so that a read beyond it reaches the sanitizer's red zone.
    auto* frame = static_cast<IntercomFrame*>(malloc(sizeof(IntercomFrame)));
    while(size >= 2) {
        uint16_t header = static_cast<uint16_t>(data[0] | data[1] << 8);
        data += 2;
        size -= 2;
        size_t n = header & 0x3ff;
        if(n > size) n = size;
        if(n > sizeof(IntercomFrame)) n = sizeof(IntercomFrame);
        memset(frame, 0, sizeof(*frame));
        memcpy(frame, data, n);
        data += n;
        size -= n;
        if((header & 0x8000) && frame->data_size <= INTERCOM_FRAME_DATA_SIZE_MAX) {
            frame->check = intercom_frame_get_checksum(frame);
        }
        if(!intercom_rx_handle_frame(&link, frame)) break;
    }
    free(frame);
    for(IntercomChannel& channel : link.channels) kelo_event_flag_free(channel.flags);
    return 0;
}
