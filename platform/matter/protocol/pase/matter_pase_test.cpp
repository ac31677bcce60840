/* The PASE responder against a commissioner written here from the protocol (TLV messages,
 * SPAKE2+ prover): a whole pairing with matching session keys, and every way a commissioner's
 * messages can be wrong. Runs on the firmware heap, which ends where it began. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_message.h"
#include "matter_pase.h"
#include "matter_tlv.h"
#include "tlv/testing/matter_tlv_testing.h"

// Plays a commissioner against the responder, once for a good pairing and once for each kind of
// faulty message. The helpers build and read the TLV messages, Device feeds them in and keeps the
// last reply, and the test computes the prover's side itself so that both ends can be compared.
// Random bytes are repeatable: `rng` is seeded, and this hook, through which mbedtls collects
// entropy, returns a constant. Each case must free its responder and its prover, since the run
// checks that the heap ends where it began.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x11, len);
    *olen = len;
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// A linear congruential generator whose state lives in `context`, so successive calls continue one
// sequence. Each output byte is bits 16 to 23 of the state: seed 5 becomes 1222621274, which gives
// 0xDF first. It always returns 0, the value the responder takes as success.
int rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1103515245u + 12345u;
        out[i] = (unsigned char)(*s >> 16);
    }
    return 0;
}

// The array is 17 bytes long with its terminating zero; the tests pass 16 as the length, the
// shortest salt the responder accepts.
const uint8_t kSalt[] = "SPAKE2P Key Salt";
constexpr uint32_t kPasscode = 20202021;
constexpr uint32_t kIterations = 1000;


// Builds a PBKDFParamRequest whose defaults are valid; each argument changes one property. The
// session id 0x0BAD and the intervals 5000 and 300 are expected again in the established session.
Bytes request(uint16_t passcode_id = 0, bool has_pbkdf = false, bool with_session_id = true) {
    return matter_testing::tlv_struct([&](MatterTlvWriter* w) {
        const uint8_t random[32] = {0xAB};
        matter_tlv_put_bytes(w, matter_tlv_tag_context(1), random, 32);
        if(with_session_id) matter_tlv_put_uint(w, matter_tlv_tag_context(2), 0x0BAD);
        matter_tlv_put_uint(w, matter_tlv_tag_context(3), passcode_id);
        matter_tlv_put_bool(w, matter_tlv_tag_context(4), has_pbkdf);
        matter_tlv_start_container(w, matter_tlv_tag_context(5), MatterTlvTypeStructure);
        matter_tlv_put_uint(w, matter_tlv_tag_context(1), 5000);
        matter_tlv_put_uint(w, matter_tlv_tag_context(2), 300);
        matter_tlv_end_container(w);
    });
}

// Pake1 and Pake3 have the same shape, one byte string under tag 1, so this builds both.
Bytes bytes_field(const Bytes& b) {
    return matter_testing::tlv_struct([&](MatterTlvWriter* w) { matter_tlv_put_bytes(w, matter_tlv_tag_context(1), b.data(), b.size()); });
}

/* Finds context tag `tag` of the top structure (descending into `path` first). */
Bytes field(const Bytes& msg, std::vector<uint8_t> path) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, msg.data(), msg.size());
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    // Every tag but the last must name a container to enter: {4, 2} finds tag 4, enters it and
    // stops on tag 2. A missing tag gives an empty result rather than a failure, which lets a test
    // assert that a field was left out.
    for(size_t i = 0; i < path.size(); i++) {
        if(matter_tlv_find(&r, matter_tlv_tag_context(path[i])) != MatterTlvStatusOk) return {};
        if(i + 1 < path.size()) {
            EXPECT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
        }
    }
    const uint8_t* d;
    size_t n;
    if(matter_tlv_get_bytes(&r, &d, &n) == MatterTlvStatusOk) return Bytes(d, d + n);
    uint64_t v = 0;
    // An integer comes back as the 8 bytes of its uint64_t in host order. The checks that index
    // the result count on little endian, with the lowest byte first.
    if(matter_tlv_get_uint(&r, &v) == MatterTlvStatusOk) {
        Bytes b(8);
        memcpy(b.data(), &v, 8);
        return b;
    }
    return {};
}

