/* The station's network side: the network manager's client steps (join, then the interface
 * up; interface down, then leave), and the frame path between the radio and the host's data
 * channel (2). Frames of type IPv6 belong to the co-processor's own IP stack; the interface
 * calls here (wifi_net_tcpip_*) are where that stack attaches, and until it does they only
 * keep the interface's state and IPv6 frames stop here. */
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "wifi_i.h"

#define TAG "WifiNet"

#define WIFI_NET_ETHERNET_HEADER_SIZE 14u
#define WIFI_NET_FRAME_SIZE_MIN 60u
#define WIFI_NET_ETHERTYPE_IPV6 0x86DDu
#define WIFI_NET_RX_TIMEOUT_MS 200u

static Wifi* wifi_net_instance;
static bool wifi_net_netif_up;

void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac_addr[6]) {
    kelo_check(wifi && mac_addr);
    kelo_check(!wifi_net_instance, "wifi_net_tcpip_init called twice");
    memcpy(wifi->mac_addr, mac_addr, sizeof(wifi->mac_addr));
    wifi_net_instance = wifi;
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    kelo_check(wifi);
    wifi_net_netif_up = true;
}

void wifi_net_tcpip_netif_down(Wifi* wifi) {
    kelo_check(wifi);
    wifi_net_netif_up = false;
}

/* Network-manager steps of the client interface. */

sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)context;
    (void)event_handler;
    return sl_wifi_init(configuration, NULL, sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    sl_net_wifi_client_profile_t profile;
    sl_status_t status = sl_net_get_profile(interface, profile_id, &profile);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, WIFI_JOIN_TIMEOUT_MS);
    if(status == SL_STATUS_OK && wifi_net_instance) wifi_net_tcpip_netif_up(wifi_net_instance);
    return status;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface) {
    (void)interface;
    if(wifi_net_instance) wifi_net_tcpip_netif_down(wifi_net_instance);
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

/* The station serves no access point. */
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)configuration;
    (void)context;
    (void)event_handler;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    (void)interface;
    (void)profile_id;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface) {
    (void)interface;
    return SL_STATUS_NOT_SUPPORTED;
}

/* Frames. */

/* Radio driver context: every received frame. */
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer) {
    (void)interface;
    Wifi* wifi = wifi_net_instance;
    uint16_t length = 0;
    const uint8_t* frame = sl_si91x_host_get_buffer_data(buffer, 0, &length);
    if(!wifi || !frame || length < WIFI_NET_ETHERNET_HEADER_SIZE) return SL_STATUS_OK;
    uint16_t ethertype = (uint16_t)(frame[12] << 8 | frame[13]);
    if(ethertype == WIFI_NET_ETHERTYPE_IPV6) return SL_STATUS_OK;

    uint8_t padded[WIFI_NET_FRAME_SIZE_MIN];
    if(length < WIFI_NET_FRAME_SIZE_MIN) {
        memset(padded, 0, sizeof(padded));
        memcpy(padded, frame, length);
        frame = padded;
        length = WIFI_NET_FRAME_SIZE_MIN;
    }
    if(!wifi->intercom_ch_data ||
       intercom_tx(wifi->intercom_ch_data, frame, length, WIFI_NET_RX_TIMEOUT_MS) != length) {
        wifi->rx_drop_count++;
        KELO_LOG_W(TAG, "RX: Dropped packet (%lu total)", (unsigned long)wifi->rx_drop_count);
    }
    return SL_STATUS_OK;
}

/* Host link thread: a frame from the host's own stack goes to the radio as it is. */
void wifi_data_rx_callback(const void* data, size_t size, void* context) {
    Wifi* wifi = context;
    kelo_assert(wifi);
    sl_status_t status = size == 0 || size > UINT16_MAX ? SL_STATUS_INVALID_PARAMETER
                                                         : sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data,
                                                                                       (uint16_t)size);
    if(status != SL_STATUS_OK) {
        wifi->tx_drop_count++;
        KELO_LOG_W(TAG, "TX: Dropped packet (%lu total), reason: 0x%lX", (unsigned long)wifi->tx_drop_count,
                   (unsigned long)status);
    }
}
