/* PASE responder: PBKDF parameters, SPAKE2+ against the verifier, session keys. */
#include "matter_pase.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "matter_message.h"
#include "matter_tlv.h"
#include "mbedtls/sha256.h"

// Runs the device's half of a passcode pairing as a three-step state machine.
// matter_pase_responder_handle checks each opcode against the state and passes the payload to
// on_request, on_pake1 or on_pake3, which write the reply and advance the state only once they
// have succeeded. The steps share a running hash, which on_request fills and on_pake1 closes, and
// a SPAKE2+ object that lives from on_pake1 to on_pake3. Received errors go through fail, and no
// path leads back to Idle, so a new attempt needs a new responder.
#define TAG "MatterPase"

namespace {

// Hashed ahead of the two messages. The commissioner must start its hash with the same 26
// characters, or the two contexts differ and no confirmation matches.
const char kContextPrefix[] = "CHIP PAKE V1 Commissioning";

// Idle must stay first: the responder comes from calloc and relies on the zero value meaning Idle.
enum class State : uint8_t { Idle, WaitPake1, WaitPake3, Established, Failed };

}  // namespace

struct MatterPaseResponder {
    MatterPaseConfig config; /* verifier and salt point at the copies below */
    uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE];
    uint8_t salt[32];
    State state;
    mbedtls_sha256_context context; /* over the prefix, the request and the response */
    // Owned, and null except between a successful Pake1 and the end of Pake3. Whoever frees it
    // earlier resets it to null, so that matter_pase_responder_free does not release it twice.
    MatterSpake2p* spake;
    // Filled in pieces: the local id at alloc, the peer's id and intervals by on_request, the keys
    // by on_pake3. It is handed out only in the Established state.
    MatterPaseSession session;
};

