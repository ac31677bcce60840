/* What the Wi-Fi service offers its tests beyond its public face: the instance, its state
 * channel and the conversions between the platform's values and the wire's. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "intercom/intercom.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/semaphore.h"
#include "lwip/netif.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "wifi/wifi.h"

KELO_EXTERN_C_BEGIN

typedef struct Wifi {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;   /* WifiEvent, from the processor's callbacks */
    KeloMessageQueue* request_queue; /* WifiRequest, from the host link's thread */
    KeloEventLoopTimer* info_timer;
    KeloPubSub* event_pubsub;        /* the record "wifi": WifiBackendState messages */
    Intercom* intercom;
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    KeloSemaphore* tcpip_lock;           /* the IP stack's thread has done a step */
    KeloSemaphore* ipv6_ready_semaphore; /* the link-local address is usable */
    struct netif netif;                  /* lwIP's interface "WL" */
    uint8_t mac_addr[6];
    uint32_t tx_drop_count; /* host frames the radio refused */
    uint32_t rx_drop_count; /* radio frames the host link could not take */
    WifiBackendState state;
    bool scan_in_progress;
    /* A request has been taken from the host and not yet answered; another one meanwhile is
     * dropped. Set by the host link's thread, cleared by the loop. */
    volatile bool request_busy;
} Wifi;

/* The station's IP interface "WL" (wifi_net.c): added once with the station's MAC address,
 * brought up after a join (waiting up to 5000 ms for its link-local address) and down before
 * a leave. */
void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac_addr[6]);
void wifi_net_tcpip_netif_up(Wifi* wifi);
void wifi_net_tcpip_netif_down(Wifi* wifi);

/* Sets the state and publishes it on the state channel, only when it changes. */
void wifi_set_state(Wifi* wifi, WifiBackendState state);

/* Conversions between the platform's values and the wire's. */
WifiStatus wifi_decode_sl_status(sl_status_t status);
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security);
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode);

KELO_EXTERN_C_END