// Holds the responder under test and what it last answered. It does not own the responder; each
// test frees it.
struct Device {
    uint32_t seed = 99;
    MatterPaseResponder* r = nullptr;
    uint8_t op = 0;
    Bytes reply;
    // The buffer has exactly the minimum size the responder accepts, so a reply that outgrew
    // MATTER_PASE_REPLY_MAX would show up here. `op` keeps its earlier value when the action
    // carries no reply.
    MatterPaseAction feed(uint8_t opcode, const Bytes& payload) {
        uint8_t buf[MATTER_PASE_REPLY_MAX];
        size_t len = 0;
        const MatterPaseAction a = matter_pase_responder_handle(r, opcode, payload.data(), payload.size(), &op, buf,
                                                                sizeof buf, &len);
        reply.assign(buf, buf + len);
        return a;
    }
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and
    // the calling test carries on.
    void status_is(uint16_t general, uint16_t code) {
        ASSERT_EQ(op, MATTER_SC_STATUS_REPORT);
        MatterStatusReport rep;
        ASSERT_EQ(matter_status_report_decode(reply.data(), reply.size(), &rep), MatterMsgStatusOk);
        EXPECT_EQ(rep.general_code, general);
        EXPECT_EQ(rep.protocol_code, code);
    }
};

// Each value bends one step of the pairing; None runs it to the end.
enum Fault {
    None,
    WrongPasscode,
    PasscodeId,
    MissingSessionId,
    Pake1First,
    ShortShare,
    OffCurve,
    BadConfirmation,
    NotTlv,
    PeerGivesUp,
};

