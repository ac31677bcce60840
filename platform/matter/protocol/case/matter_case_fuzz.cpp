// CASE as the device's responder meets it on port 5540: the first byte of an input picks what
// the rest is.
//   0  Sigma1 (any destination finds the device's fabric, so a well-formed one reaches Sigma2;
//      any resumption id names a record, so its MIC is checked)
//   1  Sigma3 after a good Sigma1 and Sigma2
//   2  TBEData3 after a good Sigma1 and Sigma2, encrypted with the right key (reaches the
//      certificates, the chain check and the signature)
//   3  a sequence of messages (length byte, opcode, payload) to one responder
#include <cstdint>
#include <cstring>

#include "case/testing/matter_case_testing.h"
#include "kelo_fuzz.h"
#include "matter_case.h"
#include "matter_message.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x88, len);
    *olen = len;
    return 0;
}

namespace {

using matter_testing::Bytes;

int counter_random(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

matter_testing::CaseDeviceFabrics device;

/* Whatever the destination: fabric B (with its intermediate). */
bool any_fabric(void* context, const uint8_t*, const uint8_t*, MatterCaseFabric* out) {
    const matter_testing::CaseTestFabric& f = matter_testing::case_fabric_b();
    uint8_t random[32] = {};
    uint8_t destination[32];
    matter_case_destination_id(f.ipk.data(), random, f.root_public_key.data(), f.fabric_id, f.device_node_id,
                               destination);
    return matter_testing::case_device_fabric(context, destination, random, out);
}

bool any_record(void*, const uint8_t id[16], MatterCaseResumption* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->resumption_id, id, 16);
    memset(out->shared_secret, 0x5e, sizeof out->shared_secret);
    out->fabric_index = 1;
    return true;
}

void setup() {
    matter_testing::case_fabric_b();
    device.fabrics = {&matter_testing::case_fabric_b()};
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    const uint8_t mode = data[0] % 4;
    data++;
    size--;
    uint32_t seed = 1;
    const MatterCaseConfig config = {0x1234, counter_random, &seed, any_fabric, matter_testing::case_device_sign,
                                     &device, 500, 300, any_record, nullptr};
    MatterCaseResponder* r = matter_case_responder_alloc(&config);
    uint8_t op = 0;
    static uint8_t reply[MATTER_CASE_REPLY_MAX];
    size_t n = 0;
    const Bytes input(data, data + size);
    if(mode == 0) {
        MatterCaseSigma1 s;
        matter_case_sigma1_decode(data, size, &s);
        matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA1, data, size, &op, reply, sizeof reply, &n);
    } else if(mode == 1 || mode == 2) {
        matter_testing::CaseInitiator ini(matter_testing::case_fabric_b(), 0x99);
        const Bytes s1 = ini.sigma1();
        matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA1, s1.data(), s1.size(), &op, reply, sizeof reply, &n);
        std::string why;
        if(ini.sigma2(Bytes(reply, reply + n), &why)) {
            const Bytes s3 = mode == 1 ? input : ini.sigma3_around(input);
            matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA3, s3.data(), s3.size(), &op, reply, sizeof reply, &n);
            MatterCaseSession session;
            matter_case_responder_session(r, &session);
        }
    } else {
        kelo_fuzz::for_each_message(data, size, 1200, [&](const uint8_t* m, size_t len) {
            if(len == 0) return;
            matter_case_responder_handle(r, m[0], m + 1, len - 1, &op, reply, sizeof reply, &n);
        });
    }
    matter_case_responder_free(r);
    return 0;
}
