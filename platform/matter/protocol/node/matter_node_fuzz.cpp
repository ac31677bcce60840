// Datagrams to the operational and commissioning ports (5540, 5550), as a commissioner or an
// attacker sends them: message headers, sessions, counters, exchanges, acknowledgements and
// every PASE and CASE step (any Sigma1 finds the device's fabric, so a well-formed one gets its
// Sigma2). Each input is a sequence of datagrams to a fresh node with commissioning open;
// between datagrams 100 ms of its time pass and its timers run, and at the end they run out.
#include <cstdint>
#include <cstring>

#include "case/testing/matter_case_testing.h"
#include "kelo_fuzz.h"
#include "matter_node.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x44, len);
    *olen = len;
    return 0;
}

namespace {

const uint8_t kSalt[] = "SPAKE2P Key Salt";
uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE];

matter_testing::CaseDeviceFabrics fabrics;

void setup() {
    matter_spake2p_verifier(20202021, kSalt, 16, 1000, verifier);
    fabrics.fabrics = {&matter_testing::case_fabric_a()};
}

bool any_fabric(void*, const uint8_t*, const uint8_t*, MatterCaseFabric* out) {
    const matter_testing::CaseTestFabric& f = matter_testing::case_fabric_a();
    uint8_t random[32] = {};
    uint8_t destination[32];
    matter_case_destination_id(f.ipk.data(), random, f.root_public_key.data(), f.fabric_id, f.device_node_id,
                               destination);
    return matter_testing::case_device_fabric(&fabrics, destination, random, out);
}

bool sign(void*, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]) {
    return matter_testing::case_device_sign(&fabrics, fabric_index, msg, len, signature);
}
const kelo_fuzz::Setup registered(setup);

int counter_random(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

void send_to(void*, const MatterPeerAddress*, const uint8_t*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t seed = 1;
    const MatterNodeDelegate d = {&seed, send_to, counter_random, nullptr, nullptr, any_fabric, sign};
    MatterNode* node = matter_node_alloc(&d);
    matter_node_open_commissioning(node, verifier, kSalt, 16, 1000);
    const MatterPeerAddress peer = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 5540, 1};
    uint32_t now = 0;
    kelo_fuzz::for_each_message(data, size, 255, [&](const uint8_t* datagram, size_t len) {
        matter_node_receive(node, &peer, datagram, len, now);
        now += 100;
        matter_node_poll(node, now);
    });
    for(int i = 0; i < 16; i++) {
        const uint32_t wait = matter_node_poll(node, now);
        if(wait == MATTER_EXCHANGE_NO_DEADLINE) break;
        now += wait;
    }
    matter_node_free(node);
    return 0;
}
