// Frames from the host on the Matter channel, through the channel's receive callback as the
// link's receive thread hands them over: whatever the bytes, a frame is taken or dropped, never
// read past its end. The handlers only count what they were asked.
//
// An input is a sequence of frames, each a two-byte little-endian length (cut to what is left)
// then that many bytes.
#include <cstdint>
#include <cstring>

#include "kelo_fuzz.h"
#include "matter/matter_channel.h"

namespace {

volatile uint32_t calls;

MatterChannelHandlers counting() {
    MatterChannelHandlers h{};
    h.initialization = [](const uint8_t* declaration, size_t size, uint8_t, const char* text, void*) {
        // the whole declaration and the text are readable
        uint32_t sum = 0;
        for(size_t i = 0; i < size; i++) sum += declaration[i];
        calls = calls + sum + static_cast<uint32_t>(strlen(text));
    };
    h.switch_state = [](bool on, void*) { calls = calls + on; };
    h.startup_mode = [](uint8_t mode, void*) { calls = calls + mode; };
    h.reset = [](void*) { calls = calls + 1; };
    h.commission = [](void*) { calls = calls + 1; };
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        MatterChannelHandlers handlers = counting();
        MatterChannel* channel = matter_channel_alloc(&handlers);
        size_t at = 0;
        while(at + 2 <= size) {
            size_t length = data[at] | data[at + 1] << 8;
            at += 2;
            if(length > size - at) length = size - at;
            // a copy of exactly the frame's bytes, as the link's buffer would hold them
            uint8_t* frame = new uint8_t[length ? length : 1];
            memcpy(frame, data + at, length);
            matter_channel_receive_callback(frame, length, channel);
            delete[] frame;
            at += length;
        }
        matter_channel_free(channel);
    }
    return 0;
}
