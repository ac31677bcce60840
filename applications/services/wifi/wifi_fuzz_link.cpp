/*
 * Replaces the host link with functions that keep the service's receive callbacks and context in
 * one shared Link, through which a harness hands in messages and frames. start_service must run
 * first, since the callbacks are empty until the service opens its channels.
 */
#include "wifi/testing/wifi_fuzz_link.h"

#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "network/network.h"

extern "C" int32_t wifi_srv(void* context);

namespace {
// Only the addresses of these serve, as distinct non-null handles.
int link_record;
int control_channel;
int data_channel;
}  // namespace

extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback callback,
                                                  void* context) {
    wifi_fuzz_link::Link& l = wifi_fuzz_link::link();
    l.service = static_cast<Wifi*>(context);
    if(id == IntercomChannelIdWifiControl) {
        l.control_rx = callback;
        return reinterpret_cast<IntercomChannel*>(&control_channel);
    }
    l.data_rx = callback;
    return reinterpret_cast<IntercomChannel*>(&data_channel);
}
extern "C" size_t intercom_tx(IntercomChannel*, const void*, size_t size, uint32_t) {
    // Claims the whole size was sent, so wifi_net_to_host counts no drop.
    return size;
}
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    // The fixed seed gives each process the same byte sequence, which helps a failing input
    // repeat.
    static uint32_t state = 3;
    for(size_t i = 0; i < length; i++) {
        state = state * 1103515245u + 12345u;
        buffer[i] = static_cast<uint8_t>(state >> 16);
    }
}

namespace wifi_fuzz_link {

Link& link() {
    static Link l;
    return l;
}

void start_service() {
    kelo_record_init();
    network_on_system_start();  // lwIP runs for the rest of the firmware's life
    kelo_record_create(RECORD_INTERCOM, &link_record);
    KeloThread* thread = kelo_thread_alloc_ex("WifiSrv", 4096, wifi_srv, nullptr);
    kelo_thread_start(thread);
    // the record "wifi" comes out once the processor has been started
    kelo_record_open(RECORD_WIFI);
    // The open served only as a wait, so the record is released at once.
    kelo_record_close(RECORD_WIFI);
}

void wait_until_served() {
    while(__atomic_load_n(&link().service->request_busy, __ATOMIC_SEQ_CST)) kelo_delay_ms(10);
}

}  // namespace wifi_fuzz_link
