/* The CASE responder: Sigma1 -> Sigma2, Sigma3 -> StatusReport and the session keys. */
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "matter_case.h"
#include "matter_cert.h"
#include "matter_message.h"
#include "matter_tlv.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/sha256.h"

// Runs the device's half of one session establishment as a small state machine kept in a heap
// object. matter_case_responder_handle picks a handler by opcode and state: Sigma1 leads to
// Sigma2_Resume when a known record and its MIC agree, otherwise to a full Sigma2, and a success
// report or Sigma3 then completes the session. The full path keeps a running SHA-256 of the
// messages, fed in wire order because the keys depend on it. A failure that needs an answer goes
// through fail(), which wipes the shared secret and closes the attempt; a finished session is read
// with matter_case_responder_session.
#define TAG "MatterCase"

namespace {

constexpr size_t kRandomSize = 32;
constexpr size_t kResumptionIdSize = 16;
constexpr size_t kSignatureSize = 64;
// Exactly 13 characters, so the arrays carry no terminating zero. A fixed nonce is acceptable for
// S2K and S3K because those keys come from a fresh ephemeral secret and encrypt a single message.
const uint8_t kSigma2Nonce[MATTER_CCM_NONCE_SIZE] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '2', 'N'};
const uint8_t kSigma3Nonce[MATTER_CCM_NONCE_SIZE] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '3', 'N'};
const uint8_t kResume1Nonce[MATTER_CCM_NONCE_SIZE] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', 'S', '1'};
const uint8_t kResume2Nonce[MATTER_CCM_NONCE_SIZE] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', 'S', '2'};

// WaitSigma1 goes to WaitSigma3 (full) or WaitResumeStatus (resumption), and from there to
// Established. Over is reached from any state by a failure or by the peer's status report, and no
// transition leads back to WaitSigma1, so a new attempt needs a new responder.
enum class State { WaitSigma1, WaitSigma3, WaitResumeStatus, Established, Over };

/* Why an attempt failed: what the status report says. */
enum class Failure { InvalidParameter, NoSharedTrustRoots };

}  // namespace

// The state of one attempt. What a later message needs is copied in here, because the pointers of
// a decoded Sigma1 go into a payload that belongs to the caller.
struct MatterCaseResponder {
    // Copied at allocation, but the contexts in it are borrowed pointers: they have to outlive the
    // responder.
    MatterCaseConfig config;
    State state;
    /* Of the fabric Sigma1 named (copied: the owner's certificates are not kept). */
    uint8_t fabric_index;
    // Compared with the fabric id in the initiator's certificate when Sigma3 arrives.
    uint64_t fabric_id;
    uint64_t node_id;
    // First 16 bytes of the salts of S2K, S3K and the session keys. Resumption does not use it, so
    // it stays zero on that path.
    uint8_t ipk[16];
    uint8_t root_public_key[MATTER_P256_POINT_SIZE];
    /* The exchange so far. */
    uint16_t peer_session_id;
    uint32_t peer_idle_interval_ms;
    uint32_t peer_active_interval_ms;
    // Kept from Sigma1 to Sigma3, whose signature covers both ephemeral keys.
    uint8_t initiator_key[MATTER_P256_POINT_SIZE];
    uint8_t responder_key[MATTER_P256_POINT_SIZE];
    // The ECDH result, or the record's secret when resuming. Wiped once the session keys exist or
    // the attempt ends.
    uint8_t shared_secret[32]; /* secret */
    // Needed again after Sigma1 as the salt of the resumed session's keys.
    uint8_t initiator_random[kRandomSize];
    uint8_t resumption_id[kResumptionIdSize]; /* sent in TBEData2 or Sigma2_Resume */
    MatterCaseResumption resuming;             /* the record a resumption uses (secret) */
    // Covers Sigma1, then Sigma2, then Sigma3, as the raw payload bytes. Resumption feeds nothing
    // into it.
    mbedtls_sha256_context transcript;
    MatterCaseSession session; /* secret keys, once established */
};

