/* CASE groundwork, the device's side: what identifies a fabric on the wire and the first
 * message a controller sends.
 *
 *   compressed fabric id  HKDF-SHA-256(root public key without its 0x04, salt = fabric id
 *                         big-endian, "CompressedFabric"), 8 bytes: names the fabric in DNS-SD
 *                         (`_I<id>`, `<id>-<node>._matter._tcp`)
 *   operational IPK       HKDF-SHA-256(epoch key, salt = compressed fabric id, "GroupKey v1.0")
 *   destination id        HMAC-SHA-256(IPK, initiator random ‖ root public key ‖ fabric id ‖
 *                         node id, both little-endian): how Sigma1 names the fabric and node it
 *                         wants without saying them
 *
 * Sigma1 comes from the network: a malformed one is a returned status. Sigma2/Sigma3 and the
 * session keys are not here yet. */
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

#ifdef __cplusplus
}
#endif
