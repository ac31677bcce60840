/* The Wi-Fi service: one event loop that serves the host's control requests, follows the
 * network processor's reports and sends the host link information. */
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "network/network.h"
#include "wifi_config.h"
#include "wifi_i.h"

/* Joins, scans and leaves Wi-Fi networks for the host, and keeps the published connection state in
   step with what the radio reports. Host requests and processor events arrive on other threads,
   which only check and queue them; the handlers and the information timer run on one loop, so the
   state and scan_in_progress need no lock. The request_busy flag crosses threads: the receive
   callback sets it and the loop clears it once the request is answered or discarded. A scan is
   answered later, from its completion event, while the other requests are answered as soon as
   their handler returns. */
#define TAG "Wifi"

/* Buffers that held a passphrase are wiped with stores the compiler must keep. */
static void wifi_wipe(void* data, size_t size) {
    /* The volatile pointer makes each store count as a visible effect. A plain memset on a buffer
       that is not read again could be optimised away. */
    volatile uint8_t* p = data;
    while(size--) *p++ = 0;
}

/* Applied by wifi_init_driver right after sl_net_init. Retrying the first join is off here;
   wifi_handle_connect repeats that one itself. */
static const sl_wifi_advanced_client_configuration_t wifi_advanced_client_configuration = {
    .max_retry_attempts = 0xFFFFFFFFu, /* the processor re-joins without end */
    .scan_interval = 5,
    .beacon_missed_count = 40,
    .first_time_retry_enable = 0,
};

/* Starts from the SDK's defaults and overrides selected fields, so the others keep their default
   values. Setting all the bits in the bitmaps leaves no channel masked out. */
static void wifi_scan_configuration(sl_wifi_scan_configuration_t* configuration) {
    *configuration = default_wifi_scan_configuration;
    /* An extended scan keeps its results in the driver's store, from which wifi_on_scan_finished
       fetches them; the completion event carries only a status. */
    configuration->type = SL_WIFI_SCAN_TYPE_EXTENDED;
    configuration->channel_bitmap_2g4 = 0xFFFF;
    memset(configuration->channel_bitmap_5g, 0xFF, sizeof(configuration->channel_bitmap_5g));
    configuration->periodic_scan_interval = 0;
    configuration->lp_mode = 0;
}

/* State. */

void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    /* Repeated reports of the same state stay silent, so subscribers hear changes only. */
    if(wifi->state == state) return;
    /* Stored before publishing, because the message is a pointer to this very field. */
    wifi->state = state;
    kelo_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

/* Acts only from Connected and returns true only when it made the change. Callers can use the
   result to do follow-up work once, however often the processor repeats its report. */
bool wifi_start_reconnecting(Wifi* wifi) {
    if(wifi->state != WifiBackendStateConnected) return false;
    wifi_set_state(wifi, WifiBackendStateReconnecting);
    wifi_net_tcpip_netif_down(wifi);
    return true;
}

/* Responses. */

void wifi_send_response(Wifi* wifi, WifiResponse* response) {
    /* Waits as long as the link needs. A short send is only logged, and callers carry on, so a
       request still ends and request_busy is still cleared. */
    if(intercom_tx(wifi->intercom_ch_control, response, sizeof(*response), KeloWaitForever) != sizeof(*response)) {
        KELO_LOG_W(TAG, "Response of type %u not sent: the host link is down", (unsigned)response->type);
    }
}

/* Handlers. */

static void wifi_handle_init(Wifi* wifi, const WifiRequest* request, WifiResponse* response, sl_status_t* status) {
    (void)wifi;
    (void)request;
    KELO_LOG_D(TAG, "Init");
    sl_mac_address_t mac;
    *status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if(*status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to get MAC address: %lX", (unsigned long)*status);
        return;
    }
    /* Filled in only when the driver delivered an address; on an error the status alone tells the
       host. */
    memcpy(response->hw_address, mac.octet, sizeof(response->hw_address));
}