namespace {

/* ---- small helpers ---- */

/* The transcript's hash so far (the running hash goes on). */
void transcript_hash(const MatterCaseResponder* r, uint8_t out[MATTER_SHA256_SIZE]) {
    // Finishing a SHA-256 context ends it, so the digest is taken from a clone and the running one
    // can still absorb the next message.
    mbedtls_sha256_context copy;
    mbedtls_sha256_init(&copy);
    mbedtls_sha256_clone(&copy, &r->transcript);
    mbedtls_sha256_finish_ret(&copy, out);
    mbedtls_sha256_free(&copy);
}

void transcript_add(MatterCaseResponder* r, const uint8_t* p, size_t len) {
    mbedtls_sha256_update_ret(&r->transcript, p, len);
}

// Takes no buffer size: matter_case_responder_handle has already required MATTER_CASE_REPLY_MAX
// bytes of room. Returns the length for the caller to store in reply_len.
size_t status_report(uint16_t general, uint16_t code, uint8_t* reply_opcode, uint8_t* reply) {
    const MatterStatusReport rep = {general, MATTER_PROTOCOL_SECURE_CHANNEL, code};
    matter_status_report_encode(&rep, reply);
    *reply_opcode = MATTER_SC_STATUS_REPORT;
    return MATTER_STATUS_REPORT_SIZE;
}

// Ends the attempt with a failure report, which overwrites whatever a handler had begun to write
// in `reply`. With the state at Over, a later Sigma1 or Sigma3 is answered as an unexpected
// message.
MatterCaseAction fail(MatterCaseResponder* r, Failure why, uint8_t* reply_opcode, uint8_t* reply, size_t* reply_len) {
    r->state = State::Over;
    matter_secure_zero(r->shared_secret, sizeof r->shared_secret);
    matter_secure_zero(&r->resuming, sizeof r->resuming);
    *reply_len = status_report(MATTER_GENERAL_FAILURE,
                               why == Failure::NoSharedTrustRoots ? MATTER_SC_CODE_NO_SHARED_TRUST_ROOTS
                                                                  : MATTER_SC_CODE_INVALID_PARAMETER,
                               reply_opcode, reply);
    return MatterCaseActionFailed;
}

/* A fresh ephemeral key pair; the shared secret with the initiator's key. The private key
 * lives only in this call. */
bool ecdh(MatterCaseResponder* r) {
    // All five objects are initialised before the first call that can fail, so the frees at the
    // end are valid whichever step stopped the chain of `ret == 0` tests.
    mbedtls_ecp_group grp;
    mbedtls_mpi d, z;
    mbedtls_ecp_point q, peer;
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&peer);
    size_t olen = 0;
    int ret = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret == 0) ret = mbedtls_ecp_point_read_binary(&grp, &peer, r->initiator_key, sizeof r->initiator_key);
    // The initiator's point is checked to be on the curve before the new private key is multiplied
    // with it; a point off the curve would give a result outside the P-256 group.
    if(ret == 0) ret = mbedtls_ecp_check_pubkey(&grp, &peer);
    // Separates a key that could not be used from a fault in the later steps: the error line below
    // is for the latter, and on_sigma1 logs its own line for a failed call.
    const bool peer_ok = ret == 0;
    if(ret == 0) ret = mbedtls_ecp_gen_keypair(&grp, &d, &q, r->config.random, r->config.random_context);
    if(ret == 0) {
        // Uncompressed form, 0x04 ‖ x ‖ y: 1 + 32 + 32 = 65 bytes, the same bytes that go into
        // Sigma2, the S2K salt and the signed data.
        ret = mbedtls_ecp_point_write_binary(&grp, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, r->responder_key,
                                             sizeof r->responder_key);
    }
    // The random function is passed again because mbedtls uses it to blind the multiplication.
    if(ret == 0) ret = mbedtls_ecdh_compute_shared(&grp, &z, &peer, &d, r->config.random, r->config.random_context);
    // Writes a fixed 32 bytes, big-endian with leading zeros. A shared x that fits in 31 bytes
    // still yields 0x00 followed by those 31, as both sides must feed HKDF the same length.
    if(ret == 0) ret = mbedtls_mpi_write_binary(&z, r->shared_secret, sizeof r->shared_secret);
    if(ret != 0 && peer_ok) KELO_LOG_E(TAG, "ECDH failed: -0x%04x", (unsigned)-ret);
    mbedtls_ecp_group_free(&grp);
    mbedtls_mpi_free(&d); /* wipes */
    mbedtls_mpi_free(&z);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_point_free(&peer);
    return ret == 0;
}

/* TBSData: { 1 NOC, 2 ICAC (if any), 3 the signer's ephemeral key, 4 the other's }. */
uint8_t* signed_data(const uint8_t* noc, size_t noc_len, const uint8_t* icac, size_t icac_len,
                     const uint8_t signer_key[MATTER_P256_POINT_SIZE], const uint8_t other_key[MATTER_P256_POINT_SIZE],
                     size_t* len) {
    // The extra 32 bytes hold the TLV framing. Opening and closing the structure take 2 bytes, and
    // a field takes a control byte, a tag byte and 1 or 2 length bytes for sizes below 65536: at
    // most 2 + 4 * 4 = 18.
    const size_t size = noc_len + icac_len + 2 * MATTER_P256_POINT_SIZE + 32;
    uint8_t* buf = (uint8_t*)malloc(size);
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf, size);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), noc, noc_len);
    // The field is left out altogether when there is no intermediate. An empty field would change
    // the signed bytes, and the two sides would no longer agree on them.
    if(icac_len) matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), icac, icac_len);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(3), signer_key, MATTER_P256_POINT_SIZE);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), other_key, MATTER_P256_POINT_SIZE);
    matter_tlv_end_container(&w);
    kelo_check(matter_tlv_writer_finish(&w, len) == MatterTlvStatusOk, "CASE: signed data buffer too small");
    // The caller frees the buffer. It holds certificates and public keys, so it needs no wiping.
    return buf;
}

