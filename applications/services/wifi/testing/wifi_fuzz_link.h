/* The Wi-Fi service in a fuzzing harness (wifi_fuzz_link.cpp, linked into the harnesses only):
 * the host link as the service sees it, both channels open and everything it sends taken
 * whole, the IP stack's random numbers the same every run (so a finding replays), and the
 * service started as at boot. */
#pragma once

#include "intercom/intercom.h"
#include "wifi/testing/wifi_testing.h"

#ifdef __cplusplus
namespace wifi_fuzz_link {

struct Link {
    IntercomRxCallback control_rx = nullptr; /* the service's receive callbacks */
    IntercomRxCallback data_rx = nullptr;
    Wifi* volatile service = nullptr;        /* their context */
};
Link& link();

/* In the harness's set-up: the record registry, lwIP, the link's record, "WifiSrv" started;
 * returns once the record "wifi" exists. */
void start_service();
/* Until the service has answered the request it was given. */
void wait_until_served();

}  // namespace wifi_fuzz_link
#endif
