/* CASE, the device's side: what identifies a fabric on the wire, the first message a
 * controller sends,
 *
 *   compressed fabric id  HKDF-SHA-256(root public key without its 0x04, salt = fabric id
 *                         big-endian, "CompressedFabric"), 8 bytes: names the fabric in DNS-SD
 *                         (`_I<id>`, `<id>-<node>._matter._tcp`)
 *   operational IPK       HKDF-SHA-256(epoch key, salt = compressed fabric id, "GroupKey v1.0")
 *   destination id        HMAC-SHA-256(IPK, initiator random ‖ root public key ‖ fabric id ‖
 *                         node id, both little-endian): how Sigma1 names the fabric and node it
 *                         wants without saying them
 *
 * and the responder of the session establishment itself (the device's side of Sigma):
 *
 *   controller                                   device (MatterCaseResponder)
 *   Sigma1: random, session id, destination id,  ──▶ fabric found by the destination id;
 *           ephemeral key                             ephemeral key, ECDH, S2K
 *   ◀── Sigma2: random, session id, ephemeral key, TBEData2 = AES-CCM(S2K, "NCASE_Sigma2N",
 *               { NOC, ICAC, signature of TBSData2 by the operational key, resumption id })
 *   Sigma3: TBEData3 = AES-CCM(S3K, "NCASE_Sigma3N",  ──▶ chain checked against the fabric's
 *           { NOC, ICAC, signature of TBSData3 })           root, signature checked, session keys
 *   ◀── StatusReport: success
 *
 *   S2K  HKDF(shared secret, IPK ‖ responder random ‖ responder key ‖ SHA-256(Sigma1), "Sigma2")
 *   S3K  HKDF(shared secret, IPK ‖ SHA-256(Sigma1 ‖ Sigma2), "Sigma3")
 *   keys HKDF(shared secret, IPK ‖ SHA-256(Sigma1 ‖ Sigma2 ‖ Sigma3), "SessionKeys"): I2R, R2I,
 *        attestation challenge
 *
 * Resumption: an established session leaves a record (the resumption id sent in TBEData2, the
 * shared secret, who the peer is). A Sigma1 that names a record by its resumption id and proves
 * it knows the secret (initiator resume MIC: AES-CCM tag of nothing under HKDF(secret, initiator
 * random ‖ resumption id, "Sigma1_Resume"), nonce "NCASE_SigmaS1") gets Sigma2_Resume (a new
 * resumption id, its MIC with "Sigma2_Resume" / "NCASE_SigmaS2"); the session keys are then
 * HKDF(secret, initiator random ‖ the Sigma1's resumption id, "SessionResumptionKeys") once the
 * initiator reports success. An unknown id or a wrong MIC gets a full Sigma2, as the protocol
 * allows.
 *
 * Everything received is outside input: a malformed message, an unknown destination, a chain
 * of another root, a bad signature or a damaged encryption ends the attempt with a failure
 * status report, never a crash. The ephemeral private key, the shared secret and every key
 * derived from it are secrets: never logged, wiped when freed. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

MatterCryptoStatus matter_case_compressed_fabric_id(const uint8_t root_public_key[MATTER_P256_POINT_SIZE],
                                                    uint64_t fabric_id, uint64_t* compressed);
MatterCryptoStatus matter_case_operational_ipk(const uint8_t epoch_key[16], uint64_t compressed_fabric_id,
                                               uint8_t ipk[16]);
void matter_case_destination_id(const uint8_t ipk[16], const uint8_t initiator_random[32],
                                const uint8_t root_public_key[MATTER_P256_POINT_SIZE], uint64_t fabric_id,
                                uint64_t node_id, uint8_t out[MATTER_SHA256_SIZE]);
/* Whether `destination_id` names this node of this fabric (constant-time comparison). */
bool matter_case_destination_matches(const uint8_t destination_id[MATTER_SHA256_SIZE], const uint8_t ipk[16],
                                     const uint8_t initiator_random[32],
                                     const uint8_t root_public_key[MATTER_P256_POINT_SIZE], uint64_t fabric_id,
                                     uint64_t node_id);

typedef struct {
    const uint8_t* initiator_random;     /* 32 bytes */
    uint16_t initiator_session_id;
    const uint8_t* destination_id;       /* 32 bytes */
    const uint8_t* initiator_eph_key;    /* 65 bytes, uncompressed P-256 */
    uint32_t idle_interval_ms;           /* 0 when the initiator did not say */
    uint32_t active_interval_ms;
    bool resumption;                     /* both of the following present */
    const uint8_t* resumption_id;        /* 16 bytes */
    const uint8_t* initiator_resume_mic; /* 16 bytes */
} MatterCaseSigma1;

typedef enum {
    MatterCaseStatusOk = 0,
    MatterCaseStatusErrorMalformed,
} MatterCaseStatus;

/* Decodes Sigma1; the pointers go into `p`. */
MatterCaseStatus matter_case_sigma1_decode(const uint8_t* p, size_t len, MatterCaseSigma1* out);

/* ---- the responder ---- */