/* HKDF of the shared secret with IPK ‖ `salt_tail` as the salt. */
bool derive_key(const MatterCaseResponder* r, const uint8_t* salt_tail, size_t tail_len, const char* info,
                uint8_t key[MATTER_AES_KEY_SIZE]) {
    // Sized for the longest salt, that of S2K: 16 + 32 + 65 + 32 = 145 bytes. S3K uses 16 + 32 =
    // 48 of them.
    uint8_t salt[16 + kRandomSize + MATTER_P256_POINT_SIZE + MATTER_SHA256_SIZE];
    kelo_check(tail_len <= sizeof salt - 16);
    memcpy(salt, r->ipk, 16);
    memcpy(salt + 16, salt_tail, tail_len);
    // The terminating zero of `info` is not part of the HKDF input, hence strlen.
    const MatterCryptoStatus st = matter_hkdf_sha256(salt, 16 + tail_len, r->shared_secret, sizeof r->shared_secret,
                                                     (const uint8_t*)info, strlen(info), key, MATTER_AES_KEY_SIZE);
    return st == MatterCryptoStatusOk;
}

/* A resumption MIC: the AES-CCM tag of nothing under HKDF(secret, random ‖ id, info). */
bool resume_mic(const uint8_t secret[32], const uint8_t random[kRandomSize], const uint8_t id[kResumptionIdSize],
                const char* info, const uint8_t nonce[MATTER_CCM_NONCE_SIZE], uint8_t mic[MATTER_CCM_TAG_SIZE]) {
    // Which id goes in depends on the direction: the one Sigma1 named for the initiator's MIC, the
    // newly drawn one for the MIC in Sigma2_Resume.
    uint8_t salt[kRandomSize + kResumptionIdSize];
    memcpy(salt, random, kRandomSize);
    memcpy(salt + kRandomSize, id, kResumptionIdSize);
    uint8_t key[MATTER_AES_KEY_SIZE];
    // Gives the cipher a real pointer for a message of length 0; its content is not used. The tag
    // alone then proves knowledge of the key.
    uint8_t nothing[1] = {0};
    bool ok = matter_hkdf_sha256(salt, sizeof salt, secret, 32, (const uint8_t*)info, strlen(info), key, sizeof key) ==
              MatterCryptoStatusOk;
    ok = ok && matter_aes_ccm_encrypt(key, nonce, nullptr, 0, nothing, 0, nothing, mic) == MatterCryptoStatusOk;
    matter_secure_zero(key, sizeof key);
    return ok;
}

/* Sigma1 asks to resume a session this side knows and proves it knows its secret: Sigma2_Resume. */
bool try_resume(MatterCaseResponder* r, const MatterCaseSigma1& s1, uint8_t* reply_opcode, uint8_t* reply,
                size_t reply_size, size_t* reply_len) {
    // Returning false from here on means "go on with a full handshake", not an error: on_sigma1
    // then looks up the fabric by the destination id of the same Sigma1.
    if(!s1.resumption || !r->config.resumption) return false;
    // A reference into the responder, so a record that is accepted stays there until the
    // initiator's status report.
    MatterCaseResumption& rec = r->resuming;
    if(!r->config.resumption(r->config.resumption_context, s1.resumption_id, &rec)) {
        KELO_LOG_I(TAG, "Sigma1 resumes a session this node does not know: full CASE");
        return false;
    }
    uint8_t mic[MATTER_CCM_TAG_SIZE];
    // The proof comes before any reply or change to the session's identity. The comparison takes
    // constant time, so its duration does not tell how many bytes of the MIC were right.
    if(!resume_mic(rec.shared_secret, s1.initiator_random, s1.resumption_id, "Sigma1_Resume", kResume1Nonce, mic) ||
       !matter_equal_ct(mic, s1.initiator_resume_mic, sizeof mic)) {
        KELO_LOG_W(TAG, "Sigma1 resumption MIC does not match: full CASE");
        // The record's secret has no use in the full handshake that follows.
        matter_secure_zero(&rec, sizeof rec);
        return false;
    }
    // Draws the new id that replaces the one in Sigma1 and proves this side's knowledge of the
    // secret over it. `mic` is reused: from here it holds the responder's value.
    if(r->config.random(r->config.random_context, r->resumption_id, sizeof r->resumption_id) != 0 ||
       !resume_mic(rec.shared_secret, s1.initiator_random, r->resumption_id, "Sigma2_Resume", kResume2Nonce, mic)) {
        matter_secure_zero(&rec, sizeof rec);
        return false;
    }
    // From here the resumption is accepted. The fabric comes from the record, not from the
    // destination id, which is not looked at on this path.
    memcpy(r->shared_secret, rec.shared_secret, sizeof r->shared_secret);
    r->fabric_index = rec.fabric_index;
    r->fabric_id = rec.fabric_id;
    r->node_id = rec.local_node_id;
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, reply, reply_size);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), r->resumption_id, sizeof r->resumption_id);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), mic, sizeof mic);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(3), r->config.local_session_id);
    matter_session_params_put(&w, 4, r->config.idle_interval_ms, r->config.active_interval_ms);
    matter_tlv_end_container(&w);
    // The fields are of fixed, small size, so a failure here cannot come from what the peer sent.
    kelo_check(matter_tlv_writer_finish(&w, reply_len) == MatterTlvStatusOk, "CASE: Sigma2_Resume buffer too small");
    *reply_opcode = MATTER_SC_CASE_SIGMA2_RESUME;
    // No session keys yet: they are derived when the initiator confirms that it accepted
    // Sigma2_Resume.
    r->state = State::WaitResumeStatus;
    return true;
}