namespace {

struct Request {
    // Points into the received payload, so it is valid only while the caller's buffer is.
    const uint8_t* initiator_random;
    uint16_t session_id;
    uint16_t passcode_id;
    bool has_pbkdf;
    uint32_t idle;
    uint32_t active;
};

// Walks the fields in whatever order they come and records each accepted tag as a bit in `seen`.
// The caller must pass a zeroed Request, because an absent tag 5 leaves both intervals untouched
// and 0 is to mean that the peer did not say. A repeated tag overwrites the earlier value.
bool parse_request(const uint8_t* p, size_t len, Request* req) {
    MatterTlvReader rd;
    matter_tlv_reader_init(&rd, p, len);
    if(matter_tlv_next(&rd) != MatterTlvStatusOk || matter_tlv_reader_type(&rd) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(&rd) != MatterTlvStatusOk) {
        return false;
    }
    unsigned seen = 0;
    MatterTlvStatus s;
    while((s = matter_tlv_next(&rd)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(&rd);
        if(t.kind != MatterTlvTagKindContext) continue;
        bool ok = true;
        switch(t.number) {
        case 1: {
            size_t n = 0;
            ok = matter_tlv_get_bytes(&rd, &req->initiator_random, &n) == MatterTlvStatusOk &&
                 n == MATTER_PASE_RANDOM_SIZE;
            break;
        }
        case 2: ok = matter_tlv_get_u16(&rd, &req->session_id) == MatterTlvStatusOk; break;
        case 3: ok = matter_tlv_get_u16(&rd, &req->passcode_id) == MatterTlvStatusOk; break;
        case 4: ok = matter_tlv_get_bool(&rd, &req->has_pbkdf) == MatterTlvStatusOk; break;
        case 5: ok = matter_session_params_get(&rd, &req->idle, &req->active); break;
        // This continues the while loop, not just the switch, so an unknown tag never reaches the
        // shift below. That keeps the shift count between 1 and 5 whatever number the peer sent.
        default: continue; /* fields of later revisions */
        }
        if(!ok) return false;
        seen |= 1u << t.number;
    }
    // Tags 1 to 4 give the mask 2 + 4 + 8 + 16 = 30; tag 5 is optional. A request with tags 1, 3,
    // 4 and 5 has seen = 58, and 58 & 30 = 26, so it is refused.
    const unsigned required = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4;
    // The loop also stops on a decoding error; only a regular end of the container counts as a
    // complete request.
    return s == MatterTlvStatusEnd && (seen & required) == required;
}

/* A structure with one byte string of `size` bytes under context tag 1 (and the second field
 * of Pake2 is not read by this side). */
bool parse_single_bytes(const uint8_t* p, size_t len, size_t size, const uint8_t** out) {
    MatterTlvReader rd;
    matter_tlv_reader_init(&rd, p, len);
    if(matter_tlv_next(&rd) != MatterTlvStatusOk || matter_tlv_reader_type(&rd) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(&rd) != MatterTlvStatusOk) {
        return false;
    }
    if(matter_tlv_find(&rd, matter_tlv_tag_context(1)) != MatterTlvStatusOk) return false;
    size_t n = 0;
    // On success `out` points into the payload, not at a copy. The exact length matters, since the
    // callers pass the pointer on with the fixed size and not with the received one.
    return matter_tlv_get_bytes(&rd, out, &n) == MatterTlvStatusOk && n == size;
}

// The common exit for a failed step: it drops the SPAKE2+ state, makes Failed final and writes the
// status report. It takes no reply size because matter_pase_responder_handle has already checked
// the buffer against MATTER_PASE_REPLY_MAX.
MatterPaseAction fail(MatterPaseResponder* r, uint8_t* op, uint8_t* reply, size_t* reply_len, uint16_t code) {
    r->state = State::Failed;
    if(r->spake) {
        matter_spake2p_free(r->spake);
        r->spake = nullptr;
    }
    const MatterStatusReport rep = {MATTER_GENERAL_FAILURE, MATTER_PROTOCOL_SECURE_CHANNEL, code};
    matter_status_report_encode(&rep, reply);
    *op = MATTER_SC_STATUS_REPORT;
    *reply_len = MATTER_STATUS_REPORT_SIZE;
    return MatterPaseActionFailed;
}

// Answers with the device's random, session id and, if needed, the key derivation parameters, then
// starts the transcript hash. The payload is read again after the reply has been written, so the
// two buffers must not overlap.
MatterPaseAction on_request(MatterPaseResponder* r, const uint8_t* p, size_t len, uint8_t* op,
                            uint8_t* reply, size_t reply_size, size_t* reply_len) {
    Request req = {};
    if(!parse_request(p, len, &req)) {
        KELO_LOG_W(TAG, "PBKDFParamRequest malformed");
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
    }
    if(req.passcode_id != 0) {
        KELO_LOG_W(TAG, "PBKDFParamRequest for passcode id %u: only 0 exists", (unsigned)req.passcode_id);
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
    }
    uint8_t responder_random[MATTER_PASE_RANDOM_SIZE];
    if(r->config.random(r->config.random_context, responder_random, sizeof responder_random) != 0) {
        KELO_LOG_E(TAG, "No random bytes for PASE");
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_BUSY);
    }
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, reply, reply_size);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), req.initiator_random, MATTER_PASE_RANDOM_SIZE);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), responder_random, sizeof responder_random);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(3), r->config.local_session_id);
    // A commissioner that says it already has the salt and iteration count gets a response without
    // them.
    if(!req.has_pbkdf) {
        matter_tlv_start_container(&w, matter_tlv_tag_context(4), MatterTlvTypeStructure);
        matter_tlv_put_uint(&w, matter_tlv_tag_context(1), r->config.iterations);
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), r->salt, r->config.salt_len);
        matter_tlv_end_container(&w);
    }
    matter_session_params_put(&w, 5, r->config.idle_interval_ms, r->config.active_interval_ms);
    matter_tlv_end_container(&w);
    size_t n = 0;
    kelo_check(matter_tlv_writer_finish(&w, &n) == MatterTlvStatusOk, "PASE: reply buffer too small");

    // The hash covers the request exactly as received and the response exactly as encoded.
    // Encoding either again from parsed fields could give other bytes, for instance by losing
    // skipped fields, and the commissioner's context would no longer match.
    mbedtls_sha256_starts_ret(&r->context, 0);
    // sizeof counts the terminating zero, so 27 - 1 = 26 bytes go into the hash.
    mbedtls_sha256_update_ret(&r->context, (const uint8_t*)kContextPrefix, sizeof kContextPrefix - 1);
    mbedtls_sha256_update_ret(&r->context, p, len);
    mbedtls_sha256_update_ret(&r->context, reply, n);
    r->session.peer_session_id = req.session_id;
    r->session.peer_idle_interval_ms = req.idle;
    r->session.peer_active_interval_ms = req.active;
    r->state = State::WaitPake1;
    *op = MATTER_SC_PBKDF_PARAM_RESPONSE;
    *reply_len = n;
    return MatterPaseActionReply;
}

