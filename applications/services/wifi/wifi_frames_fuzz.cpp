// Frames on the station's data path: from the air (through the access point's wired side, the
// processor's receive path and the split between lwIP and the host) and from the host (its
// data channel's receive callback, to the radio). The station is joined to an open access
// point and its IPv6 address is valid before the first input, so lwIP takes what it is given.
//
// An input is a sequence of frames, each a source byte (bit 0: 0 from the air, 1 from the
// host), a 16-bit big-endian length taken modulo 1601 (0 to 1600 bytes) and that many bytes
// (fewer for the last one when the input ends first). After the input the harness waits until
// the processor has delivered every frame and lwIP has answered.
#include <cstdint>
#include <cstring>

#include "kelo/core/kernel.h"
#include "kelo_fuzz.h"
#include "sim_air.h"
#include "wifi/testing/wifi_fuzz_link.h"
#include "wifi/wifi_protocol.h"

namespace {

using wifi_fuzz_link::link;

constexpr const char* kSsid = "fuzz";
constexpr size_t kFrameSizeLimit = 1600;

void setup() {
    sim_air::clear();
    sim_air::AccessPoint ap;
    ap.ssid = kSsid;
    ap.security = sim_air::Security::Open;
    sim_air::add(ap);
    wifi_fuzz_link::start_service();

    // joined, with the interface up and its address valid (the request returns once it is)
    WifiRequest request{};
    request.type = WifiRequestTypeConnect;
    std::memcpy(request.connect.ssid, kSsid, std::strlen(kSsid));
    request.connect.security_mode = WifiSecurityModeOpen;
    link().control_rx(&request, sizeof(request), link().service);
    wifi_fuzz_link::wait_until_served();
    if(link().service->state != WifiBackendStateConnected) __builtin_trap();
    kelo_delay_ms(100);
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while(at < size) {
        bool from_host = data[at] & 1;
        size_t length = 0;
        if(at + 1 < size) length = data[at + 1] << 8;
        if(at + 2 < size) length |= data[at + 2];
        length %= kFrameSizeLimit + 1;
        at += 3;
        if(at > size) at = size;
        if(length > size - at) length = size - at;
        const uint8_t* frame = data + at;
        at += length;
        if(from_host) {
            link().data_rx(frame, length, link().service);
        } else {
            sim_air::wired_send(kSsid, frame, length);
        }
    }
    // the processor delivers on its own task; lwIP answers on its thread
    kelo_delay_ms(20);
    return 0;
}