/* The initiator's success report on Sigma2_Resume: the resumed session's keys. */
MatterCaseAction on_resume_status(MatterCaseResponder* r, const MatterStatusReport& rep) {
    // Refers to r->resuming, so that may be wiped only after the last copy out of `rec` below.
    const MatterCaseResumption& rec = r->resuming;
    // The report has to match in all three codes. Returning None leaves the cleanup to
    // matter_case_responder_handle, which wipes the secrets and sets Over as it does for other
    // reports.
    if(rep.general_code != MATTER_GENERAL_SUCCESS || rep.protocol_id != MATTER_PROTOCOL_SECURE_CHANNEL ||
       rep.protocol_code != MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS) {
        return MatterCaseActionNone;
    }
    MatterCaseSession& s = r->session;
    memset(&s, 0, sizeof s);
    uint8_t salt[kRandomSize + kResumptionIdSize];
    memcpy(salt, r->initiator_random, kRandomSize);
    // The old id, from the record, and not the new one in r->resumption_id: salt = 32 random bytes
    // ‖ 16 id bytes = 48. Mixing up the two ids would give keys the initiator does not have.
    memcpy(salt + kRandomSize, rec.resumption_id, kResumptionIdSize);
    if(matter_session_keys_derive(r->shared_secret, sizeof r->shared_secret, salt, sizeof salt, "SessionResumptionKeys",
                                  &s.keys) != MatterCryptoStatusOk) {
        matter_secure_zero(&s, sizeof s);
        return MatterCaseActionNone;
    }
    s.local_session_id = r->config.local_session_id;
    s.peer_session_id = r->peer_session_id;
    s.fabric_index = rec.fabric_index;
    s.fabric_id = rec.fabric_id;
    s.local_node_id = rec.local_node_id;
    s.peer_node_id = rec.peer_node_id;
    memcpy(s.peer_cats, rec.peer_cats, sizeof s.peer_cats);
    s.peer_idle_interval_ms = r->peer_idle_interval_ms;
    s.peer_active_interval_ms = r->peer_active_interval_ms;
    s.resumed = true;
    // Old and new id both leave in the session, so the owner can find the record that was used and
    // put the new one in its place.
    memcpy(s.resumed_id, rec.resumption_id, sizeof s.resumed_id);
    s.resumption = rec;
    // The next record is the old one with the same secret and peer, under the id sent in
    // Sigma2_Resume.
    memcpy(s.resumption.resumption_id, r->resumption_id, sizeof r->resumption_id);
    matter_secure_zero(r->shared_secret, sizeof r->shared_secret);
    matter_secure_zero(&r->resuming, sizeof r->resuming);
    r->state = State::Established;
    return MatterCaseActionResumed;
}

/* ---- Sigma1 -> Sigma2 ---- */

