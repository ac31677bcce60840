/* The Wi-Fi station, run on the host's requests over the host link's Wi-Fi control channel
 * (1): bring the network processor up, scan, join and leave networks, follow the link and
 * report it (wifi_protocol.h has the wire format).
 *
 * The record "wifi" is the station's state channel, a KeloPubSub whose messages are one
 * WifiBackendState each, published on every change. It is created once the network
 * processor's start-up has been attempted, so services that need the processor open it to
 * wait for that:
 *
 *   KeloPubSub* wifi = kelo_record_open(RECORD_WIFI);   // the processor has been started
 *   kelo_pubsub_subscribe(wifi, on_state, ctx);           // const WifiBackendState* message
 */
#pragma once

#include <stdint.h>

#include "kelo/core/base.h"
#include "wifi/wifi_protocol.h"

KELO_EXTERN_C_BEGIN

#define RECORD_WIFI "wifi"

/* The service of the services table (thread "WifiSrv"): builds the station, creates the
 * record "wifi" and serves the host for ever. */
int32_t wifi_srv(void* context);

KELO_EXTERN_C_END