// One pass through the protocol serves all cases. A fault is applied at its own step, and the case
// returns as soon as the responder has refused it, so the steps before a fault are checked as in a
// good pairing.
TEST(MatterPase, PairingAndItsFailures) {
    struct Case {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        {"pairing", None},
        {"wrong passcode", WrongPasscode},
        {"unknown passcode id", PasscodeId},
        {"request without a session id", MissingSessionId},
        {"Pake1 before the request", Pake1First},
        {"share of 64 bytes", ShortShare},
        {"share off the curve", OffCurve},
        {"tampered confirmation", BadConfirmation},
        {"request that is not TLV", NotTlv},
        {"commissioner gives up", PeerGivesUp},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own run with a new responder, so no state carries over from a failed
        // one.
        kelo_test::run_firmware([&] {
            uint32_t seed = 99;
            uint8_t verifier[97];
            ASSERT_EQ(matter_spake2p_verifier(kPasscode, kSalt, 16, kIterations, verifier), MatterCryptoStatusOk);
            MatterPaseConfig config = {verifier, kSalt, 16, kIterations, 0x1234, rng, &seed, 500, 300};
            Device d;
            d.r = matter_pase_responder_alloc(&config);
            memset(verifier, 0, sizeof verifier); /* the responder keeps its own copy */

            // Called on each way out of the case, early returns included, so that the heap balance
            // holds.
            auto finish = [&] { matter_pase_responder_free(d.r); };
            if(c.fault == Pake1First) {
                // The payload is a well-formed Pake1 of 65 bytes, so the refusal comes from the
                // state and not from the parser.
                EXPECT_EQ(d.feed(MATTER_SC_PASE_PAKE1, bytes_field(Bytes(65, 4))), MatterPaseActionFailed);
                d.status_is(MATTER_GENERAL_FAILURE, MATTER_SC_CODE_INVALID_PARAMETER);
                return finish();
            }
            // Three faults share this step but stop at different checks: passcode id 1 parses and
            // is refused afterwards, a missing session id fails the required-tag mask, and the
            // two-byte request fails while being parsed.
            const Bytes req = c.fault == NotTlv ? Bytes{0x15, 0x19} : request(c.fault == PasscodeId ? 1 : 0, false,
                                                                             c.fault != MissingSessionId);
            const MatterPaseAction a1 = d.feed(MATTER_SC_PBKDF_PARAM_REQUEST, req);
            if(c.fault == PasscodeId || c.fault == MissingSessionId || c.fault == NotTlv) {
                EXPECT_EQ(a1, MatterPaseActionFailed);
                d.status_is(MATTER_GENERAL_FAILURE, MATTER_SC_CODE_INVALID_PARAMETER);
                return finish();
            }
            ASSERT_EQ(a1, MatterPaseActionReply);
            ASSERT_EQ(d.op, MATTER_SC_PBKDF_PARAM_RESPONSE);
            const Bytes resp = d.reply;
            // The random starts at offset 4: one byte opens the structure, then come the control,
            // tag and length bytes of the field. The 32 bytes from 4 to 35 must come back
            // unchanged.
            EXPECT_EQ(field(resp, {1}), Bytes(req.begin() + 4, req.begin() + 36)) << "initiator random echoed";
            EXPECT_EQ(field(resp, {2}).size(), 32u);
            // Session id 0x1234 read lowest byte first: 0x34, then 0x12.
            EXPECT_EQ(field(resp, {3})[0], 0x34);
            EXPECT_EQ(field(resp, {3})[1], 0x12);
            EXPECT_EQ(field(resp, {4, 2}), Bytes(kSalt, kSalt + 16));
            // 1000 is 0x03E8, so the bytes are 0xE8 and 0x03, and 232 + 3 * 256 = 1000.
            EXPECT_EQ(field(resp, {4, 1})[0] | field(resp, {4, 1})[1] << 8, (int)kIterations);
            if(c.fault == PeerGivesUp) {
                uint8_t sr[8];
                const MatterStatusReport rep = {MATTER_GENERAL_FAILURE, 0, MATTER_SC_CODE_INVALID_PARAMETER};
                matter_status_report_encode(&rep, sr);
                // A status report gets no reply, but it still has to end the attempt, which the
                // missing session below confirms.
                EXPECT_EQ(d.feed(MATTER_SC_STATUS_REPORT, Bytes(sr, sr + 8)), MatterPaseActionNone);
                EXPECT_TRUE(d.reply.empty());
                MatterPaseSession s;
                EXPECT_FALSE(matter_pase_responder_session(d.r, &s));
                return finish();
            }

            /* The commissioner's side: the context, then SPAKE2+ as prover. */
            const std::string prefix = "CHIP PAKE V1 Commissioning";
            Bytes ctx_in(prefix.begin(), prefix.end());
            // Same order as in the responder, and the raw message bytes on both sides; a single
            // different byte would change the context and with it every derived value.
            ctx_in.insert(ctx_in.end(), req.begin(), req.end());
            ctx_in.insert(ctx_in.end(), resp.begin(), resp.end());
            uint8_t context[32];
            matter_sha256(ctx_in.data(), ctx_in.size(), context);
            uint8_t w0[32], w1[32];
            // For the wrong passcode only the prover's secrets change, by deriving from a number
            // one higher. All its messages stay well formed, so the mismatch can only show in the
            // confirmations.
            ASSERT_EQ(matter_spake2p_w0w1(c.fault == WrongPasscode ? kPasscode + 1 : kPasscode, kSalt, 16, kIterations,
                                          w0, w1),
                      MatterCryptoStatusOk);
            MatterSpake2p* p = matter_spake2p_alloc();
            ASSERT_EQ(matter_spake2p_begin_prover(p, context, 32, nullptr, 0, nullptr, 0, w0, w1), MatterCryptoStatusOk);
            uint8_t x[65];
            // Separate from the device's seed, so the two sides draw different random sequences.
            uint32_t pseed = 5;
            ASSERT_EQ(matter_spake2p_compute_share(p, rng, &pseed, x), MatterCryptoStatusOk);
            Bytes share(x, x + 65);
            // At 64 bytes the share fails the parser's length check and never reaches the curve
            // code.
            if(c.fault == ShortShare) share.pop_back();
            // Keeps all 65 bytes, so the share passes the parser. Flipping the lowest bit of its
            // last byte changes the Y coordinate while X stays, and the point has to be refused by
            // the SPAKE2+ step.
            if(c.fault == OffCurve) share[64] ^= 1;
            const MatterPaseAction a2 = d.feed(MATTER_SC_PASE_PAKE1, bytes_field(share));
            if(c.fault == ShortShare || c.fault == OffCurve) {
                EXPECT_EQ(a2, MatterPaseActionFailed);
                d.status_is(MATTER_GENERAL_FAILURE, MATTER_SC_CODE_INVALID_PARAMETER);
                matter_spake2p_free(p);
                return finish();
            }
            ASSERT_EQ(a2, MatterPaseActionReply);
            ASSERT_EQ(d.op, MATTER_SC_PASE_PAKE2);
            const Bytes y = field(d.reply, {1});
            const Bytes cb = field(d.reply, {2});
            ASSERT_EQ(matter_spake2p_compute_keys(p, y.data(), y.size()), MatterCryptoStatusOk);
            const MatterCryptoStatus confirmed = matter_spake2p_check_peer_confirmation(p, cb.data(), cb.size());
            // Stays all zero for the wrong passcode, because a prover that rejects the device's
            // confirmation does not go on to produce its own. The device must then refuse this
            // value itself.
            Bytes ca(32, 0);
            if(confirmed == MatterCryptoStatusOk) {
                matter_spake2p_confirmation(p, ca.data());
            } else {
                EXPECT_EQ(c.fault, WrongPasscode) << "the device's confirmation must check";
            }
            // Starts from a correct confirmation and changes one bit, so the device has to compare
            // the value and not just its length.
            if(c.fault == BadConfirmation) ca[0] ^= 1;
            const MatterPaseAction a3 = d.feed(MATTER_SC_PASE_PAKE3, bytes_field(ca));
            if(c.fault == None) {
                ASSERT_EQ(a3, MatterPaseActionEstablished);
                d.status_is(MATTER_GENERAL_SUCCESS, MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS);
                uint8_t ke[16];
                // The expected keys are derived from the prover's own shared key, so the memcmp
                // below shows that both sides reached the same keys independently.
                matter_spake2p_shared_key(p, ke);
                MatterSessionKeys keys;
                ASSERT_EQ(matter_session_keys_derive(ke, 16, nullptr, 0, "SessionKeys", &keys), MatterCryptoStatusOk);
                MatterPaseSession s;
                ASSERT_TRUE(matter_pase_responder_session(d.r, &s));
                EXPECT_EQ(0, memcmp(&s.keys, &keys, sizeof keys));
                EXPECT_EQ(s.peer_session_id, 0x0BAD);
                EXPECT_EQ(s.local_session_id, 0x1234);
                EXPECT_EQ(s.peer_idle_interval_ms, 5000u);
                EXPECT_EQ(s.peer_active_interval_ms, 300u);
                /* Nothing more is expected of this pairing. */
                EXPECT_EQ(d.feed(MATTER_SC_PASE_PAKE3, bytes_field(ca)), MatterPaseActionFailed);
            } else {
                EXPECT_EQ(a3, MatterPaseActionFailed);
                d.status_is(MATTER_GENERAL_FAILURE, MATTER_SC_CODE_INVALID_PARAMETER);
                MatterPaseSession s;
                // A refused confirmation must leave no session to fetch, even though the peer's id
                // and intervals were already stored at the first step.
                EXPECT_FALSE(matter_pase_responder_session(d.r, &s));
            }
            matter_spake2p_free(p);
            finish();
        });
    }
}

// Covers the two optional parts of the response: with has_pbkdf set, the salt under tag 4 must be
// gone, and with both intervals 0, no interval may appear under tag 5. An empty result from
// `field` stands for absence here.
TEST(MatterPase, ParametersLeftOutWhenTheCommissionerHasThem) {
    kelo_test::run_firmware([] {
        uint32_t seed = 1;
        uint8_t verifier[97] = {};
        ASSERT_EQ(matter_spake2p_verifier(kPasscode, kSalt, 16, kIterations, verifier), MatterCryptoStatusOk);
        MatterPaseConfig config = {verifier, kSalt, 16, kIterations, 7, rng, &seed, 0, 0};
        Device d;
        d.r = matter_pase_responder_alloc(&config);
        ASSERT_EQ(d.feed(MATTER_SC_PBKDF_PARAM_REQUEST, request(0, true)), MatterPaseActionReply);
        EXPECT_TRUE(field(d.reply, {4, 2}).empty());
        EXPECT_TRUE(field(d.reply, {5, 1}).empty());
        matter_pase_responder_free(d.r);
    });
}

}  // namespace