MatterCaseAction on_sigma1(MatterCaseResponder* r, const uint8_t* payload, size_t len, uint8_t* reply_opcode,
                           uint8_t* reply, size_t reply_size, size_t* reply_len) {
    // Holds pointers into `payload`, so it is usable during this call only.
    MatterCaseSigma1 s1;
    if(matter_case_sigma1_decode(payload, len, &s1) != MatterCaseStatusOk) {
        KELO_LOG_W(TAG, "Malformed Sigma1");
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }
    // Stored before the resumption attempt because both paths need the peer's session id,
    // intervals and random.
    r->peer_session_id = s1.initiator_session_id;
    r->peer_idle_interval_ms = s1.idle_interval_ms;
    r->peer_active_interval_ms = s1.active_interval_ms;
    memcpy(r->initiator_random, s1.initiator_random, sizeof r->initiator_random);
    // Tried before the fabric lookup. When it returns false it has written nothing to the reply,
    // and the full handshake starts clean.
    if(try_resume(r, s1, reply_opcode, reply, reply_size, reply_len)) return MatterCaseActionReply;
    MatterCaseFabric fabric = {};
    // The destination id is a keyed hash, so the fabric cannot be read from it; the callback has
    // to test the known fabrics. No match is the one case reported as "no shared trust roots".
    if(!r->config.fabric || !r->config.fabric(r->config.context, s1.destination_id, s1.initiator_random, &fabric)) {
        KELO_LOG_W(TAG, "Sigma1 for no fabric of this node");
        return fail(r, Failure::NoSharedTrustRoots, reply_opcode, reply, reply_len);
    }
    // A requirement on the owner's callback, not on the peer: a certificate is mandatory, and an
    // intermediate needs a pointer if it has a length.
    kelo_check(fabric.noc != nullptr && fabric.noc_len > 0 && (fabric.icac != nullptr || fabric.icac_len == 0),
               "CASE: fabric without its operational certificate");
    r->fabric_index = fabric.fabric_index;
    r->fabric_id = fabric.fabric_id;
    r->node_id = fabric.node_id;
    // Has to be in place before derive_key, which puts it at the front of the salt.
    memcpy(r->ipk, fabric.ipk, sizeof r->ipk);
    memcpy(r->root_public_key, fabric.root_public_key, sizeof r->root_public_key);
    memcpy(r->initiator_key, s1.initiator_eph_key, sizeof r->initiator_key);
    if(!ecdh(r)) {
        KELO_LOG_W(TAG, "Sigma1 with an ephemeral key off the curve");
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }
    // Hashes the payload as received, including fields the decoder skips, because the initiator
    // hashes the bytes it sent. It has to come before transcript_hash below, which expects the
    // hash of Sigma1.
    transcript_add(r, payload, len);

    uint8_t random[kRandomSize];
    uint8_t* resumption_id = r->resumption_id;
    if(r->config.random(r->config.random_context, random, sizeof random) != 0 ||
       r->config.random(r->config.random_context, resumption_id, kResumptionIdSize) != 0) {
        KELO_LOG_E(TAG, "No random bytes for Sigma2");
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }

    /* S2K from the responder random, the responder key and the hash of Sigma1. */
    uint8_t tail[kRandomSize + MATTER_P256_POINT_SIZE + MATTER_SHA256_SIZE];
    memcpy(tail, random, kRandomSize);
    memcpy(tail + kRandomSize, r->responder_key, MATTER_P256_POINT_SIZE);
    // Lands at offset 32 + 65 = 97 of the 129-byte tail.
    transcript_hash(r, tail + kRandomSize + MATTER_P256_POINT_SIZE);
    uint8_t s2k[MATTER_AES_KEY_SIZE];
    // A failure is not acted on at once; it is folded into signed_ok below, so that one exit wipes
    // the key.
    const bool derived = derive_key(r, tail, sizeof tail, "Sigma2", s2k);

    size_t tbs_len = 0;
    // The device signs here, so its own ephemeral key comes first and the initiator's second.
    // on_sigma3 passes them the other way round.
    uint8_t* tbs = signed_data(fabric.noc, fabric.noc_len, fabric.icac, fabric.icac_len, r->responder_key,
                               r->initiator_key, &tbs_len);
    uint8_t signature[kSignatureSize];
    // The callback runs only if the key derivation worked and a signer is configured. The private
    // operational key stays with the owner; this code sees just the signature.
    const bool signed_ok = derived && r->config.sign &&
                           r->config.sign(r->config.context, fabric.fabric_index, tbs, tbs_len, signature);
    free(tbs);
    if(!signed_ok) {
        matter_secure_zero(s2k, sizeof s2k);
        KELO_LOG_E(TAG, "Could not sign Sigma2 for fabric %u", (unsigned)fabric.fabric_index);
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }

    /* TBEData2, encrypted in place with its tag after it. */
    const size_t tbe_size = fabric.noc_len + fabric.icac_len + kSignatureSize + kResumptionIdSize + 32 +
                            MATTER_CCM_TAG_SIZE;
    uint8_t* tbe = (uint8_t*)malloc(tbe_size);
    MatterTlvWriter w;
    // The writer is denied the last 16 bytes so the tag fits. With a NOC and an ICAC of 300 bytes
    // each, the buffer is 300 + 300 + 64 + 16 + 32 + 16 = 728 and the writer gets 712; the
    // structure takes 696, and the tag goes to bytes 696 to 711.
    matter_tlv_writer_init(&w, tbe, tbe_size - MATTER_CCM_TAG_SIZE);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), fabric.noc, fabric.noc_len);
    if(fabric.icac_len) matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), fabric.icac, fabric.icac_len);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(3), signature, sizeof signature);
    // Sent encrypted, so that an observer of this handshake does not learn the id that a later
    // Sigma1 will present.
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), resumption_id, kResumptionIdSize);
    matter_tlv_end_container(&w);
    size_t tbe_len = 0;
    kelo_check(matter_tlv_writer_finish(&w, &tbe_len) == MatterTlvStatusOk, "CASE: TBEData2 buffer too small");
    const MatterCryptoStatus enc =
        matter_aes_ccm_encrypt(s2k, kSigma2Nonce, nullptr, 0, tbe, tbe_len, tbe, tbe + tbe_len);
    matter_secure_zero(s2k, sizeof s2k);

    // `enc` is examined only after the reply is written, so `tbe` has a single place where it is
    // freed. If encryption failed, the half-made Sigma2 is replaced by the failure report.
    matter_tlv_writer_init(&w, reply, reply_size);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), random, sizeof random);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(2), r->config.local_session_id);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(3), r->responder_key, sizeof r->responder_key);
    // Ciphertext and tag go out as one byte string, the tag being its last 16 bytes.
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), tbe, tbe_len + MATTER_CCM_TAG_SIZE);
    matter_session_params_put(&w, 5, r->config.idle_interval_ms, r->config.active_interval_ms);
    matter_tlv_end_container(&w);
    free(tbe);
    size_t n = 0;
    if(enc != MatterCryptoStatusOk || matter_tlv_writer_finish(&w, &n) != MatterTlvStatusOk) {
        /* Certificates of the largest size still fit; this is an owner's fault worth a line. */
        KELO_LOG_E(TAG, "Sigma2 could not be built (%u bytes of certificates)",
                   (unsigned)(fabric.noc_len + fabric.icac_len));
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }
    // Must be exactly the bytes that are sent, and must happen before Sigma3 is handled: S3K is
    // salted with the hash of Sigma1 ‖ Sigma2.
    transcript_add(r, reply, n);
    *reply_opcode = MATTER_SC_CASE_SIGMA2;
    *reply_len = n;
    r->state = State::WaitSigma3;
    return MatterCaseActionReply;
}