/* The fabric a Sigma1 names, as the node's owner knows it. The certificates (Matter TLV) need
 * to stay valid only until the call that asked for them returns. */
typedef struct {
    uint8_t fabric_index;
    uint64_t fabric_id;
    uint64_t node_id;                 /* this device's node id on the fabric */
    uint8_t ipk[16];                  /* the operational identity protection key */
    uint8_t root_public_key[MATTER_P256_POINT_SIZE];
    const uint8_t* noc;
    size_t noc_len;
    const uint8_t* icac;              /* null when the fabric has none */
    size_t icac_len;                  /* 0 if none */
    const uint8_t* rcac;
    size_t rcac_len;
} MatterCaseFabric;

/* Finds the fabric whose (IPK, root public key, fabric id, node id) give `destination_id` for
 * `initiator_random` (matter_case_destination_matches per fabric) and fills `out`. */
typedef bool (*MatterCaseFabricFn)(void* context, const uint8_t destination_id[32], const uint8_t initiator_random[32],
                                   MatterCaseFabric* out);
/* Signs `msg` with the fabric's operational key: ECDSA P-256 over SHA-256, raw r ‖ s. */
typedef bool (*MatterCaseSignFn)(void* context, uint8_t fabric_index, const uint8_t* msg, size_t len,
                                 uint8_t signature[64]);

/* What resuming a session needs: kept by the responder's owner after an establishment. The
 * shared secret is a secret: never logged, wiped when the record goes. */
typedef struct {
    uint8_t resumption_id[16];
    uint8_t shared_secret[32];
    uint8_t fabric_index;
    uint64_t fabric_id;
    uint64_t local_node_id;
    uint64_t peer_node_id;
    uint64_t peer_cats[3];
} MatterCaseResumption;

/* Finds the record of `resumption_id` and copies it to `out`; false when there is none. */
typedef bool (*MatterCaseResumptionFn)(void* context, const uint8_t resumption_id[16], MatterCaseResumption* out);

/* Large enough for any reply of the responder (Sigma2 with two certificates of the largest size). */
#define MATTER_CASE_REPLY_MAX 1200
#define MATTER_CASE_MAX_CATS 3

typedef struct {
    uint16_t local_session_id;      /* the session id the initiator is to address */
    MatterRandomFn random;          /* responder random, ephemeral key, resumption id */
    void* random_context;
    MatterCaseFabricFn fabric;
    MatterCaseSignFn sign;
    void* context;                  /* of `fabric` and `sign` */
    uint32_t idle_interval_ms;      /* session parameters to announce; 0 leaves them out */
    uint32_t active_interval_ms;
    MatterCaseResumptionFn resumption; /* null: no session is resumed */
    void* resumption_context;
} MatterCaseConfig;

typedef enum {
    MatterCaseActionNone = 0,    /* nothing to send (a status report from the peer ended it) */
    MatterCaseActionReply,       /* send the reply, wait for the next message */
    MatterCaseActionEstablished, /* send the reply (success); the session is ready */
    MatterCaseActionFailed,      /* send the reply (failure); the attempt is over */
    MatterCaseActionResumed,     /* nothing to send; the resumed session is ready */
} MatterCaseAction;

typedef struct {
    uint16_t local_session_id;
    uint16_t peer_session_id;
    MatterSessionKeys keys;          /* i2r: controller to device, r2i: device to controller */
    uint8_t fabric_index;
    uint64_t fabric_id;
    uint64_t local_node_id;
    uint64_t peer_node_id;           /* from the initiator's NOC */
    uint64_t peer_cats[MATTER_CASE_MAX_CATS]; /* CASE authenticated tags of the NOC; 0 = none */
    uint32_t peer_idle_interval_ms;  /* 0 when the peer did not say */
    uint32_t peer_active_interval_ms;
    bool resumed;                    /* by Sigma2_Resume */
    MatterCaseResumption resumption; /* the record to keep for the next resumption */
    uint8_t resumed_id[16];          /* when resumed: the id of the record it used (replaced by this one) */
} MatterCaseSession;

typedef struct MatterCaseResponder MatterCaseResponder;

MatterCaseResponder* matter_case_responder_alloc(const MatterCaseConfig* config);
void matter_case_responder_free(MatterCaseResponder* r);

/* Handles one secure channel message. The reply's opcode goes to `reply_opcode` and its
 * payload to `reply` (at least MATTER_CASE_REPLY_MAX bytes) when the action has one. */
MatterCaseAction matter_case_responder_handle(MatterCaseResponder* r, uint8_t opcode, const uint8_t* payload,
                                              size_t len, uint8_t* reply_opcode, uint8_t* reply, size_t reply_size,
                                              size_t* reply_len);
/* The established session (after MatterCaseActionEstablished or MatterCaseActionResumed); false
 * before. */
bool matter_case_responder_session(const MatterCaseResponder* r, MatterCaseSession* session);
/* The fabric of the attempt once Sigma1 named one (0 before). */
uint8_t matter_case_responder_fabric_index(const MatterCaseResponder* r);

#ifdef __cplusplus
}
#endif