static void wifi_handle_scan(Wifi* wifi, const WifiRequest* request, WifiResponse* response, sl_status_t* status) {
    (void)request;
    (void)response;
    KELO_LOG_D(TAG, "Scan");
    sl_wifi_scan_configuration_t configuration;
    wifi_scan_configuration(&configuration);
    *status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, NULL, &configuration);
    /* In progress is the expected result. It makes wifi_on_request hold back the response and keep
       request_busy set until wifi_on_scan_finished answers; with any other status wifi_on_request
       answers at once. */
    if(*status == SL_STATUS_IN_PROGRESS) {
        wifi->scan_in_progress = true;
    } else {
        KELO_LOG_E(TAG, "Failed to initiate scan: %lX", (unsigned long)*status);
    }
}

/* The steps build on each other: the profile names the credential id, the credential is stored
   under that id, and sl_net_up then joins with both. A failure returns with its status, and the
   state changes only after a successful join. All of this blocks the loop, so processor reports
   wait in event_queue meanwhile; a 0x80 report from a successful join therefore finds the state
   already Connected and just starts the polling. */
static void wifi_handle_connect(Wifi* wifi, const WifiRequest* request, WifiResponse* response, sl_status_t* status) {
    (void)response;
    KELO_LOG_D(TAG, "Connect");
    const WifiConnectRequest* connect = &request->connect;
    WifiSecurityMode mode = (WifiSecurityMode)connect->security_mode;

    sl_net_wifi_client_profile_t profile;
    /* Clears the fields that are not set below, including the SSID bytes after the copied text. */
    memset(&profile, 0, sizeof(profile));
    profile.config.security = wifi_encode_security_mode(mode);
    profile.config.credential_id = wifi_get_credential_id(mode);
    /* a 32-byte SSID fills its field up to the terminator's place, or past it */
    size_t ssid_length = strnlen(connect->ssid, WIFI_SSID_LENGTH_MAX);
    memcpy(profile.config.ssid.value, connect->ssid, ssid_length);
    /* The length travels separately, so the driver does not depend on a terminator that a
       full-length SSID would lack. */
    profile.config.ssid.length = (uint8_t)ssid_length;
    *status = sl_net_set_profile(SL_NET_WIFI_CLIENT_INTERFACE, WIFI_CLIENT_PROFILE_ID, &profile);
    if(*status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to set Wifi profile: %lX", (unsigned long)*status);
        return;
    }

    /* An open network has no passphrase, so no credential is stored for it. */
    if(mode != WifiSecurityModeOpen) {
        /* the text's length; 64 hexadecimal digits (a raw key) fill the field unterminated */
        size_t length = strnlen(connect->passphrase, WIFI_PASSPHRASE_FIELD_SIZE);
        *status = sl_net_set_credential(profile.config.credential_id, SL_NET_WIFI_PSK, connect->passphrase,
                                        (uint32_t)length);
        if(*status != SL_STATUS_OK) {
            KELO_LOG_E(TAG, "Failed to set Wifi passphrase: %lX", (unsigned long)*status);
            return;
        }
    }

    /* Waits only between attempts: a limit of 3 would mean three calls and two delays. The loop
       gives up when attempt equals the limit, so the limit must be at least 1. The status of the
       last attempt is the one reported. */
    for(uint32_t attempt = 1;; attempt++) {
        *status = sl_net_up(SL_NET_WIFI_CLIENT_INTERFACE, WIFI_CLIENT_PROFILE_ID);
        if(*status == SL_STATUS_OK) break;
        if(attempt == WIFI_CONNECT_ATTEMPTS) {
            KELO_LOG_E(TAG, "Failed to bring Wifi interface UP: %lX", (unsigned long)*status);
            return;
        }
        kelo_delay_ms(WIFI_CONNECT_RETRY_DELAY_MS);
    }
    wifi_set_state(wifi, WifiBackendStateConnected);
}

/* Serves the host's request and also the changed-credentials case in wifi_on_module_state, which
   passes NULL for request and response. It must therefore not touch either of them. */
void wifi_handle_disconnect(Wifi* wifi, const WifiRequest* request, WifiResponse* response, sl_status_t* status) {
    (void)request;
    (void)response;
    KELO_LOG_D(TAG, "Disconnect");
    *status = sl_net_down(SL_NET_WIFI_CLIENT_INTERFACE);
    /* When the interface does not go down, the state stays as it was and the host gets the error. */
    if(*status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to bring Wifi interface DOWN: %lX", (unsigned long)*status);
        return;
    }
    wifi_set_state(wifi, WifiBackendStateDisconnected);
}