/* ---- Sigma3 -> StatusReport ---- */

struct Tbe3 {
    // These pointers go into the decrypted buffer, which has to stay allocated until the chain and
    // the signature have been checked. A null icac means the NOC was issued directly by the root.
    const uint8_t* noc = nullptr;
    size_t noc_len = 0;
    const uint8_t* icac = nullptr;
    size_t icac_len = 0;
    const uint8_t* signature = nullptr;
};

// Finds the encrypted field of Sigma3 without copying it; the result points into the payload.
bool decode_sigma3(const uint8_t* p, size_t len, const uint8_t** encrypted, size_t* encrypted_len) {
    MatterTlvReader rd;
    matter_tlv_reader_init(&rd, p, len);
    if(matter_tlv_next(&rd) != MatterTlvStatusOk || matter_tlv_reader_type(&rd) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(&rd) != MatterTlvStatusOk) {
        return false;
    }
    if(matter_tlv_find(&rd, matter_tlv_tag_context(1)) != MatterTlvStatusOk) return false;
    // Requires at least one byte besides the tag: 16 bytes are refused, 17 leave a plaintext of 1.
    // on_sigma3 relies on this when it subtracts the tag size.
    return matter_tlv_get_bytes(&rd, encrypted, encrypted_len) == MatterTlvStatusOk &&
           *encrypted_len > MATTER_CCM_TAG_SIZE;
}

