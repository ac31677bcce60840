/* DNS-SD over multicast DNS for a Matter device: the commissionable service `_matterc._udp`
 * (with the subtypes commissioners look for: `_L<long discriminator>`, `_S<short
 * discriminator>`, `_CM`) and one operational service `_matter._tcp` per fabric (subtype
 * `_I<compressed fabric id>`), on the device's host name and IPv6 addresses.
 *
 * Subtypes are what Matter commissioners query, and lwIP 2.1's mDNS responder cannot announce
 * them, so the responder is this module's: matter_dnssd_respond answers one received query
 * packet from the current configuration; matter_dnssd_announce makes the unsolicited
 * announcement. Queries are outside input: a malformed packet gets no answer, never a crash.
 * The lwIP side (port 5353, the group ff02::fb) is matter_mdns.h. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_DNSSD_MAX_FABRICS 5
#define MATTER_DNSSD_MAX_ADDRESSES 4
#define MATTER_MDNS_PORT 5353

typedef struct {
    uint64_t compressed_fabric_id;
    uint64_t node_id;
} MatterDnssdOperational;

typedef struct {
    char host[17];               /* host name label (e.g. 16 hexadecimal digits) */
    uint16_t port;               /* the Matter UDP port, 5540 */
    size_t address_count;
    uint8_t addresses[MATTER_DNSSD_MAX_ADDRESSES][16];
    uint32_t idle_interval_ms;   /* SII in the TXT records; 0 leaves it out */
    uint32_t active_interval_ms; /* SAI */
    /* Commissionable service, while the commissioning window is open. */
    bool commissionable;
    char instance[17];           /* random 64-bit instance name in hexadecimal */
    uint16_t discriminator;      /* 12 bits */
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t commissioning_mode;  /* 1: basic window */
    uint16_t pairing_hint;
    /* Operational services. */
    size_t operational_count;
    MatterDnssdOperational operational[MATTER_DNSSD_MAX_FABRICS];
} MatterDnssdConfig;

/* The answer to a query packet, or 0 (nothing of ours asked for, or a malformed packet).
 * `unicast` says whether the querier asked for a unicast reply. */
size_t matter_dnssd_respond(const MatterDnssdConfig* config, const uint8_t* query, size_t len, uint8_t* out,
                            size_t size, bool* unicast);
/* Every record, as an unsolicited announcement; 0 when `out` is too small. */
size_t matter_dnssd_announce(const MatterDnssdConfig* config, uint8_t* out, size_t size);

#ifdef __cplusplus
}
#endif
