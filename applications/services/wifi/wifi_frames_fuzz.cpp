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

#include "intercom/intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_fuzz.h"
#include "network/network.h"
#include "sim_air.h"
#include "wifi/testing/wifi_testing.h"
#include "wifi/wifi_protocol.h"

extern "C" int32_t wifi_srv(void* context);

// The link as the service sees it: both channels open, and what it sends taken in whole.
namespace {
int link_record;
int control_channel;
int data_channel;
IntercomRxCallback control_rx = nullptr;
IntercomRxCallback data_rx = nullptr;
Wifi* volatile service = nullptr;
constexpr const char* kSsid = "fuzz";
constexpr size_t kFrameSizeLimit = 1600;
}  // namespace

extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback callback,
                                                  void* context) {
    if(id == IntercomChannelIdWifiControl) {
        control_rx = callback;
        service = static_cast<Wifi*>(context);
        return reinterpret_cast<IntercomChannel*>(&control_channel);
    }
    data_rx = callback;
    return reinterpret_cast<IntercomChannel*>(&data_channel);
}
extern "C" size_t intercom_tx(IntercomChannel*, const void*, size_t size, uint32_t) {
    return size;
}
// The IP stack's random numbers: the same every run, so a finding replays.
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static uint32_t state = 7;
    for(size_t i = 0; i < length; i++) {
        state = state * 1103515245u + 12345u;
        buffer[i] = static_cast<uint8_t>(state >> 16);
    }
}

namespace {

void setup() {
    kelo_record_init();
    network_on_system_start();  // lwIP runs for the rest of the firmware's life
    kelo_record_create(RECORD_INTERCOM, &link_record);
    sim_air::clear();
    sim_air::AccessPoint ap;
    ap.ssid = kSsid;
    ap.security = sim_air::Security::Open;
    sim_air::add(ap);
    KeloThread* thread = kelo_thread_alloc_ex("WifiSrv", 4096, wifi_srv, nullptr);
    kelo_thread_start(thread);
    kelo_record_open(RECORD_WIFI);
    kelo_record_close(RECORD_WIFI);

    // joined, with the interface up and its address valid (the request returns once it is)
    WifiRequest request{};
    request.type = WifiRequestTypeConnect;
    std::memcpy(request.connect.ssid, kSsid, std::strlen(kSsid));
    request.connect.security_mode = WifiSecurityModeOpen;
    control_rx(&request, sizeof(request), service);
    while(__atomic_load_n(&service->request_busy, __ATOMIC_SEQ_CST)) kelo_delay_ms(10);
    if(service->state != WifiBackendStateConnected) __builtin_trap();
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
            data_rx(frame, length, service);
        } else {
            sim_air::wired_send(kSsid, frame, length);
        }
    }
    // the processor delivers on its own task; lwIP answers on its thread
    kelo_delay_ms(20);
    return 0;
}
