#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "intercom/intercom.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/semaphore.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "wifi.h"

KELO_EXTERN_C_BEGIN

#define WIFI_EVENT_QUEUE_SIZE 16u
#define WIFI_REQUEST_QUEUE_SIZE 1u
#define WIFI_INFO_INTERVAL_MS 15000u
#define WIFI_EVENT_DELIVERY_TIMEOUT_MS 200u
#define WIFI_CONNECT_ATTEMPTS 3u
#define WIFI_CONNECT_RETRY_DELAY_MS 250u
#define WIFI_JOIN_TIMEOUT_MS 120000u
#define WIFI_CLIENT_PROFILE_ID 0u

typedef enum {
    WifiEventTypeScanFinished = 0,
    WifiEventTypeModuleStats = 1,
} WifiEventType;

/* From the processor's callbacks to the loop. */
typedef struct {
    WifiEventType type;
    union {
        sl_status_t scan_status;
        struct {
            uint8_t state_code;
            uint8_t reason_code;
        } module;
    };
} WifiEvent;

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
    uint8_t mac_addr[6];
    uint32_t tx_drop_count; /* host frames the radio refused */
    uint32_t rx_drop_count; /* radio frames the host link could not take */
    WifiBackendState state;
    bool scan_in_progress;
    /* A request has been taken from the host and not yet answered; another one meanwhile is
     * dropped. Set by the host link's thread, cleared by the loop. */
    volatile bool request_busy;
} Wifi;

typedef void (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response,
                                   sl_status_t* status);

Wifi* wifi_alloc(void);

/* Conversions between the platform's values and the wire's. */
WifiStatus wifi_decode_sl_status(sl_status_t status);
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security);
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode);

/* The loop's side. */
void wifi_control_rx_callback(const void* data, size_t size, void* context);
void wifi_send_response(Wifi* wifi, WifiResponse* response);
void wifi_set_state(Wifi* wifi, WifiBackendState state);
bool wifi_start_reconnecting(Wifi* wifi);
void wifi_start_info_polling(Wifi* wifi);
void wifi_stop_info_polling(Wifi* wifi);
void wifi_backend_info_callback(void* context);
void wifi_on_event(void* object, void* context);
void wifi_handle_disconnect(Wifi* wifi, const WifiRequest* request, WifiResponse* response, sl_status_t* status);
sl_status_t wifi_scan_result_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);
sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);

/* The IP side of the station (wifi_net.c): the interface follows the connection, and the
 * station's frames meet the host's data channel. The IP stack comes in behind these. */
void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac_addr[6]);
void wifi_net_tcpip_netif_up(Wifi* wifi);
void wifi_net_tcpip_netif_down(Wifi* wifi);
void wifi_data_rx_callback(const void* data, size_t size, void* context);

KELO_EXTERN_C_END