/* A handler reports through status, which starts as OK. SL_STATUS_IN_PROGRESS means that it will
   be answered later; any other value is sent to the host as soon as the handler returns. */
static const WifiRequestHandler wifi_request_handlers[] = {
    [WifiRequestTypeInit] = wifi_handle_init,
    [WifiRequestTypeScan] = wifi_handle_scan,
    [WifiRequestTypeConnect] = wifi_handle_connect,
    [WifiRequestTypeDisconnect] = wifi_handle_disconnect,
};
/* This is the highest listed type plus one, here 4, so types 0 to 3 pass the bound. A type left
   out in the middle would pass too and lead to a NULL handler. */
#define WIFI_REQUEST_HANDLER_COUNT (sizeof(wifi_request_handlers) / sizeof(wifi_request_handlers[0]))

/* Requests. */

/* Host link thread: checks what can be checked without the loop, copies and returns. A
 * request is acted on only when it is whole and no other one is being served: the host sends
 * one and waits for its response. */
void wifi_control_rx_callback(const void* data, size_t size, void* context) {
    Wifi* wifi = context;
    kelo_assert(wifi);
    /* The queue copies a whole WifiRequest from data, so the size must match first. A request
       dropped in this callback gets no response. */
    if(size != WIFI_REQUEST_SIZE) {
        KELO_LOG_W(TAG, "Request dropped: %u bytes received, a request is %u bytes", (unsigned)size,
                   (unsigned)WIFI_REQUEST_SIZE);
        return;
    }
    /* Tests and claims the flag in one step. It has to be claimed before the put: the loop could
       otherwise serve the request and clear the flag first, and a later set would block all
       further requests. */
    if(__atomic_exchange_n(&wifi->request_busy, true, __ATOMIC_SEQ_CST)) {
        KELO_LOG_W(TAG, "Request dropped: the previous request is still being served; wait for its response");
        return;
    }
    /* The zero timeout keeps the host link's thread from waiting here. */
    if(kelo_message_queue_put(wifi->request_queue, data, 0) != KeloStatusOk) {
        /* Nothing was queued, so no response will ever clear the flag; without this, later
           requests would all be dropped. */
        __atomic_store_n(&wifi->request_busy, false, __ATOMIC_SEQ_CST);
        KELO_LOG_W(TAG, "Request dropped: the request queue is full");
    }
}

static void wifi_request_done(Wifi* wifi) {
    /* Called once the request has been answered or discarded. From here on the receive callback
       accepts the next one. */
    __atomic_store_n(&wifi->request_busy, false, __ATOMIC_SEQ_CST);
}

/* Takes one request, checks it, runs its handler and answers. The request may hold a passphrase,
   so both the refused and the served path wipe the local copy before they return. */