// Closes the transcript hash, runs the verifier's side of SPAKE2+ on the commissioner's share, and
// replies with the device's share and confirmation. The state check in the handler lets this run
// once per responder, which the hash needs as it is finished here.
MatterPaseAction on_pake1(MatterPaseResponder* r, const uint8_t* p, size_t len, uint8_t* op,
                          uint8_t* reply, size_t reply_size, size_t* reply_len) {
    const uint8_t* x = nullptr;
    if(!parse_single_bytes(p, len, MATTER_P256_POINT_SIZE, &x)) {
        KELO_LOG_W(TAG, "Pake1 malformed");
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
    }
    uint8_t context[MATTER_SHA256_SIZE];
    mbedtls_sha256_finish_ret(&r->context, context);
    // Stored in the responder before anything can fail, so that fail releases it on the error
    // path.
    r->spake = matter_spake2p_alloc();
    uint8_t y[MATTER_P256_POINT_SIZE];
    // Each step runs only if the one before succeeded, and the first error is the one logged. `y`
    // is filled by the second step and is read only after the status check. A share of the right
    // length that is not a valid point has to be caught here, as the parser checks only the size.
    MatterCryptoStatus st = matter_spake2p_begin_verifier(r->spake, context, sizeof context, nullptr, 0,
                                                          nullptr, 0, r->verifier);
    if(st == MatterCryptoStatusOk) st = matter_spake2p_compute_share(r->spake, r->config.random, r->config.random_context, y);
    if(st == MatterCryptoStatusOk) st = matter_spake2p_compute_keys(r->spake, x, MATTER_P256_POINT_SIZE);
    matter_secure_zero(context, sizeof context);
    if(st != MatterCryptoStatusOk) {
        KELO_LOG_W(TAG, "Pake1 refused (%d)", (int)st);
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
    }
    uint8_t cb[MATTER_SPAKE2P_CONFIRM_SIZE];
    matter_spake2p_confirmation(r->spake, cb);
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, reply, reply_size);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), y, sizeof y);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), cb, sizeof cb);
    matter_tlv_end_container(&w);
    // Pake2 takes 1 + (3 + 65) + (3 + 32) + 1 = 105 bytes, below the 160 that the handler insists
    // on.
    kelo_check(matter_tlv_writer_finish(&w, reply_len) == MatterTlvStatusOk, "PASE: reply buffer too small");
    r->state = State::WaitPake3;
    *op = MATTER_SC_PASE_PAKE2;
    return MatterPaseActionReply;
}

// Checks the commissioner's confirmation and only then derives the session keys. Established is
// set last, so matter_pase_responder_session cannot hand out keys from a step that failed.
MatterPaseAction on_pake3(MatterPaseResponder* r, const uint8_t* p, size_t len, uint8_t* op,
                          uint8_t* reply, size_t* reply_len) {
    const uint8_t* ca = nullptr;
    if(!parse_single_bytes(p, len, MATTER_SPAKE2P_CONFIRM_SIZE, &ca)) {
        KELO_LOG_W(TAG, "Pake3 malformed");
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
    }
    if(matter_spake2p_check_peer_confirmation(r->spake, ca, MATTER_SPAKE2P_CONFIRM_SIZE) != MatterCryptoStatusOk) {
        KELO_LOG_W(TAG, "PASE confirmation failed: wrong passcode");
        return fail(r, op, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
    }
    uint8_t ke[MATTER_SPAKE2P_KEY_SIZE];
    matter_spake2p_shared_key(r->spake, ke);
    matter_spake2p_free(r->spake);
    // Cleared because the derivation below can still end in fail, which would otherwise free the
    // object again.
    r->spake = nullptr;
    const MatterCryptoStatus st = matter_session_keys_derive(ke, sizeof ke, nullptr, 0, "SessionKeys", &r->session.keys);
    // Wiped before the status is looked at, so the shared key leaves the stack on both paths.
    matter_secure_zero(ke, sizeof ke);
    if(st != MatterCryptoStatusOk) return fail(r, op, reply, reply_len, MATTER_SC_CODE_BUSY);
    const MatterStatusReport ok = {MATTER_GENERAL_SUCCESS, MATTER_PROTOCOL_SECURE_CHANNEL,
                                   MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS};
    matter_status_report_encode(&ok, reply);
    *op = MATTER_SC_STATUS_REPORT;
    *reply_len = MATTER_STATUS_REPORT_SIZE;
    r->state = State::Established;
    return MatterPaseActionEstablished;
}

}  // namespace

