/* Matter sessions of one node: the unsecured sessions that session establishment runs on,
 * and the secure unicast sessions (PASE, CASE) with their keys and message counters.
 *
 * Receiving: matter_sessions_open decodes a datagram's message header, finds its session,
 * checks and removes the encryption (AES-128-CCM, the header as associated data) and runs the
 * counter window: a forged, damaged or unknown datagram is dropped with a status, never a crash.
 * Sending: matter_sessions_seal puts a message header with the session's next counter before
 * the plain message and encrypts it.
 *
 * Keys are secrets: never logged, wiped when a session ends. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_crypto.h"
#include "matter_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_SECURE_SESSION_MAX 8
#define MATTER_UNSECURED_SESSION_MAX 4

/* Where a peer is: its IPv6 address and UDP port. */
typedef struct {
    uint8_t addr[16];
    uint16_t port;
    uint8_t netif; /* interface index, for link-local addresses */
} MatterPeerAddress;

/* A session: 0 is none; otherwise an index the table gives out. */
typedef uint16_t MatterSessionHandle;
#define MATTER_SESSION_NONE 0

typedef enum {
    MatterSessionStatusOk = 0,
    MatterSessionStatusErrorMalformed,     /* not a message header */
    MatterSessionStatusErrorUnknownSession,/* no session has that id */
    MatterSessionStatusErrorAuthentication,/* the integrity check failed */
    MatterSessionStatusErrorUnsupported,   /* group messages, privacy */
    MatterSessionStatusErrorFull,          /* no free session */
    MatterSessionStatusErrorBufferTooSmall,
} MatterSessionStatus;

typedef struct {
    MatterSessionHandle session;
    uint32_t counter;
    bool duplicate;      /* the counter window had seen it: acknowledge, do not act */
    const uint8_t* plain; /* protocol header and payload, in the caller's buffer */
    size_t plain_len;
} MatterReceived;

/* What a secure session is made of, when PASE or CASE established it. */
typedef struct {
    uint16_t local_session_id;
    uint16_t peer_session_id;
    MatterSessionKeys keys;
    bool initiator;            /* this side began the establishment (the device: false) */
    uint64_t local_node_id;    /* 0 for PASE */
    uint64_t peer_node_id;     /* 0 for PASE */
    uint8_t fabric_index;      /* 0 for PASE */
    bool is_pase;
    uint64_t peer_cats[3];     /* CASE authenticated tags of the peer's certificate; 0 = none */
} MatterSecureSessionParams;

/* What the layers above need to know of a secure session (the subject of a request). */
typedef struct {
    bool is_pase;
    uint8_t fabric_index;      /* 0 for PASE */
    uint64_t peer_node_id;     /* 0 for PASE */
    uint64_t local_node_id;    /* 0 for PASE */
    uint64_t peer_cats[3];     /* 0 = none */
} MatterSessionInfo;

typedef struct MatterSessions MatterSessions;

/* `random` gives the unsecured counter its random start and new session ids. */
MatterSessions* matter_sessions_alloc(MatterRandomFn random, void* random_context);
void matter_sessions_free(MatterSessions* s);

/* Opens a received datagram into `buf` (at least `len` bytes). */
MatterSessionStatus matter_sessions_open(MatterSessions* s, const MatterPeerAddress* from,
                                         const uint8_t* datagram, size_t len, uint8_t* buf,
                                         size_t buf_size, MatterReceived* out);
/* Seals `plain` for the session into `out`; the counter used goes to `counter`.
 * MatterSessionStatusErrorUnknownSession when the session has ended meanwhile. */
MatterSessionStatus matter_sessions_seal(MatterSessions* s, MatterSessionHandle session,
                                         const uint8_t* plain, size_t plain_len, uint8_t* out,
                                         size_t out_size, size_t* out_len, uint32_t* counter);

/* A local session id that no session uses (never 0). */
uint16_t matter_sessions_new_id(MatterSessions* s);
/* Adds a secure session; its peer address is that of `via`, the unsecured session it was
 * established on. MATTER_SESSION_NONE when the table is full. */
MatterSessionHandle matter_sessions_add_secure(MatterSessions* s, const MatterSecureSessionParams* params,
                                               MatterSessionHandle via);
void matter_sessions_remove(MatterSessions* s, MatterSessionHandle session);
bool matter_sessions_is_secure(const MatterSessions* s, MatterSessionHandle session);
bool matter_sessions_is_pase(const MatterSessions* s, MatterSessionHandle session);
bool matter_sessions_peer(const MatterSessions* s, MatterSessionHandle session, MatterPeerAddress* peer);
size_t matter_sessions_secure_count(const MatterSessions* s);
/* The secure session's kind, fabric and peer; false for an unsecured or ended session. */
bool matter_sessions_info(const MatterSessions* s, MatterSessionHandle session, MatterSessionInfo* out);
/* The attestation challenge of a secure session's keys (a secret: not to be logged); false
 * for an unsecured or ended session. */
bool matter_sessions_attestation_challenge(const MatterSessions* s, MatterSessionHandle session, uint8_t out[16]);
/* Ends every CASE session of the fabric (it was removed); returns how many. Their exchanges
 * go with them when the node's matter_node_remove_fabric does this. */
size_t matter_sessions_remove_fabric(MatterSessions* s, uint8_t fabric_index);
/* The secure session whose peer has been silent longest (MATTER_SESSION_NONE when there is none):
 * the one to give up when the table is full. */
MatterSessionHandle matter_sessions_least_recent(const MatterSessions* s);
/* A PASE session (MATTER_SESSION_NONE when there is none). */
MatterSessionHandle matter_sessions_first_pase(const MatterSessions* s);
/* The CASE sessions of a fabric, at most `max` of them into `out`; returns how many there are. */
size_t matter_sessions_of_fabric(const MatterSessions* s, uint8_t fabric_index, MatterSessionHandle* out, size_t max);

#ifdef __cplusplus
}
#endif
