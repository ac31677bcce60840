/* The DNS-SD responder on lwIP's raw UDP interface. */
#include "matter_mdns.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "lwip/ip_addr.h"
#include "lwip/mld6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

// Connects the DNS-SD message code to lwIP: one UDP socket on the mDNS port receives queries, and
// replies and announcements leave through it. on_query answers each packet from the configuration
// held in MatterMdns, back on the interface it came from. The application's calls take lwIP's core
// lock, because they touch the socket, the interface list and the configuration that on_query
// reads. Setting a configuration sends nothing; matter_mdns_announce does that.
#define TAG "MatterMdns"

struct MatterMdns {
    struct udp_pcb* pcb;
    MatterDnssdConfig config; /* guarded by lwIP's core lock */
};

namespace {

/* Large enough for the announcement of every record; within the IPv6 minimum MTU. */
constexpr size_t kPacketMax = 1232;

ip_addr_t group_on(struct netif* netif) {
    ip_addr_t g;
    memset(&g, 0, sizeof g);
    IP_SET_TYPE_VAL(g, IPADDR_TYPE_V6);
    IP6_ADDR(ip_2_ip6(&g), PP_HTONL(0xFF020000UL), 0, 0, PP_HTONL(0x000000FBUL));
    // ff02::fb is link-local, so the address means something only together with an interface; the
    // zone ties it to this one.
    ip6_addr_assign_zone(ip_2_ip6(&g), IP6_MULTICAST, netif);
    return g;
}

// Copies the data into a pbuf of its own, so the caller keeps its buffer. A failure is only
// logged.
void send(struct udp_pcb* pcb, const uint8_t* data, size_t len, const ip_addr_t* to, u16_t port, struct netif* netif) {
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM);
    if(!p) {
        KELO_LOG_W(TAG, "No buffer for an mDNS answer");
        return;
    }
    pbuf_take(p, data, (u16_t)len);
    const err_t err = udp_sendto_if(pcb, p, to, port, netif);
    // udp_sendto_if does not take over the pbuf, so it is released here whether or not sending
    // worked.
    pbuf_free(p);
    if(err != ERR_OK) KELO_LOG_W(TAG, "udp_sendto_if failed: %d", (int)err);
}

// The callback owns `p` and must free it on every path.
void on_query(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    MatterMdns* mdns = (MatterMdns*)arg;
    struct netif* in = ip_current_input_netif();
    if(p->tot_len > kPacketMax || !in) {
        pbuf_free(p);
        return;
    }
    // One block serves both directions: the query in the first half, the reply in the second.
    // Longer queries were dropped above, so the copy fits.
    uint8_t* buf = (uint8_t*)malloc(2 * kPacketMax);
    const size_t len = pbuf_copy_partial(p, buf, p->tot_len, 0);
    pbuf_free(p);
    bool unicast = false;
    const size_t n = matter_dnssd_respond(&mdns->config, buf, len, buf + kPacketMax, kPacketMax, &unicast);
    if(n) {
        // A querier that does not send from port 5353 is a plain DNS resolver not listening to the
        // group, so it is answered directly.
        if(unicast || port != MATTER_MDNS_PORT) {
            send(pcb, buf + kPacketMax, n, addr, port, in);
        } else {
            const ip_addr_t g = group_on(in);
            send(pcb, buf + kPacketMax, n, &g, MATTER_MDNS_PORT, in);
        }
    }
    free(buf);
}

void join_all(void) {
    struct netif* n;
    NETIF_FOREACH(n) {
        const ip_addr_t g = group_on(n);
        // Joining again would raise the group's use count; the lookup makes repeated calls
        // harmless. The caller holds the core lock.
        if(!mld6_lookfor_group(n, ip_2_ip6(&g))) mld6_joingroup_netif(n, ip_2_ip6(&g));
    }
}

}  // namespace

extern "C" {

MatterMdns* matter_mdns_alloc(void) {
    // The zeroed configuration yields no records, so queries go unanswered until
    // matter_mdns_set_config is called.
    MatterMdns* mdns = (MatterMdns*)calloc(1, sizeof *mdns);
    LOCK_TCPIP_CORE();
    mdns->pcb = udp_new_ip_type(IPADDR_TYPE_V6);
    // Stands as the error if no socket could be created.
    err_t err = ERR_MEM;
    if(mdns->pcb) err = udp_bind(mdns->pcb, IP6_ADDR_ANY, MATTER_MDNS_PORT);
    if(err == ERR_OK) {
        /* Answers go out with the hop limit mDNS expects. */
        mdns->pcb->ttl = 255;
        udp_set_multicast_ttl(mdns->pcb, 255);
        udp_recv(mdns->pcb, on_query, mdns);
        join_all();
    } else if(mdns->pcb) {
        udp_remove(mdns->pcb);
    }
    UNLOCK_TCPIP_CORE();
    if(err != ERR_OK) {
        KELO_LOG_E(TAG, "udp_bind of port %u failed: %d", (unsigned)MATTER_MDNS_PORT, (int)err);
        free(mdns);
        return nullptr;
    }
    return mdns;
}

void matter_mdns_free(MatterMdns* mdns) {
    if(!mdns) return;
    LOCK_TCPIP_CORE();
    // Removing the socket under the lock ensures on_query is not running and will not run again
    // when the memory is freed.
    udp_remove(mdns->pcb);
    UNLOCK_TCPIP_CORE();
    free(mdns);
}

// To be called again when an interface has been added, since joining covers only those present at
// the time.
void matter_mdns_join_interfaces(MatterMdns* mdns) {
    kelo_check(mdns != nullptr);
    LOCK_TCPIP_CORE();
    join_all();
    UNLOCK_TCPIP_CORE();
}

void matter_mdns_set_config(MatterMdns* mdns, const MatterDnssdConfig* config) {
    kelo_check(mdns != nullptr && config != nullptr);
    LOCK_TCPIP_CORE();
    mdns->config = *config;
    UNLOCK_TCPIP_CORE();
}

// The message is built once and sent on each interface that is up. True means it was built, not
// that it was sent.
bool matter_mdns_announce(MatterMdns* mdns) {
    kelo_check(mdns != nullptr);
    uint8_t* buf = (uint8_t*)malloc(kPacketMax);
    LOCK_TCPIP_CORE();
    const size_t n = matter_dnssd_announce(&mdns->config, buf, kPacketMax);
    struct netif* netif;
    if(n) {
        NETIF_FOREACH(netif) {
            if(!netif_is_up(netif)) continue;
            const ip_addr_t g = group_on(netif);
            send(mdns->pcb, buf, n, &g, MATTER_MDNS_PORT, netif);
        }
    }
    UNLOCK_TCPIP_CORE();
    free(buf);
    return n != 0;
}

}  // extern "C"
