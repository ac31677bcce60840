/* The DNS-SD responder on lwIP: UDP port 5353 and the mDNS group ff02::fb on every interface.
 *
 * Queries are answered in lwIP's thread from the configuration last set (copied under lwIP's
 * core lock, so any thread may set it): by unicast to the querier when it asks for that or
 * queries from another port than 5353, otherwise to the group on the interface the query came
 * in on. */
#pragma once

#include <stdbool.h>

#include "matter_dnssd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MatterMdns MatterMdns;

/* Binds port 5353 and joins the group on every interface there is; null (logged) when lwIP
 * refuses. The IP stack must run. */
MatterMdns* matter_mdns_alloc(void);
void matter_mdns_free(MatterMdns* mdns);
/* Joins the group on interfaces that came up since (call on an interface's address change). */
void matter_mdns_join_interfaces(MatterMdns* mdns);
void matter_mdns_set_config(MatterMdns* mdns, const MatterDnssdConfig* config);
/* Sends the announcement of every record to the group on every interface. */
bool matter_mdns_announce(MatterMdns* mdns);

#ifdef __cplusplus
}
#endif
