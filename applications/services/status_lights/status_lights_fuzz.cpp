// Commands from the host on the status-light channel, through the channel's receive callback,
// to the service's loop and the presets they start.
//
// An input is a sequence of messages, each a length byte then that many bytes, handed to the
// callback as the link's receive thread would, 20 ms of device time apart, so that presets run
// a few of their steps between commands. After the input the LED is switched off.
#include <cstdint>

#include "kelo/core/kernel.h"
#include "intercom/intercom.h"
#include "kelo/core/record.h"
#include "kelo/core/state.h"
#include "kelo/core/thread.h"
#include "kelo_fuzz.h"
#include "status_lights/testing/status_lights_testing.h"

// The PWM outputs: the levels the service computes land here (the board is not under test).
extern "C" void kelo_hal_pwm_start(void) {}
extern "C" void kelo_hal_pwm_stop(void) {}
extern "C" void kelo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    *static_cast<volatile uint16_t*>(&red) = static_cast<uint16_t>(red + green + blue);
}

// The link as the service sees it: up, and the channel opened.
namespace {
KeloState* link_state;
int link_record;
}  // namespace
extern "C" KeloState* intercom_get_state(const Intercom*) {
    return link_state;
}
extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId, IntercomRxCallback, void*) {
    return reinterpret_cast<IntercomChannel*>(&link_record);
}

namespace {

StatusLights* volatile service = nullptr;

int32_t service_body(void*) {
    service = status_lights_alloc();
    kelo_event_loop_run(status_lights_get_event_loop(service));
    return 0;
}

void setup() {
    kelo_record_init();
    link_state = kelo_state_alloc(sizeof(IntercomStatus));
    *static_cast<IntercomStatus*>(kelo_state_acquire(link_state)) = IntercomStatusOk;
    kelo_state_release(link_state);
    kelo_record_create(RECORD_INTERCOM, &link_record);
    KeloThread* thread = kelo_thread_alloc_ex("StatusLightsSrv", 1024, service_body, nullptr);
    kelo_thread_start(thread);
    while(!service) kelo_delay_tick(1);
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo_fuzz::for_each_message(data, size, 255, [](const uint8_t* message, size_t message_size) {
        status_lights_intercom_rx_callback(message, message_size, service);
        kelo_delay_ms(20);
    });
    // A running preset holds its state; the LED off gives it back before the heap is
    // compared (the loop handles the command while this thread waits).
    status_lights_run_preset(service, StatusLightsPresetOff, Color{});
    kelo_delay_ms(5);
    return 0;
}