static void wifi_on_request(void* object, void* context) {
    Wifi* wifi = context;
    WifiRequest request;
    if(kelo_message_queue_get(object, &request, 0) != KeloStatusOk) return;
    /* the queue's only slot still holds what the host sent, passphrase included */
    WifiRequest blank;
    memset(&blank, 0, sizeof(blank));
    /* Putting a zeroed request overwrites the slot, and taking it out again leaves the queue
       empty. The host cannot get a request in between, because request_busy is still set. */
    if(kelo_message_queue_put(object, &blank, 0) == KeloStatusOk) kelo_message_queue_get(object, &blank, 0);

    WifiResponse* response = malloc(sizeof(WifiResponse));
    /* The type is bounded before it indexes the handler table. The security mode is looked at only
       for a Connect, where it must be valid before the handler converts it. */
    if(request.type >= WIFI_REQUEST_HANDLER_COUNT ||
       (request.type == WifiRequestTypeConnect && request.connect.security_mode >= WifiSecurityModeMax)) {
        if(request.type == WifiRequestTypeBackendInfo) {
            /* an answer of type 4 would read as link information */
            KELO_LOG_W(TAG, "Request dropped: type 4 labels link information, it is no request");
        } else {
            if(request.type >= WIFI_REQUEST_HANDLER_COUNT) {
                KELO_LOG_W(TAG, "Request refused: unknown type %u (0 Init, 1 Scan, 2 Connect, 3 Disconnect)",
                           (unsigned)request.type);
            } else {
                KELO_LOG_W(TAG, "Connect refused: unknown security mode %u (0 to %u)",
                           (unsigned)request.connect.security_mode, (unsigned)(WifiSecurityModeMax - 1));
            }
            response->type = request.type;
            response->status = WifiStatusError;
            wifi_send_response(wifi, response);
        }
        wifi_wipe(&request, sizeof(request));
        free(response);
        /* Needed for the silently dropped type 4 as well, or the host could send nothing more. */
        wifi_request_done(wifi);
        return;
    }

    sl_status_t status = SL_STATUS_OK;
    wifi_request_handlers[request.type](wifi, &request, response, &status);
    /* Kept because the wipe on the next line clears request.type, which the response still needs. */
    uint8_t type = request.type;
    wifi_wipe(&request, sizeof(request));
    /* A scan in progress skips this block, so request_busy stays set. The unused response is freed
       all the same, and wifi_on_scan_finished allocates its own. */
    if(status != SL_STATUS_IN_PROGRESS) {
        response->type = type;
        response->status = (uint8_t)wifi_decode_sl_status(status);
        wifi_send_response(wifi, response);
        wifi_request_done(wifi);
    }
    free(response);
}

