// Control requests from the host on the Wi-Fi channel, through the channel's receive callback,
// to the service's loop, its handlers and the processor's station behind them.
//
// An input is a sequence of messages, each a length byte then that many bytes, handed to the
// callback as the link's receive thread would. The host waits for the answer to one request
// before it sends the next, and so does this harness: after each message it waits until the
// service is free again. After the input the station is taken down if a request left it up.
#include <cstdint>

#include "kelo/core/kernel.h"
#include "kelo_fuzz.h"
#include "wifi/testing/wifi_fuzz_link.h"
#include "wifi/wifi_protocol.h"

namespace {

using wifi_fuzz_link::link;
using wifi_fuzz_link::wait_until_served;

void setup() {
    wifi_fuzz_link::start_service();
    kelo_delay_ms(10);
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo_fuzz::for_each_message(data, size, 255, [](const uint8_t* message, size_t message_size) {
        link().control_rx(message, message_size, link().service);
        wait_until_served();
    });
    if(link().service->state != WifiBackendStateDisconnected) {
        WifiRequest request{};
        request.type = WifiRequestTypeDisconnect;
        link().control_rx(&request, sizeof(request), link().service);
        wait_until_served();
    }
    kelo_delay_ms(5);
    return 0;
}
