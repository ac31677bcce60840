/* The Matter protocol stack of the device, run by the server on the Matter thread: the UDP
 * ports (5540, 5550) on lwIP, the node (sessions, exchanges, PASE, CASE), the interaction
 * model, the commissioning clusters and the DNS-SD responder.
 *
 *   LwipWorker: datagram ─copy─▶ platform event queue ─▶ Matter thread: matter_node_receive
 *   one system-layer timer ─▶ matter_node_poll / interaction poll (re-armed at the earliest)
 *   commissioning window opened / closed ─▶ PASE accepted with the provider's verifier / not
 *   PASE or CASE established ─▶ kSecureSessionEstablished (kPASE / kCASE)
 *   DnssdServer::StartServer ─▶ the advertiser ─▶ mDNS records on every interface
 *
 * Everything but the datagram hand-over runs on the Matter thread with the stack lock held. A
 * datagram that finds the event queue full is dropped with a log line (the peer's reliable
 * messaging sends it again); nothing is kept for it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/server/Server.h"

/* What the server starts and stops (ServerInitParams::protocolStack). */
const chip::ServerProtocolStack* matter_stack_protocol(void);

/* Starts the stack for the server's ports; CHIP_ERROR_INCORRECT_STATE when it runs already,
 * CHIP_ERROR_NO_MEMORY when lwIP refuses a port. Matter thread, stack lock held. */
CHIP_ERROR matter_stack_start(const chip::ServerInitParams& params);
/* Stops it; nothing when it does not run. Matter thread, stack lock held. */
void matter_stack_stop(void);
bool matter_stack_running(void);

/* Counters for diagnostics and tests. */
typedef struct {
    uint32_t datagrams_received; /* handed to the node */
    uint32_t datagrams_dropped;  /* the event queue was full */
    uint32_t pase_established;
    uint32_t case_established;
    uint32_t announcements; /* mDNS announcements sent */
} MatterStackCounters;
MatterStackCounters matter_stack_counters(void);
