/* A Matter node's message path: datagrams from the UDP ports in, through the session table
 * and the exchanges, to PASE while commissioning is open and to the interaction model on
 * secure sessions; replies back out. This is the device's single entry point for everything
 * that arrives on ports 5540 and 5550.
 *
 *   datagram ─▶ matter_node_receive ─▶ sessions (open, counters) ─▶ exchanges (acks, duplicates)
 *                                        ├─ secure channel, unsecured session: PASE responder
 *                                        │    (while commissioning is open), CASE responder (always)
 *                                        └─ other protocols, secure session: delegate.on_message
 *
 * Everything received is outside input: the worst a datagram can do is be dropped (with a log
 * line where a person would want one) or end a pairing attempt with a status report. Time is
 * the caller's (milliseconds), as in the exchange layer: matter_node_poll runs what is due. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_case.h"
#include "matter_exchange.h"
#include "matter_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MatterNode MatterNode;

typedef enum {
    MatterNodeEventPaseEstablished = 0, /* a commissioner opened a PASE session */
    MatterNodeEventPaseFailed,          /* a pairing attempt failed (wrong passcode, bad message) */
    MatterNodeEventCaseEstablished,     /* a controller of a fabric opened a CASE session
                                           (matter_sessions_info: its node id and fabric) */
    MatterNodeEventCaseFailed,          /* a CASE attempt failed (unknown fabric, bad chain or signature) */
    MatterNodeEventSessionClosed,       /* a secure session ended: its peer closed it, or it was the
                                           least recently used when the table was full; forget the
                                           handle now (a new session may be given it next) */
} MatterNodeEvent;

/* CASE attempts in progress at once; a further one is answered busy. An attempt that waited
 * for its Sigma3 this long gives its place to a new one. */
#define MATTER_NODE_CASE_MAX 2
#define MATTER_NODE_CASE_STALE_MS 30000
/* Sessions a controller may resume (kept in memory, one per controller and fabric; the least
 * recently used one gives way). */
#define MATTER_NODE_RESUMPTION_MAX 4

typedef struct {
    void* context; /* passed to every callback */
    /* Sends a datagram; the bytes are valid only during the call. */
    void (*send_to)(void* context, const MatterPeerAddress* to, const uint8_t* data, size_t len);
    /* Random bytes (mbedTLS f_rng form): counters, session ids, SPAKE2+ scalars. */
    MatterRandomFn random;
    /* A message of another protocol than the secure channel, on a secure session. The header
     * and payload are valid only during the call; answer with matter_exchange_send on the
     * node's exchanges, then matter_exchange_close. May be null (such messages are dropped). */
    void (*on_message)(void* context, MatterNode* node, MatterExchange* ex, const MatterProtocolHeader* header,
                       const uint8_t* payload, size_t len, uint32_t now_ms);
    /* Session events. May be null. For the failures the session is the unsecured one. */
    void (*on_event)(void* context, MatterNodeEvent event, MatterSessionHandle session);
    /* The fabric a Sigma1 names (matter_case.h). Null: every Sigma1 is answered "no shared
     * trust roots". */
    MatterCaseFabricFn case_fabric;
    /* Signs with a fabric's operational key (Sigma2). Null only when case_fabric is. */
    MatterCaseSignFn sign;
} MatterNodeDelegate;

/* The delegate is copied. */
MatterNode* matter_node_alloc(const MatterNodeDelegate* delegate);
void matter_node_free(MatterNode* node);

/* Accepts PASE with these parameters (copied) until closed. */
void matter_node_open_commissioning(MatterNode* node, const uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE],
                                    const uint8_t* salt, size_t salt_len, uint32_t iterations);
void matter_node_close_commissioning(MatterNode* node);
bool matter_node_commissioning_open(const MatterNode* node);

void matter_node_receive(MatterNode* node, const MatterPeerAddress* from, const uint8_t* datagram, size_t len,
                         uint32_t now_ms);
/* Milliseconds until the next deadline, or MATTER_EXCHANGE_NO_DEADLINE. */
uint32_t matter_node_poll(MatterNode* node, uint32_t now_ms);

/* Ends a secure session (its exchanges with it), as when its peer closes it: SessionClosed
 * follows. An unsecured or ended session is left alone. */
void matter_node_close_session(MatterNode* node, MatterSessionHandle session);
/* Ends every PASE session (commissioning completed: they have no further use). */
void matter_node_close_pase_sessions(MatterNode* node);

/* A fabric was removed: its CASE sessions, their exchanges, its CASE attempts and the sessions
 * its controllers could resume end. */
void matter_node_remove_fabric(MatterNode* node, uint8_t fabric_index);

MatterExchangeMgr* matter_node_exchanges(MatterNode* node);
MatterSessions* matter_node_sessions(MatterNode* node);

#ifdef __cplusplus
}
#endif