/* Scan completion, on the loop. */
static void wifi_on_scan_finished(Wifi* wifi, sl_status_t scan_status) {
    /* Without a scan under way, going on would send a response nobody asked for and clear
       request_busy, possibly while another request holds it. */
    if(!wifi->scan_in_progress) {
        KELO_LOG_W(TAG, "BUG: Unexpected scan response from NWP");
        return;
    }
    wifi->scan_in_progress = false;
    WifiResponse* response = malloc(sizeof(WifiResponse));
    response->type = WifiRequestTypeScan;
    response->status = (uint8_t)wifi_decode_sl_status(scan_status);
    if(scan_status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Scan finished with error: 0x%lX", (unsigned long)scan_status);
    } else {
        sl_wifi_scan_result_item_t* items = malloc(sizeof(sl_wifi_scan_result_item_t) * WIFI_SCAN_RESULTS_MAX);
        /* array_length tells the driver how many items fit, and scan_count returns how many it
           stored. */
        sl_wifi_extended_scan_result_parameters_t parameters = {
            .scan_count = 0, .array_length = WIFI_SCAN_RESULTS_MAX, .scan_info = items};
        sl_status_t status = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
        uint32_t count = status == SL_STATUS_OK ? parameters.scan_count : 0;
        /* Keeps the loop below within items, whatever count the driver returns. A failed fetch has
           already made the count 0. */
        if(count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
        for(uint32_t i = 0; i < count; i++) {
            WifiScanResult* entry = &response->scan.results[i];
            size_t length = strnlen((const char*)items[i].ssid, WIFI_SSID_LENGTH_MAX);
            memcpy(entry->ssid, items[i].ssid, length);
            /* An SSID of full length puts its terminator at index WIFI_SSID_LENGTH_MAX, so the
               field on the wire needs one byte more than that. */
            entry->ssid[length] = '\0';
            entry->security_mode = (uint8_t)wifi_decode_security_mode((sl_wifi_security_t)items[i].security_mode);
            entry->rssi = items[i].rssi_value;
        }
        response->scan.count = (uint8_t)count;
        /* The result of the fetch replaces the scan's status: a scan that succeeded but whose
           results could not be read is reported as an error with no entries. */
        response->status = (uint8_t)wifi_decode_sl_status(status);
        free(items);
        /* Empties the driver's store, after a failed fetch too, so the next scan does not start
           with these entries. */
        sli_wifi_flush_scan_results_database();
    }
    wifi_send_response(wifi, response);
    free(response);
    /* Ends the request that wifi_handle_scan left open, on success and on failure alike. */
    wifi_request_done(wifi);
}

/* Module state, on the loop: the high four bits of the state, the low seven of the reason. */
static void wifi_on_module_state(Wifi* wifi, uint8_t state_code, uint8_t reason_code) {
    /* With a state code of 0x93 and a reason of 0x81, for example, the masks give 0x90 and 1,
       which is handled as no response from the access point. */
    uint8_t state = state_code & 0xF0;
    uint8_t reason = reason_code & 0x7F;
    switch(state) {
    case 0x80:
        /* A rejoin brings the IP interface up before Connected is published, so subscribers hear
           of it afterwards. This can hold the loop for up to 5000 ms while the link-local address
           is awaited. */
        if(wifi->state == WifiBackendStateReconnecting) {
            wifi_net_tcpip_netif_up(wifi);
            wifi_set_state(wifi, WifiBackendStateConnected);
        } else if(wifi->state == WifiBackendStateDisconnected) {
            KELO_LOG_W(TAG, "Association while disconnected");
        }
        wifi_start_info_polling(wifi);
        return;
    /* Reasons in this group all end in wifi_stop_info_polling below the inner switch. It runs last
       so that the final information message shows the state chosen here. */
    case 0x90:
        switch(reason) {
        case 1:
        case 16:
            /* Has an effect only when the state was Connected; during a join or a rejoin the
               report changes nothing. */
            wifi_start_reconnecting(wifi);
            KELO_LOG_I(TAG, "No response from AP, current state: %d", (int)wifi->state);
            break;
        case 2:
        case 8:
            /* A refusal while rejoining a network that had accepted the device before is taken as
               changed credentials, and the connection is given up. In other states it is only
               traced. */
            if(wifi->state == WifiBackendStateReconnecting) {
                sl_status_t status = SL_STATUS_OK;
                wifi_handle_disconnect(wifi, NULL, NULL, &status);
                KELO_LOG_W(TAG, "AP credentials were changed, disconnecting");
            } else {
                KELO_LOG_T(TAG, "Authentication error");
            }
            break;
        case 3:
            /* Ends the Reconnecting state when the network is not found; any other state is kept. */
            if(wifi->state == WifiBackendStateReconnecting) wifi_set_state(wifi, WifiBackendStateDisconnected);
            KELO_LOG_I(TAG, "AP not found, current state: %d", (int)wifi->state);
            break;
        case 6:
            if(wifi->state != WifiBackendStateDisconnected) {
                KELO_LOG_W(TAG, "Deassociation by user request while disconnected");
            }
            break;
        case 15:
            if(wifi->state != WifiBackendStateDisconnected) {
                KELO_LOG_W(TAG, "Unknown error while connected/reconnecting");
            }
            break;
        default:
            /* An unknown reason is treated like a lost connection, so a Connected state does not
               outlive it. */
            wifi_start_reconnecting(wifi);
            KELO_LOG_E(TAG, "BUG: Unhandled module state 0x%hhX | 0x%hhX, please report", state, reason);
            break;
        }
        wifi_stop_info_polling(wifi);
        return;
    /* Unlike the 0x90 group, polling stops here only when wifi_start_reconnecting really left
       Connected, so a repeated report sends no further information message. */
    case 0x00:
        if(reason == 0) return;
        if(reason == 1) {
            if(wifi->state != WifiBackendStateReconnecting) {
                KELO_LOG_W(TAG, "No response from AP while connected/disconnected");
            }
        } else if(reason == 2) {
            if(wifi_start_reconnecting(wifi)) wifi_stop_info_polling(wifi);
            KELO_LOG_W(TAG, "Forcefully disconnected from AP");
        } else if(reason == 3) {
            if(wifi->state != WifiBackendStateReconnecting) {
                KELO_LOG_W(TAG, "AP not found while connected/disconnected");
            }
        } else {
            if(wifi_start_reconnecting(wifi)) wifi_stop_info_polling(wifi);
            KELO_LOG_E(TAG, "BUG: Unhandled module state 0x%hhX | 0x%hhX, please report", state, reason);
        }
        return;
    default: KELO_LOG_T(TAG, "Module state: 0x%hhX, reason: 0x%hhX", state_code, reason_code); return;
    }
}

void wifi_on_event(void* object, void* context) {
    Wifi* wifi = context;
    WifiEvent event;
    /* Takes one event per call, and does nothing if the queue turns out to be empty. */
    if(kelo_message_queue_get(object, &event, 0) != KeloStatusOk) return;
    switch(event.type) {
    case WifiEventTypeScanFinished: wifi_on_scan_finished(wifi, event.scan_status); break;
    case WifiEventTypeModuleStats:
        wifi_on_module_state(wifi, event.module.state_code, event.module.reason_code);
        break;
    /* Events are built by the two processor callbacks below, so another type means corrupted
       memory or a type added without a case here. */
    default: kelo_crash("Invalid WifiEventType value");
    }
}

/* Processor callbacks: they only queue. */

static void wifi_deliver_event(Wifi* wifi, const WifiEvent* event, const char* name) {
    /* Runs in the processor's callback, so the wait for room is bounded. The queue takes a copy,
       which lets callers pass an event from their stack. */
    if(kelo_message_queue_put(wifi->event_queue, event, WIFI_EVENT_DELIVERY_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_E(TAG, "BUG: %s failed to deliver event", name);
    }
}

sl_status_t wifi_scan_result_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = arg;
    kelo_assert(wifi);
    WifiEvent wifi_event;
    /* The zeroed scan_status equals SL_STATUS_OK and stands unless the failure bit is set. */
    memset(&wifi_event, 0, sizeof(wifi_event));
    wifi_event.type = WifiEventTypeScanFinished;
    if(event & SL_WIFI_EVENT_FAIL_INDICATION) {
        /* A general failure comes first and is replaced by the driver's own code only if the
           payload is big enough to hold one; with 2 bytes of data, SL_STATUS_FAIL remains. */
        wifi_event.scan_status = SL_STATUS_FAIL;
        if(data && data_length >= sizeof(sl_status_t)) memcpy(&wifi_event.scan_status, data, sizeof(sl_status_t));
    }
    wifi_deliver_event(wifi, &wifi_event, __func__);
    return SL_STATUS_OK;
}

sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = arg;
    kelo_assert(wifi);
    /* The callback is registered for a whole group of statistics events; the others in it are
       acknowledged and ignored. */
    if(event != SL_WIFI_STATS_MODULE_STATE_EVENT) return SL_STATUS_OK;
    if(!data || data_length < sizeof(sl_wifi_module_state_stats_t)) {
        KELO_LOG_W(TAG, "Module state report of %lu bytes dropped, a report is %u bytes", (unsigned long)data_length,
                   (unsigned)sizeof(sl_wifi_module_state_stats_t));
        return SL_STATUS_OK;
    }
    sl_wifi_module_state_stats_t stats;
    /* Copied out after the length check, which avoids relying on the alignment of data. Only the
       two codes the loop needs go into the event. */
    memcpy(&stats, data, sizeof(stats));
    WifiEvent wifi_event;
    memset(&wifi_event, 0, sizeof(wifi_event));
    wifi_event.type = WifiEventTypeModuleStats;
    wifi_event.module.state_code = stats.state_code;
    wifi_event.module.reason_code = stats.reason_code;
    wifi_deliver_event(wifi, &wifi_event, __func__);
    return SL_STATUS_OK;
}