extern "C" {

// Copies the verifier and salt, so the caller may discard its own at once. `random_context` is
// kept as a bare pointer and must stay valid as long as messages are handled.
MatterPaseResponder* matter_pase_responder_alloc(const MatterPaseConfig* config) {
    kelo_check(config != nullptr && config->verifier != nullptr && config->salt != nullptr &&
               config->random != nullptr);
    // Has to come before the memcpy of the salt below, whose target holds 32 bytes.
    kelo_check(config->salt_len >= MATTER_PBKDF2_MIN_SALT && config->salt_len <= MATTER_PBKDF2_MAX_SALT,
               "PASE: salt of 16 to 32 bytes");
    kelo_check(config->iterations >= MATTER_PBKDF2_MIN_ITERATIONS && config->iterations <= MATTER_PBKDF2_MAX_ITERATIONS,
               "PASE: iteration count out of range");
    MatterPaseResponder* r = (MatterPaseResponder*)calloc(1, sizeof *r);
    r->config = *config;
    memcpy(r->verifier, config->verifier, sizeof r->verifier);
    memcpy(r->salt, config->salt, config->salt_len);
    // The struct copy above brought in the caller's pointers; these two lines redirect them to the
    // responder's own buffers.
    r->config.verifier = r->verifier;
    r->config.salt = r->salt;
    r->session.local_session_id = config->local_session_id;
    mbedtls_sha256_init(&r->context);
    return r;
}

void matter_pase_responder_free(MatterPaseResponder* r) {
    if(!r) return;
    matter_spake2p_free(r->spake);
    mbedtls_sha256_free(&r->context);
    // The wipe follows the two releases because it also erases the `spake` pointer and the hash
    // context they need.
    matter_secure_zero(r, sizeof *r);
    free(r);
}

// Bad arguments from the caller trip kelo_check, while bad input from the peer becomes a failure
// reply. Once the attempt is Established or Failed, any further message other than a status report
// is answered with a failure and leaves the state Failed.
MatterPaseAction matter_pase_responder_handle(MatterPaseResponder* r, uint8_t opcode,
                                              const uint8_t* payload, size_t len,
                                              uint8_t* reply_opcode, uint8_t* reply,
                                              size_t reply_size, size_t* reply_len) {
    kelo_check(r != nullptr && reply_opcode != nullptr && reply != nullptr && reply_len != nullptr);
    kelo_check(reply_size >= MATTER_PASE_REPLY_MAX, "PASE: reply buffer too small");
    kelo_check(payload != nullptr || len == 0);
    *reply_len = 0;
    if(opcode == MATTER_SC_STATUS_REPORT) {
        /* The commissioner gave up. */
        MatterStatusReport rep = {};
        if(matter_status_report_decode(payload, len, &rep) == MatterMsgStatusOk) {
            KELO_LOG_I(TAG, "Commissioner ended PASE (general %u, code %u)", (unsigned)rep.general_code,
                       (unsigned)rep.protocol_code);
        }
        // Done even if the report could not be decoded, and in every state. After success it makes
        // the session unavailable too, so the caller should fetch the session before handing over
        // more messages.
        if(r->spake) {
            matter_spake2p_free(r->spake);
            r->spake = nullptr;
        }
        r->state = State::Failed;
        return MatterPaseActionNone;
    }
    switch(r->state) {
    case State::Idle:
        if(opcode == MATTER_SC_PBKDF_PARAM_REQUEST) return on_request(r, payload, len, reply_opcode, reply, reply_size, reply_len);
        break;
    case State::WaitPake1:
        if(opcode == MATTER_SC_PASE_PAKE1) return on_pake1(r, payload, len, reply_opcode, reply, reply_size, reply_len);
        break;
    case State::WaitPake3:
        if(opcode == MATTER_SC_PASE_PAKE3) return on_pake3(r, payload, len, reply_opcode, reply, reply_len);
        break;
    default: break;
    }
    KELO_LOG_W(TAG, "Unexpected secure channel opcode 0x%02x during PASE", (unsigned)opcode);
    return fail(r, reply_opcode, reply, reply_len, MATTER_SC_CODE_INVALID_PARAMETER);
}

// Gives the caller its own copy, keys included; freeing the responder does not wipe that copy.
bool matter_pase_responder_session(const MatterPaseResponder* r, MatterPaseSession* session) {
    kelo_check(r != nullptr && session != nullptr);
    if(r->state != State::Established) return false;
    *session = r->session;
    return true;
}

}  // extern "C"
