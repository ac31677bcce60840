// Control requests from the host on the Wi-Fi channel, through the channel's receive callback,
// to the service's loop, its handlers and the processor's station behind them.
//
// An input is a sequence of messages, each a length byte then that many bytes, handed to the
// callback as the link's receive thread would. The host waits for the answer to one request
// before it sends the next, and so does this harness: after each message it waits until the
// service is free again. After the input the station is taken down if a request left it up.
#include <cstdint>

#include "intercom/intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_fuzz.h"
#include "network/network.h"
#include "wifi/testing/wifi_testing.h"
#include "wifi/wifi_protocol.h"

extern "C" int32_t wifi_srv(void* context);

// The link as the service sees it: the channels open, and what it sends taken in whole.
namespace {
int link_record;
int control_channel;
int data_channel;
IntercomRxCallback control_rx = nullptr;
Wifi* volatile service = nullptr;
}  // namespace

extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback callback,
                                                  void* context) {
    if(id == IntercomChannelIdWifiControl) {
        control_rx = callback;
        service = static_cast<Wifi*>(context);
        return reinterpret_cast<IntercomChannel*>(&control_channel);
    }
    return reinterpret_cast<IntercomChannel*>(&data_channel);
}
extern "C" size_t intercom_tx(IntercomChannel*, const void*, size_t size, uint32_t) {
    return size;
}
// The IP stack's random numbers: the same every run, so a finding replays.
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static uint32_t state = 3;
    for(size_t i = 0; i < length; i++) {
        state = state * 1103515245u + 12345u;
        buffer[i] = static_cast<uint8_t>(state >> 16);
    }
}

namespace {

void wait_until_served() {
    while(__atomic_load_n(&service->request_busy, __ATOMIC_SEQ_CST)) kelo_delay_ms(10);
}

void setup() {
    kelo_record_init();
    network_on_system_start();  // lwIP runs for the rest of the firmware's life
    kelo_record_create(RECORD_INTERCOM, &link_record);
    KeloThread* thread = kelo_thread_alloc_ex("WifiSrv", 4096, wifi_srv, nullptr);
    kelo_thread_start(thread);
    // the record "wifi" comes out once the processor has been started
    kelo_record_open(RECORD_WIFI);
    kelo_record_close(RECORD_WIFI);
    kelo_delay_ms(10);
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo_fuzz::for_each_message(data, size, 255, [](const uint8_t* message, size_t message_size) {
        control_rx(message, message_size, service);
        wait_until_served();
    });
    if(service->state != WifiBackendStateDisconnected) {
        WifiRequest request{};
        request.type = WifiRequestTypeDisconnect;
        control_rx(&request, sizeof(request), service);
        wait_until_served();
    }
    kelo_delay_ms(5);
    return 0;
}
