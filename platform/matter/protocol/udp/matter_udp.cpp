/* Matter UDP transport on lwIP's raw UDP interface, behind the core lock. */
#include "matter_udp.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

#define TAG "MatterUdp"

struct MatterUdp {
    MatterUdpReceiveFn receive;
    void* context;
    // pcb[i] is bound to port[i]; matter_udp_send relies on the shared index to pick the socket
    // for a local port.
    struct udp_pcb* pcb[2]; /* operational, commissioning */
    uint16_t port[2];
};

namespace {

// Runs in lwIP's thread and owns `p`, so both the drop path and the normal path must free it.
void on_datagram(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    MatterUdp* udp = (MatterUdp*)arg;
    const uint16_t local_port = pcb->local_port;
    if(p->tot_len > MATTER_MSG_MAX_SIZE || !IP_IS_V6(addr)) {
        KELO_LOG_W(TAG, "Dropped a datagram of %u bytes to port %u", (unsigned)p->tot_len, (unsigned)local_port);
        pbuf_free(p);
        return;
    }
    MatterPeerAddress from = {};
    memcpy(from.addr, ip_2_ip6(addr)->addr, 16);
    from.port = port;
    struct netif* in = ip_current_input_netif();
    // lwIP numbers its interfaces from 1, so 0 can stand for "no interface".
    from.netif = in ? netif_get_index(in) : 0;
    // malloc(0) may return null, so an empty datagram asks for one byte; `len` still comes out as
    // 0.
    uint8_t* copy = (uint8_t*)malloc(p->tot_len ? p->tot_len : 1);
    // The payload may be spread over a chain of pbufs; the copy makes it contiguous and lets the
    // chain go back to lwIP before the callback runs.
    const size_t len = pbuf_copy_partial(p, copy, p->tot_len, 0);
    pbuf_free(p);
    udp->receive(udp->context, local_port, &from, copy, len);
    free(copy);
}

// The caller holds the core lock. Entries that were not created are null and skipped, and the loop
// takes references so that clearing reaches the array itself.
void unbind_all(MatterUdp* udp) {
    for(struct udp_pcb*& pcb : udp->pcb) {
        if(pcb) udp_remove(pcb);
        pcb = nullptr;
    }
}

}  // namespace

extern "C" {

MatterUdp* matter_udp_alloc(MatterUdpReceiveFn receive, void* context) {
    kelo_check(receive != nullptr);
    MatterUdp* udp = (MatterUdp*)calloc(1, sizeof *udp);
    udp->receive = receive;
    udp->context = context;
    udp->port[0] = MATTER_UDP_PORT_OPERATIONAL;
    udp->port[1] = MATTER_UDP_PORT_COMMISSIONING;
    // Held until both ports are settled. Once it is released a datagram can reach `receive`, even
    // before the caller has the returned pointer.
    LOCK_TCPIP_CORE();
    bool ok = true;
    for(int i = 0; i < 2 && ok; i++) {
        udp->pcb[i] = udp_new_ip_type(IPADDR_TYPE_V6);
        // Stays in place when udp_new_ip_type returns null, so the one check below covers both a
        // missing pcb and a failed bind.
        err_t err = ERR_MEM;
        if(udp->pcb[i]) err = udp_bind(udp->pcb[i], IP6_ADDR_ANY, udp->port[i]);
        if(err != ERR_OK) {
            KELO_LOG_E(TAG, "udp_bind of port %u failed: %d", (unsigned)udp->port[i], (int)err);
            ok = false;
        } else {
            udp_recv(udp->pcb[i], on_datagram, udp);
        }
    }
    // When the second port fails, the first is already bound with `udp` as its callback argument,
    // so it is removed under the same lock before `udp` is freed.
    if(!ok) unbind_all(udp);
    UNLOCK_TCPIP_CORE();
    if(!ok) {
        free(udp);
        return nullptr;
    }
    return udp;
}

void matter_udp_free(MatterUdp* udp) {
    if(!udp) return;
    LOCK_TCPIP_CORE();
    // Once the pcbs are removed under the lock, lwIP holds no callback argument that points to
    // `udp`, and it can be freed.
    unbind_all(udp);
    UNLOCK_TCPIP_CORE();
    free(udp);
}

bool matter_udp_send(MatterUdp* udp, uint16_t local_port, const MatterPeerAddress* to, const uint8_t* data,
                     size_t len) {
    kelo_check(udp != nullptr && to != nullptr && (data != nullptr || len == 0));
    kelo_check(local_port == udp->port[0] || local_port == udp->port[1], "UDP: not a Matter port");
    if(len > MATTER_MSG_MAX_SIZE) {
        KELO_LOG_W(TAG, "Datagram of %u bytes not sent: above %u", (unsigned)len, (unsigned)MATTER_MSG_MAX_SIZE);
        return false;
    }
    ip_addr_t dest;
    memset(&dest, 0, sizeof dest);
    IP_SET_TYPE_VAL(dest, IPADDR_TYPE_V6);
    memcpy(ip_2_ip6(&dest)->addr, to->addr, 16);
    ip6_addr_clear_zone(ip_2_ip6(&dest));
    // A link-local address (fe80::...) does not say which link it is on, so lwIP needs the
    // interface index as its zone; a global address keeps no zone.
    if(ip6_addr_has_scope(ip_2_ip6(&dest), IP6_UNKNOWN)) ip6_addr_set_zone(ip_2_ip6(&dest), to->netif);
    LOCK_TCPIP_CORE();
    // PBUF_TRANSPORT leaves room in front of the payload for the UDP, IP and link headers.
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM);
    err_t err = ERR_MEM;
    if(p) {
        pbuf_take(p, data, (u16_t)len);
        // The check at the top leaves two possible ports, so anything other than port[0] means
        // index 1.
        err = udp_sendto(udp->pcb[local_port == udp->port[0] ? 0 : 1], p, &dest, to->port);
        // udp_sendto does not take over the pbuf, so it is freed here whether or not the send
        // worked.
        pbuf_free(p);
    }
    UNLOCK_TCPIP_CORE();
    if(err != ERR_OK) {
        KELO_LOG_W(TAG, "udp_sendto failed: %d", (int)err);
        return false;
    }
    return true;
}

}  // extern "C"
