#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "wifi.h"
#include "wifi/testing/wifi_testing.h"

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


typedef void (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response,
                                   sl_status_t* status);

Wifi* wifi_alloc(void);


/* The loop's side. */
void wifi_control_rx_callback(const void* data, size_t size, void* context);
void wifi_send_response(Wifi* wifi, WifiResponse* response);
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
void wifi_data_rx_callback(const void* data, size_t size, void* context);

KELO_EXTERN_C_END