/* Link information. */

void wifi_backend_info_callback(void* context) {
    Wifi* wifi = context;
    WifiResponse* response = malloc(sizeof(WifiResponse));
    response->type = WifiRequestTypeBackendInfo;
    response->info.state = (uint8_t)wifi->state;
    sl_status_t status = SL_STATUS_OK;
    /* Access point, channel and signal strength mean something only while joined, so the radio is
       not asked in other states and the status stays OK. */
    if(wifi->state == WifiBackendStateConnected) {
        sl_wifi_interface_info_t info;
        status = sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info);
        if(status != SL_STATUS_OK) {
            KELO_LOG_E(TAG, "Failed to get wireless info: %lX", (unsigned long)status);
        } else {
            memcpy(response->info.bssid, info.bssid, sizeof(response->info.bssid));
            response->info.channel = info.channel;
        }
        int32_t rssi = 0;
        status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
        if(status != SL_STATUS_OK) {
            KELO_LOG_E(TAG, "Failed to get RSSI: %lX", (unsigned long)status);
        } else {
            response->info.rssi = rssi;
        }
    }
    response->status = (uint8_t)wifi_decode_sl_status(status);
    wifi_send_response(wifi, response);
    free(response);
}

void wifi_start_info_polling(Wifi* wifi) {
    /* Sends the first message at once, so the host does not wait a whole interval for it. */
    wifi_backend_info_callback(wifi);
    kelo_event_loop_timer_start(wifi->info_timer, WIFI_INFO_INTERVAL_MS);
}

