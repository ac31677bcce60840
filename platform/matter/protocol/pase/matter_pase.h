/* PASE, the device's side: a commissioner that knows the passcode establishes a secure session
 * with it by SPAKE2+ against the stored verifier.
 *
 *   commissioner                        device (this module)
 *   PBKDFParamRequest  ───────────────▶ PBKDFParamResponse (salt, iterations, session id)
 *   Pake1 (X)          ───────────────▶ Pake2 (Y, cB)
 *   Pake3 (cA)         ───────────────▶ StatusReport: success → session keys
 *
 * The responder turns each received message (opcode and TLV payload of the secure channel
 * protocol) into the reply to send. Everything received is outside input: a malformed or
 * unexpected message, or a wrong confirmation (a wrong passcode), ends the attempt with a
 * failure status report, never a crash. The verifier, the keys and the transcript are secrets:
 * never logged, wiped when freed. Transport, exchanges and retransmission are the caller's. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_PASE_RANDOM_SIZE 32
/* Large enough for any reply of the responder. */
#define MATTER_PASE_REPLY_MAX 160

typedef struct {
    const uint8_t* verifier;        /* MATTER_SPAKE2P_VERIFIER_SIZE bytes (copied) */
    const uint8_t* salt;            /* 16..32 bytes (copied) */
    size_t salt_len;
    uint32_t iterations;
    uint16_t local_session_id;      /* the session id the commissioner is to address */
    MatterRandomFn random;          /* random bytes for the responder random and y */
    void* random_context;
    uint32_t idle_interval_ms;      /* session parameters to announce; 0 leaves them out */
    uint32_t active_interval_ms;
} MatterPaseConfig;

typedef enum {
    MatterPaseActionNone = 0,    /* nothing to send (a status report from the peer ended it) */
    MatterPaseActionReply,       /* send the reply, wait for the next message */
    MatterPaseActionEstablished, /* send the reply (success); the session is ready */
    MatterPaseActionFailed,      /* send the reply (failure); the attempt is over */
} MatterPaseAction;

typedef struct {
    uint16_t local_session_id;
    uint16_t peer_session_id;
    MatterSessionKeys keys;       /* i2r: commissioner to device, r2i: device to commissioner */
    uint32_t peer_idle_interval_ms;   /* 0 when the peer did not say */
    uint32_t peer_active_interval_ms;
} MatterPaseSession;

typedef struct MatterPaseResponder MatterPaseResponder;

MatterPaseResponder* matter_pase_responder_alloc(const MatterPaseConfig* config);
void matter_pase_responder_free(MatterPaseResponder* r);

/* Handles one secure channel message. The reply's opcode goes to `reply_opcode` and its
 * payload to `reply` (at least MATTER_PASE_REPLY_MAX bytes) when the action has one. */
MatterPaseAction matter_pase_responder_handle(MatterPaseResponder* r, uint8_t opcode,
                                              const uint8_t* payload, size_t len,
                                              uint8_t* reply_opcode, uint8_t* reply,
                                              size_t reply_size, size_t* reply_len);
/* The established session (after MatterPaseActionEstablished); false before. */
bool matter_pase_responder_session(const MatterPaseResponder* r, MatterPaseSession* session);

#ifdef __cplusplus
}
#endif
