// Frames from the host as the link's receive thread handles them, through
// intercom_rx_handle_frame: the frame check, the channels, the meta channel.
//
// An input is a sequence of records, each one frame: a 16-bit little-endian header (bits 0-9:
// how many of the frame's first bytes follow, the rest of the frame is zero; bit 15: give the
// frame its correct check, so that the fuzzer gets past the CRC), then those bytes. Handling
// stops at the first frame the link refuses, as the link itself does.
#include <cstdlib>
#include <cstring>

#include "intercom/testing/intercom_testing.h"
#include "kelo_fuzz.h"
#include "sim_host_serial.h"

namespace {

sim_fixtures::SimHost* host;
Intercom* device_link;

// The link as the service builds it, on the stand-in of USART0 with a host on the line; its
// loop never runs, so it never synchronises and no channel has a callback: frames reach the
// receive path as they would before the services open their channels.
void setup() {
    host = new sim_fixtures::SimHost();
    sim_fixtures::sim_host_serial_attach(host);
    device_link = intercom_alloc();
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
        if(!intercom_rx_handle_frame(device_link, frame)) break;
    }
    free(frame);
    return 0;
}
