/* The Matter node's UDP transport on lwIP's IPv6: the operational port 5540 and the
 * user-directed commissioning port 5550, bound on every interface.
 *
 * Received datagrams are handed to the receive callback in lwIP's thread ("LwipWorker"), with
 * the bytes valid only during the call: the callback copies them and hands them to the Matter
 * thread (never works in lwIP's thread). Datagrams above MATTER_MSG_MAX_SIZE are dropped with a
 * log line. Sending takes lwIP's core lock and may be called from any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_UDP_PORT_OPERATIONAL 5540
#define MATTER_UDP_PORT_COMMISSIONING 5550

/* `from.netif` is lwIP's interface index, so replies to link-local addresses leave by the
 * interface the datagram came in on. */
typedef void (*MatterUdpReceiveFn)(void* context, uint16_t local_port, const MatterPeerAddress* from,
                                   const uint8_t* data, size_t len);

typedef struct MatterUdp MatterUdp;

/* Binds both ports; null (logged) when lwIP refuses, e.g. a port already bound. The IP stack
 * must run (tcpip_init). */
MatterUdp* matter_udp_alloc(MatterUdpReceiveFn receive, void* context);
void matter_udp_free(MatterUdp* udp);
/* Sends from `local_port` (one of the two); false (logged) when lwIP cannot. */
bool matter_udp_send(MatterUdp* udp, uint16_t local_port, const MatterPeerAddress* to, const uint8_t* data,
                     size_t len);

#ifdef __cplusplus
}
#endif