bool decode_tbe3(const uint8_t* p, size_t len, Tbe3* out) {
    MatterTlvReader rd;
    matter_tlv_reader_init(&rd, p, len);
    if(matter_tlv_next(&rd) != MatterTlvStatusOk || matter_tlv_reader_type(&rd) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(&rd) != MatterTlvStatusOk) {
        return false;
    }
    MatterTlvStatus s;
    // Fields may come in any order, and a repeated one replaces the earlier. The loop also stops
    // on a decoding error, which is why `s` is examined after it.
    while((s = matter_tlv_next(&rd)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(&rd);
        // Fields without a context tag are skipped, as are unknown numbers in the switch, so
        // additions to the structure do not break the handshake.
        if(t.kind != MatterTlvTagKindContext) continue;
        size_t n = 0;
        switch(t.number) {
        case 1:
            if(matter_tlv_get_bytes(&rd, &out->noc, &out->noc_len) != MatterTlvStatusOk) return false;
            break;
        case 2:
            // An intermediate may be absent but not empty: chain_valid decides by the pointer and
            // signed_data by the length, and this keeps the two in agreement.
            if(matter_tlv_get_bytes(&rd, &out->icac, &out->icac_len) != MatterTlvStatusOk || out->icac_len == 0) {
                return false;
            }
            break;
        case 3:
            if(matter_tlv_get_bytes(&rd, &out->signature, &n) != MatterTlvStatusOk || n != kSignatureSize) return false;
            break;
        default: break;
        }
    }
    // Reaching the end of the structure is required, so a truncated one fails even if the needed
    // fields were already read.
    return s == MatterTlvStatusEnd && out->noc && out->noc_len && out->signature;
}

/* The initiator's chain: NOC (and ICAC) issued under the fabric's root, of the same fabric. */
bool chain_valid(const MatterCaseResponder* r, const Tbe3& tbe, MatterCert* noc) {
    // A CA certificate is refused as the peer's own: otherwise the holder of an intermediate could
    // pass as a node.
    if(matter_cert_decode(tbe.noc, tbe.noc_len, noc) != MatterCertStatusOk || noc->is_ca) {
        KELO_LOG_W(TAG, "Sigma3: not a node operational certificate");
        return false;
    }
    uint64_t fabric_id = 0, node_id = 0;
    if(!matter_cert_dn_get(&noc->subject, MatterCertDnFabricId, &fabric_id) ||
       !matter_cert_dn_get(&noc->subject, MatterCertDnNodeId, &node_id)) {
        KELO_LOG_W(TAG, "Sigma3: the certificate names no node and fabric");
        return false;
    }
    // Checked apart from the signatures, because one root may issue certificates for several
    // fabrics and a valid chain alone does not tell which.
    if(fabric_id != r->fabric_id) {
        KELO_LOG_W(TAG, "Sigma3: certificate of fabric %08lx%08lx, not of this one", (unsigned long)(fabric_id >> 32),
                   (unsigned long)fabric_id);
        return false;
    }
    // Without an intermediate the root's key is the one that must have signed the NOC.
    const uint8_t* issuer_key = r->root_public_key;
    MatterCert icac;
    if(tbe.icac) {
        uint64_t icac_fabric = 0;
        // The intermediate must be a CA, must verify under the root and, if its subject names a
        // fabric, must name this one. A subject without a fabric id is accepted. Only after that
        // is its key used for the NOC.
        if(matter_cert_decode(tbe.icac, tbe.icac_len, &icac) != MatterCertStatusOk || !icac.is_ca ||
           (matter_cert_dn_get(&icac.subject, MatterCertDnFabricId, &icac_fabric) && icac_fabric != r->fabric_id) ||
           matter_cert_verify(&icac, r->root_public_key) != MatterCertStatusOk) {
            KELO_LOG_W(TAG, "Sigma3: intermediate certificate not issued under this fabric's root");
            return false;
        }
        issuer_key = icac.public_key;
    }
    if(matter_cert_verify(noc, issuer_key) != MatterCertStatusOk) {
        KELO_LOG_W(TAG, "Sigma3: certificate not issued under this fabric's root");
        return false;
    }
    return true;
}

MatterCaseAction on_sigma3(MatterCaseResponder* r, const uint8_t* payload, size_t len, uint8_t* reply_opcode,
                           uint8_t* reply, size_t* reply_len) {
    const uint8_t* encrypted = nullptr;
    size_t encrypted_len = 0;
    if(!decode_sigma3(payload, len, &encrypted, &encrypted_len)) {
        KELO_LOG_W(TAG, "Malformed Sigma3");
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }
    uint8_t hash[MATTER_SHA256_SIZE];
    // Taken before Sigma3 is added, since the initiator had to encrypt Sigma3 under a key that
    // could not depend on it.
    transcript_hash(r, hash); /* Sigma1 ‖ Sigma2 */
    uint8_t s3k[MATTER_AES_KEY_SIZE];
    const bool derived = derive_key(r, hash, sizeof hash, "Sigma3", s3k);
    const size_t plain_len = encrypted_len - MATTER_CCM_TAG_SIZE;
    // Decrypts into a separate buffer because the payload is const. The tag is read from the 16
    // bytes after the ciphertext.
    uint8_t* plain = (uint8_t*)malloc(plain_len);
    const bool opened = derived && matter_aes_ccm_decrypt(s3k, kSigma3Nonce, nullptr, 0, encrypted, plain_len, plain,
                                                          encrypted + plain_len) == MatterCryptoStatusOk;
    matter_secure_zero(s3k, sizeof s3k);
    // `tbe` and `noc` are filled step by step below; `ok` guards their use, so a failed step skips
    // the remaining ones and control still reaches the common cleanup.
    Tbe3 tbe;
    MatterCert noc;
    bool ok = opened;
    if(!opened) KELO_LOG_W(TAG, "Sigma3 does not decrypt");
    if(ok && !decode_tbe3(plain, plain_len, &tbe)) {
        KELO_LOG_W(TAG, "Malformed TBEData3");
        ok = false;
    }
    ok = ok && chain_valid(r, tbe, &noc);
    if(ok) {
        size_t tbs_len = 0;
        // Rebuilds what the initiator signed from the received certificates and this side's copies
        // of both keys. A signature made for another exchange fails, since the ephemeral keys
        // differ.
        uint8_t* tbs = signed_data(tbe.noc, tbe.noc_len, tbe.icac, tbe.icac_len, r->initiator_key, r->responder_key,
                                   &tbs_len);
        // Proves that the peer holds the private key of the NOC; the chain check alone shows just
        // that the certificate is genuine.
        ok = matter_cert_signature_verify(noc.public_key, tbs, tbs_len, tbe.signature) == MatterCertStatusOk;
        free(tbs);
        if(!ok) KELO_LOG_W(TAG, "Sigma3: the signature does not verify");
    }
    if(ok) {
        MatterCaseSession& s = r->session;
        memset(&s, 0, sizeof s);
        // The result needs no test: chain_valid has already found a node id in this subject.
        matter_cert_dn_get(&noc.subject, MatterCertDnNodeId, &s.peer_node_id);
        size_t cats = 0;
        for(size_t i = 0; i < noc.subject.count; i++) {
            // Takes the first three tags in the subject's order and drops further ones. Unused
            // places stay 0 from the memset, so a single tag gives { tag, 0, 0 }.
            if(noc.subject.names[i].tag == MatterCertDnNocCat && cats < MATTER_CASE_MAX_CATS) {
                s.peer_cats[cats++] = noc.subject.names[i].value;
            }
        }
        // Added only after S3K was derived and the message verified; the session keys are salted
        // with the hash of the whole exchange, Sigma3 included.
        transcript_add(r, payload, len);
        uint8_t salt[16 + MATTER_SHA256_SIZE];
        memcpy(salt, r->ipk, 16);
        transcript_hash(r, salt + 16);
        // If this fails the rest of the session is still filled in, but the `!ok` branch below
        // wipes it and the state does not become Established.
        ok = matter_session_keys_derive(r->shared_secret, sizeof r->shared_secret, salt, sizeof salt, "SessionKeys",
                                        &s.keys) == MatterCryptoStatusOk;
        s.local_session_id = r->config.local_session_id;
        s.peer_session_id = r->peer_session_id;
        s.fabric_index = r->fabric_index;
        s.fabric_id = r->fabric_id;
        s.local_node_id = r->node_id;
        s.peer_idle_interval_ms = r->peer_idle_interval_ms;
        s.peer_active_interval_ms = r->peer_active_interval_ms;
        // Saves the shared secret under the id sent in TBEData2. It has to be copied before
        // r->shared_secret is wiped at the end.
        MatterCaseResumption& rec = s.resumption;
        memcpy(rec.resumption_id, r->resumption_id, sizeof rec.resumption_id);
        memcpy(rec.shared_secret, r->shared_secret, sizeof rec.shared_secret);
        rec.fabric_index = s.fabric_index;
        rec.fabric_id = s.fabric_id;
        rec.local_node_id = s.local_node_id;
        rec.peer_node_id = s.peer_node_id;
        memcpy(rec.peer_cats, s.peer_cats, sizeof rec.peer_cats);
    }
    // The plaintext is cleared before it is freed, on success and failure alike. The pointers in
    // `tbe` are dead after this.
    matter_secure_zero(plain, plain_len);
    free(plain);
    if(!ok) {
        matter_secure_zero(&r->session, sizeof r->session);
        return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
    }
    // The secret lives on in the session's resumption record, which remains in the responder until
    // it is freed.
    matter_secure_zero(r->shared_secret, sizeof r->shared_secret);
    r->state = State::Established;
    *reply_len = status_report(MATTER_GENERAL_SUCCESS, MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS, reply_opcode, reply);
    return MatterCaseActionEstablished;
}

}  // namespace