void wifi_stop_info_polling(Wifi* wifi) {
    /* The timer stops first, then one last message tells the host the new state. Callers must
       therefore change the state before calling this. */
    kelo_event_loop_timer_stop(wifi->info_timer);
    wifi_backend_info_callback(wifi);
}

/* Start-up. */

static sl_status_t wifi_init_driver(Wifi* wifi) {
    /* The driver must be up before the calls that follow, and the first failure ends the sequence
       with its status. The IP interface comes last because it needs the MAC address read from the
       driver. */
    sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &wifi_config_client, NULL, NULL);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_INTERFACE, &wifi_advanced_client_configuration);
    if(status != SL_STATUS_OK) return status;
    /* The instance registered here comes back as arg in the callback, which asserts that it is not
       NULL. */
    status = sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_result_callback, wifi);
    if(status != SL_STATUS_OK) return status;
    status = sli_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, wifi);
    if(status != SL_STATUS_OK) return status;
    sl_mac_address_t mac;
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if(status != SL_STATUS_OK) return status;
    wifi_net_tcpip_init(wifi, mac.octet);
    return SL_STATUS_OK;
}

/* Builds what the callbacks need before anything can call them: queues, timer and subscriptions
   first, then the host link's channels, then the driver. It runs in the service's thread and may
   wait there for other services' records. */
Wifi* wifi_alloc(void) {
    Wifi* wifi = malloc(sizeof(Wifi));
    wifi->state = WifiBackendStateDisconnected;
    wifi->event_loop = kelo_event_loop_alloc();
    wifi->event_queue = kelo_message_queue_alloc(WIFI_EVENT_QUEUE_SIZE, sizeof(WifiEvent));
    wifi->request_queue = kelo_message_queue_alloc(WIFI_REQUEST_QUEUE_SIZE, sizeof(WifiRequest));
    /* Allocated idle; wifi_start_info_polling starts it once the processor reports an association. */
    wifi->info_timer = kelo_event_loop_timer_alloc(wifi->event_loop, wifi_backend_info_callback,
                                                   KeloEventLoopTimerTypePeriodic, wifi);
    wifi->event_pubsub = kelo_pubsub_alloc();
    wifi->tcpip_lock = kelo_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = kelo_semaphore_alloc(1, 0);
    kelo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue, KeloEventLoopEventIn, wifi_on_event,
                                            wifi);
    kelo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->request_queue, KeloEventLoopEventIn,
                                            wifi_on_request, wifi);

    /* the IP stack runs before the interface is added */
    kelo_record_open(RECORD_NETWORK);
    /* both wait for the host link's synchronisation: the processor starts after it */
    wifi->intercom = kelo_record_open(RECORD_INTERCOM);
    /* From here on the host link's thread may call the receive callback, which already uses
       request_queue. */
    wifi->intercom_ch_control =
        intercom_channel_open(wifi->intercom, IntercomChannelIdWifiControl, wifi_control_rx_callback, wifi);
    wifi->intercom_ch_data = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, wifi_data_rx_callback, wifi);

    sl_status_t status = wifi_init_driver(wifi);
    /* A driver failure is logged and start-up goes on: the record is still created, and the loop
       still answers the host with the errors its requests run into. */
    if(status != SL_STATUS_OK) KELO_LOG_E(TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
    /* Created last, because other services wait for this record as the sign that the processor's
       start-up is over; tls_crypto_srv does so before it opens its channel. */
    kelo_record_create(RECORD_WIFI, wifi->event_pubsub);
    return wifi;
}

int32_t wifi_srv(void* context) {
    (void)context;
    /* Set-up and loop share this thread, so requests that arrive during set-up stay queued until
       the loop runs. */
    Wifi* wifi = wifi_alloc();
    kelo_event_loop_run(wifi->event_loop);
    return 0;
}
