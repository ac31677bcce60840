/* The station's network side: lwIP's interface "WL" over the radio, kept in step with the
 * connection by the network manager's client steps (join, then the interface up; interface
 * down, then leave), and the frame path: received IPv6 frames go to lwIP, every other frame
 * to the host's data channel (2), the host's frames and lwIP's to the radio.
 *
 * Steps on lwIP's interface run on lwIP's thread (tcpip_callback) and end by signalling
 * tcpip_lock, on which the caller waits. */
#include <string.h>

#include "intercom/intercom_frame.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "lwip/ethip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"
#include "network/network.h"
#include "wifi_i.h"

#define TAG "WifiNet"

#define WIFI_NET_ETHERNET_HEADER_SIZE 14u
#define WIFI_NET_FRAME_SIZE_MIN 60u
#define WIFI_NET_ETHERTYPE_IPV6 0x86DDu
#define WIFI_NET_RX_TIMEOUT_MS 200u
#define WIFI_NET_MTU 1500u
#define WIFI_NET_FRAME_SIZE_MAX (WIFI_NET_MTU + WIFI_NET_ETHERNET_HEADER_SIZE)
#define WIFI_NET_IPV6_READY_TIMEOUT_MS 5000u
/* lwIP's broadcast, ARP, IGMP and MLD6 flags */
#define WIFI_NET_NETIF_FLAGS 0x6Au
/* lwIP's address states: the valid bit, and duplicated */
#define WIFI_NET_IP6_STATE_VALID 0x10u
#define WIFI_NET_IP6_STATE_DUPLICATED 0x40u

static Wifi* wifi_net_instance;
/* The first address's state as the status callback last saw it (lwIP's thread). */
static uint8_t wifi_net_ip6_state;

static void wifi_net_step_done(Wifi* wifi) {
    kelo_semaphore_release(wifi->tcpip_lock);
}

/* Runs `step` on lwIP's thread and waits until it is done. */
static void wifi_net_run_step(Wifi* wifi, tcpip_callback_fn step) {
    kelo_check(tcpip_callback(step, wifi) == ERR_OK, "lwIP's mailbox refused a step");
    kelo_check(kelo_semaphore_acquire(wifi->tcpip_lock, KeloWaitForever) == KeloStatusOk);
}

/* lwIP's thread: a packet to the radio. A packet held in several buffers is copied into one
 * frame first, so it is never sent cut short. */
static err_t wifi_net_linkoutput(struct netif* netif, struct pbuf* p) {
    (void)netif;
    if(p->tot_len > WIFI_NET_FRAME_SIZE_MAX) {
        LINK_STATS_INC(link.drop);
        return ERR_IF;
    }
    struct pbuf* whole = p;
    if(p->next) {
        whole = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
        if(!whole) {
            LINK_STATS_INC(link.memerr);
            return ERR_MEM;
        }
    }
    sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, whole->payload, whole->len);
    if(whole != p) pbuf_free(whole);
    if(status != SL_STATUS_OK) {
        LINK_STATS_INC(link.drop);
        return ERR_IF;
    }
    LINK_STATS_INC(link.xmit);
    return ERR_OK;
}

static err_t wifi_net_netif_init(struct netif* netif) {
    Wifi* wifi = netif->state;
    network_netif_assign_name(netif, 0);
    netif->mtu = WIFI_NET_MTU;
    netif->hwaddr_len = sizeof(wifi->mac_addr);
    memcpy(netif->hwaddr, wifi->mac_addr, sizeof(wifi->mac_addr));
    netif->flags = WIFI_NET_NETIF_FLAGS;
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = wifi_net_linkoutput;
    return ERR_OK;
}

static void wifi_net_add_step(void* context) {
    Wifi* wifi = context;
    netif_add_noaddr(&wifi->netif, wifi, wifi_net_netif_init, tcpip_input);
    netif_set_default(&wifi->netif);
    wifi_net_step_done(wifi);
}

void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac_addr[6]) {
    kelo_check(wifi && mac_addr);
    kelo_check(!wifi_net_instance, "wifi_net_tcpip_init called twice");
    memcpy(wifi->mac_addr, mac_addr, sizeof(wifi->mac_addr));
    wifi_net_run_step(wifi, wifi_net_add_step);
    wifi_net_instance = wifi;
}

/* lwIP's thread: every change of the interface's state. */
static void wifi_net_status_callback(struct netif* netif) {
    Wifi* wifi = netif->state;
    uint8_t state = netif_ip6_addr_state(netif, 0);
    if(state == wifi_net_ip6_state) return;
    wifi_net_ip6_state = state;
    KELO_LOG_D(TAG, "Netif ipv6 addr status changed: 0x%02x", (unsigned)state);
    if(state & WIFI_NET_IP6_STATE_VALID) {
        KELO_LOG_I(TAG, "IPv6 address is valid");
        kelo_semaphore_release(wifi->ipv6_ready_semaphore);
    } else if(state == WIFI_NET_IP6_STATE_DUPLICATED) {
        KELO_LOG_W(TAG, "Duplicate IPv6 address detected (possible false positive)");
        kelo_semaphore_release(wifi->ipv6_ready_semaphore);
    }
}