extern "C" {

// The session id must not be 0, which Matter reserves for unsecured messages. calloc leaves the
// fabric index at 0, the value for "no fabric named yet".
MatterCaseResponder* matter_case_responder_alloc(const MatterCaseConfig* config) {
    kelo_check(config != nullptr && config->random != nullptr && config->local_session_id != 0);
    MatterCaseResponder* r = (MatterCaseResponder*)calloc(1, sizeof *r);
    r->config = *config;
    r->state = State::WaitSigma1;
    mbedtls_sha256_init(&r->transcript);
    // The 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_starts_ret(&r->transcript, 0);
    return r;
}

// Accepts null. The hash context is released first, since the wipe overwrites it; the wipe covers
// the whole object, including session keys and both copies of a secret.
void matter_case_responder_free(MatterCaseResponder* r) {
    if(!r) return;
    mbedtls_sha256_free(&r->transcript);
    matter_secure_zero(r, sizeof *r);
    free(r);
}

MatterCaseAction matter_case_responder_handle(MatterCaseResponder* r, uint8_t opcode, const uint8_t* payload,
                                              size_t len, uint8_t* reply_opcode, uint8_t* reply, size_t reply_size,
                                              size_t* reply_len) {
    kelo_check(r != nullptr && reply_opcode != nullptr && reply != nullptr && reply_len != nullptr);
    kelo_check(payload != nullptr || len == 0);
    // Demanded for any message, even one that will get a short answer, so that the status reports
    // can be written without a size check.
    kelo_check(reply_size >= MATTER_CASE_REPLY_MAX, "CASE: reply buffer too small");
    *reply_len = 0;
    // Accepted in any state. Except for the success report on a resumption it ends the attempt,
    // even when it cannot be decoded, and it gets no answer. A report after Established also makes
    // the session unavailable.
    if(opcode == MATTER_SC_STATUS_REPORT) {
        MatterStatusReport rep;
        const bool decoded = matter_status_report_decode(payload, len, &rep) == MatterMsgStatusOk;
        if(decoded && r->state == State::WaitResumeStatus) {
            const MatterCaseAction a = on_resume_status(r, rep);
            // Any other action falls through to the cleanup below, so a failed resumption ends
            // like a refusal by the peer.
            if(a == MatterCaseActionResumed) return a;
        }
        /* The initiator gave up (it found something wrong with Sigma2). */
        if(decoded) {
            KELO_LOG_I(TAG, "Controller ended CASE: status %u, code %u", (unsigned)rep.general_code,
                       (unsigned)rep.protocol_code);
        }
        r->state = State::Over;
        matter_secure_zero(r->shared_secret, sizeof r->shared_secret);
        matter_secure_zero(&r->resuming, sizeof r->resuming);
        return MatterCaseActionNone;
    }
    // Opcode and state must both fit. A second Sigma1 while Sigma3 is awaited matches neither test
    // and ends the attempt with a failure report.
    if(r->state == State::WaitSigma1 && opcode == MATTER_SC_CASE_SIGMA1) {
        return on_sigma1(r, payload, len, reply_opcode, reply, reply_size, reply_len);
    }
    if(r->state == State::WaitSigma3 && opcode == MATTER_SC_CASE_SIGMA3) {
        return on_sigma3(r, payload, len, reply_opcode, reply, reply_len);
    }
    KELO_LOG_W(TAG, "Unexpected CASE message 0x%02x", (unsigned)opcode);
    return fail(r, Failure::InvalidParameter, reply_opcode, reply, reply_len);
}

// The copy includes the session keys and the shared secret of the resumption record, so the caller
// holds secrets from then on. `session` is left untouched when this returns false.
bool matter_case_responder_session(const MatterCaseResponder* r, MatterCaseSession* session) {
    kelo_check(r != nullptr && session != nullptr);
    if(r->state != State::Established) return false;
    *session = r->session;
    return true;
}

// Also set when a record is resumed, and kept after a failure, so it can still be read once the
// attempt is over.
uint8_t matter_case_responder_fabric_index(const MatterCaseResponder* r) {
    kelo_check(r != nullptr);
    return r->fabric_index;
}

}  // extern "C"
