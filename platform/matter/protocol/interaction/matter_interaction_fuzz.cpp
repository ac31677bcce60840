// Requests from a controller to the interaction server, over a secure session through the real
// node, against the stand-in's server on the device's own tables.
//
// The first byte of an input picks the session (bit 0: CASE, else PASE) and the privilege the
// access control grants a CASE subject (bits 1-3). Then a sequence of messages (a length byte,
// then that many bytes): a message's first byte picks its opcode (low 4 bits: an interaction
// opcode 0x01-0x0A, 0 a byte of its own next), whether it answers the device's last message on
// that exchange (bit 4) instead of beginning a new one, and the time before it (bits 5-7, 0.7 s
// each); the rest is the payload. After the messages two minutes pass in steps (reports,
// keep-alives, retransmissions and their end); then the device and the controller go, and the
// firmware heap must be back at its figure.
#include <cstdint>

#include "interaction/testing/matter_interaction_testing.h"
#include "kelo_fuzz.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    for(size_t i = 0; i < len; i++) out[i] = (unsigned char)(i * 7 + 1);
    *olen = len;
    return 0;
}

namespace {

using matter_im_testing::Bytes;

const chip::Access::Privilege kPrivileges[] = {static_cast<chip::Access::Privilege>(0), chip::Access::Privilege::kView,
                                               chip::Access::Privilege::kOperate, chip::Access::Privilege::kManage,
                                               chip::Access::Privilege::kAdminister};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    {
        matter_im_testing::Device device;
        device.granted = kPrivileges[(data[0] >> 1) % 5];
        device.grant_nothing = ((data[0] >> 1) % 5) == 0;
        matter_im_testing::Controller c(device, (data[0] & 1) == 0, 0x1234);
        matter_im_testing::Msg last = {};
        bool have_last = false;
        kelo_fuzz::for_each_message(data + 1, size - 1, 255, [&](const uint8_t* m, size_t n) {
            if(n == 0) return;
            device.advance((m[0] >> 5) * 700u);
            size_t at = 1;
            uint8_t opcode = m[0] & 0x0F;
            if(opcode == 0) opcode = at < n ? m[at++] : 0;
            const Bytes payload(m + at, m + n);
            if((m[0] & 0x10) && have_last) {
                c.answer(last, opcode, payload);
            } else {
                c.request(opcode, payload);
            }
            matter_im_testing::Msg got;
            while(c.receive(&got)) {
                last = got;
                have_last = true;
            }
        });
        for(int i = 0; i < 120; i++) {
            device.advance(1000);
            matter_im_testing::Msg got;
            while(c.receive(&got)) {
            }
            c.ack_all();
        }
        if(c.unreadable != 0) __builtin_trap();
    }
    return 0;
}