static void wifi_net_up_step(void* context) {
    Wifi* wifi = context;
    netif_set_up(&wifi->netif);
    netif_set_link_up(&wifi->netif);
    netif_set_ip6_autoconfig_enabled(&wifi->netif, 1);
    netif_create_ip6_linklocal_address(&wifi->netif, 1);
    wifi_net_step_done(wifi);
}

static void wifi_net_down_step(void* context) {
    Wifi* wifi = context;
    netif_set_link_down(&wifi->netif);
    netif_set_down(&wifi->netif);
    wifi_net_step_done(wifi);
}

/* Without an interface (the processor did not start) there is nothing to bring up or down. */
void wifi_net_tcpip_netif_up(Wifi* wifi) {
    kelo_check(wifi);
    if(wifi != wifi_net_instance) return;
    /* A signal that came after an earlier bring-up stopped waiting belongs to that one. */
    while(kelo_semaphore_acquire(wifi->ipv6_ready_semaphore, 0) == KeloStatusOk) {
    }
    LOCK_TCPIP_CORE();
    wifi_net_ip6_state = netif_ip6_addr_state(&wifi->netif, 0);
    netif_set_status_callback(&wifi->netif, wifi_net_status_callback);
    UNLOCK_TCPIP_CORE();

    wifi_net_run_step(wifi, wifi_net_up_step);
    KeloStatus ready = kelo_semaphore_acquire(wifi->ipv6_ready_semaphore, WIFI_NET_IPV6_READY_TIMEOUT_MS);

    char address[IP6ADDR_STRLEN_MAX];
    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, NULL);
    ip6addr_ntoa_r(netif_ip6_addr(&wifi->netif, 0), address, sizeof(address));
    UNLOCK_TCPIP_CORE();
    if(ready != KeloStatusOk) {
        KELO_LOG_W(TAG, "IPv6 configuration failed in %d ms, continuing anyway", (int)WIFI_NET_IPV6_READY_TIMEOUT_MS);
    }
    KELO_LOG_I(TAG, "IPv6 link-local addr: %s", address);
}

void wifi_net_tcpip_netif_down(Wifi* wifi) {
    kelo_check(wifi);
    if(wifi != wifi_net_instance) return;
    wifi_net_run_step(wifi, wifi_net_down_step);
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

/* The station's own multicast frames, echoed back by the access point while duplicate
 * address detection runs, would make lwIP see its own solicitation and give the address up. */
static bool wifi_net_is_own_echo(Wifi* wifi, const uint8_t* frame) {
    if(ip6_addr_ispreferred(netif_ip6_addr_state(&wifi->netif, 0))) return false;
    return memcmp(frame + 6, wifi->mac_addr, 6) == 0 && memcmp(frame, wifi->mac_addr, 6) != 0;
}

static void wifi_net_to_lwip(Wifi* wifi, const uint8_t* frame, uint16_t length) {
    if(wifi_net_is_own_echo(wifi, frame)) {
        KELO_LOG_W(TAG, "Dropping packet");
        return;
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
    if(!p) return;
    pbuf_take(p, frame, length);
    if(wifi->netif.input(p, &wifi->netif) != ERR_OK) pbuf_free(p);
}

static void wifi_net_to_host(Wifi* wifi, const uint8_t* frame, uint16_t length) {
    /* one frame is one host-link payload: a longer one is dropped, never split */
    if(length > INTERCOM_FRAME_DATA_SIZE_MAX || !wifi->intercom_ch_data ||
       intercom_tx(wifi->intercom_ch_data, frame, length, WIFI_NET_RX_TIMEOUT_MS) != length) {
        wifi->rx_drop_count++;
        KELO_LOG_W(TAG, "RX: Dropped packet (%lu total)", (unsigned long)wifi->rx_drop_count);
    }
}

/* Radio driver context: every received frame. */
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer) {
    (void)interface;
    Wifi* wifi = wifi_net_instance;
    uint16_t length = 0;
    const uint8_t* frame = sl_si91x_host_get_buffer_data(buffer, 0, &length);
    if(!wifi) return SL_STATUS_OK;
    if(!frame || length < WIFI_NET_ETHERNET_HEADER_SIZE) {
        /* without an EtherType there is nothing to split on */
        KELO_LOG_W(TAG, "RX: Dropped a %u-byte frame, shorter than an Ethernet header", frame ? (unsigned)length : 0u);
        return SL_STATUS_OK;
    }

    uint8_t padded[WIFI_NET_FRAME_SIZE_MIN];
    if(length < WIFI_NET_FRAME_SIZE_MIN) {
        memset(padded, 0, sizeof(padded));
        memcpy(padded, frame, length);
        frame = padded;
        length = WIFI_NET_FRAME_SIZE_MIN;
    }
    uint16_t ethertype = (uint16_t)(frame[12] << 8 | frame[13]);
    if(ethertype == WIFI_NET_ETHERTYPE_IPV6) {
        wifi_net_to_lwip(wifi, frame, length);
    } else {
        wifi_net_to_host(wifi, frame, length);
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
