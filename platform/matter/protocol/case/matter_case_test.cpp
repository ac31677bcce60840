/* CASE groundwork against a fabric matter.js joined (its root and node certificates, epoch key,
 * and what it computed from them: compressed fabric id, operational IPK, the destination id of
 * its node for an initiator random) and a Sigma1 it wrote; and malformed Sigma1 messages.
 * Then the responder against the test initiator (written from the protocol) over fabrics a
 * matter.js authority issued: the session it establishes, and every way an attempt fails. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_case.h"
#include "case/testing/matter_case_testing.h"
#include "kelo/core/log.h"
#include "matter_cert.h"
#include "matter_message.h"
#include "tlv/testing/matter_tlv_testing.h"

// Entropy hook that mbed TLS calls by this C name, hence the extern "C". It fills the whole
// request with one constant byte, which makes runs repeatable. Setting olen to the full len says
// that everything asked for was gathered, and 0 means success.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x77, len);
    *olen = len;
    return 0;
}

namespace {

using matter_testing::Bytes;
using matter_testing::hex;

/* Written by matter.js 0.17.9: fabric 0x1122334455667788, node 0xABCD0001. */
const char* const kRcac =
    "15300101002402013703241400182604e896e030260568cd8d453706241400182407012408013009410416a76816940d"
    "fca19d805e721d4b846ba7028f4faebfbc0803f31210f30b1433024862a2c541c8a3dccdaee0d1eda0ebf3d1e20f2824"
    "49abdd882380aab16e23370a3501290118240260300414c182fcdc21baffe3cd617f7fe0440174ab62ab58300514c182"
    "fcdc21baffe3cd617f7fe0440174ab62ab5818300b40d1032df63ba99385450c9ecd54ca107c71d6659b6a21d5832132"
    "541d84923299a51e3849c79ad02b74cc14377ce66f6d67f64a0a5820879f1f6a7276bd96c03a18";
// The subject carries both ids in little-endian TLV: 27 15 88 77 66 55 44 33 22 11 is the fabric
// id in eight bytes, and 26 11 01 00 cd ab is the node id in four, which reads as 0xABCD0001.
const char* const kNoc =
    "15300101012402013703241400182604e896e030260568cd8d4537062715887766554433221126110100cdab18240701"
    "2408013009410422b629d2855ea81520c2fc11941952101ac5f3dcdb324a0364a90b0fe8f6c09576abe2267db22cbfba"
    "e29793375b48fd93aad14e8710b66f5fe8776430f20fc9370a350128011824020136030402040118300414ad4034348d"
    "b24ecf799207d218a744cab7b566e6300514c182fcdc21baffe3cd617f7fe0440174ab62ab5818300b4056d0085d4e87"
    "bb6e951b1d0d184a0d8dcbff6f9a41f202b487e570782a60e43bb164ae2634dd73eb96f5f79a8c2d77b1cc574fa3fd8a"
    "563aafde90d91f202e0218";
const char* const kEpochKey =
    "000102030405060708090a0b0c0d0e0f";
const char* const kRandom =
    "1111111111111111111111111111111111111111111111111111111111111111";
const char* const kIpk =
    "eeeaef929e0b84a8955cbac2fa488083";
const char* const kDestinationId =
    "519ab09041b60adc50688576e6bc0c71659248e3827607bdde6e7b0c2909d46a";
// Each field is filled with its own repeated byte (22 random, 33 destination, 44 key after its 04
// prefix, 55 resumption id, 66 MIC), so a decoder that swaps two fields is caught by the
// comparisons.
const char* const kSigma1 =
    "153001202222222222222222222222222222222222222222222222222222222222222222250234123003203333333333"
    "333333333333333333333333333333333333333333333333333333300441044444444444444444444444444444444444"
    "444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444435"
    "052501881325022c01183006105555555555555555555555555555555530071066666666666666666666666666666666"
    "18";
const uint64_t kCompressedFabricId = 0xB1167FB769F41CC0ULL;

// The values form a chain: the root key and fabric id give the compressed id, that and the epoch
// key give the IPK, and the IPK keys the destination id. Each link is compared before the next
// uses it, so the first failing line names the broken step.
TEST(MatterCase, FabricIdentifiersAsMatterJsComputesThem) {
    kelo_test::run_firmware([] {
        const Bytes rcac = hex(kRcac), noc = hex(kNoc);
        MatterCert root, node;
        // A fatal assertion inside this lambda returns from the lambda only. The certificates must
        // decode before their keys and names are read below.
        ASSERT_EQ(matter_cert_decode(rcac.data(), rcac.size(), &root), MatterCertStatusOk);
        ASSERT_EQ(matter_cert_decode(noc.data(), noc.size(), &node), MatterCertStatusOk);
        uint64_t fabric_id = 0, node_id = 0;
        ASSERT_TRUE(matter_cert_dn_get(&node.subject, MatterCertDnFabricId, &fabric_id));
        ASSERT_TRUE(matter_cert_dn_get(&node.subject, MatterCertDnNodeId, &node_id));
        uint64_t compressed = 0;
        ASSERT_EQ(matter_case_compressed_fabric_id(root.public_key, fabric_id, &compressed), MatterCryptoStatusOk);
        EXPECT_EQ(compressed, kCompressedFabricId);
        uint8_t ipk[16];
        ASSERT_EQ(matter_case_operational_ipk(hex(kEpochKey).data(), compressed, ipk), MatterCryptoStatusOk);
        EXPECT_EQ(Bytes(ipk, ipk + 16), hex(kIpk));
        uint8_t destination[32];
        matter_case_destination_id(ipk, hex(kRandom).data(), root.public_key, fabric_id, node_id, destination);
        EXPECT_EQ(Bytes(destination, destination + 32), hex(kDestinationId));
        EXPECT_TRUE(matter_case_destination_matches(destination, ipk, hex(kRandom).data(), root.public_key, fabric_id,
                                                    node_id));
        // Only the node id differs, by one, so a match here would mean that the destination id
        // does not depend on the node.
        EXPECT_FALSE(matter_case_destination_matches(destination, ipk, hex(kRandom).data(), root.public_key, fabric_id,
                                                     node_id + 1));
        // A 65-byte P-256 key must start with 0x04, the mark of an uncompressed point. This one
        // starts with 0x02 and is zero after that, so it must be refused as a point and not hashed
        // as plain bytes.
        uint8_t bad_key[65] = {0x02};
        EXPECT_EQ(matter_case_compressed_fabric_id(bad_key, fabric_id, &compressed), MatterCryptoStatusErrorInvalidPoint);
    });
}

TEST(MatterCase, Sigma1FromMatterJsAndMalformedOnes) {
    const Bytes sigma1 = hex(kSigma1);
    MatterCaseSigma1 s;
    ASSERT_EQ(matter_case_sigma1_decode(sigma1.data(), sigma1.size(), &s), MatterCaseStatusOk);
    EXPECT_EQ(Bytes(s.initiator_random, s.initiator_random + 32), Bytes(32, 0x22));
    // Sent as 25 02 34 12: a two-byte integer under tag 2, low byte first.
    EXPECT_EQ(s.initiator_session_id, 0x1234);
    EXPECT_EQ(Bytes(s.destination_id, s.destination_id + 32), Bytes(32, 0x33));
    EXPECT_EQ(s.initiator_eph_key[0], 0x04);
    // The intervals sit in the nested structure under tag 5: 88 13 is 0x1388 = 5000 ms, and the
    // next line's 2c 01 is 0x012c = 300 ms.
    EXPECT_EQ(s.idle_interval_ms, 5000u);
    EXPECT_EQ(s.active_interval_ms, 300u);
    ASSERT_TRUE(s.resumption);
    EXPECT_EQ(Bytes(s.resumption_id, s.resumption_id + 16), Bytes(16, 0x55));
    EXPECT_EQ(Bytes(s.initiator_resume_mic, s.initiator_resume_mic + 16), Bytes(16, 0x66));

    /* Without the resumption fields it is a plain Sigma1; with one of them it is malformed. */
    /* matter.js's Sigma1 up to its session parameters (tag 5): the required fields only. */
    const std::string full = kSigma1;
    // The cut falls after 143 bytes: 1 for the opening 15, 35 for the random, 4 for the session
    // id, 35 for the destination and 68 for the key. The closing 18 is lost as well, so a case
    // that should be complete has to append it.
    const std::string base = full.substr(0, full.find("3505"));
    struct Case {
        const char* name;
        std::string bytes;
        MatterCaseStatus expected;
    };
    // The resumption id and its MIC are valid only as a pair, so the id alone is an error and not
    // a plain Sigma1. "cut short" has the required fields but no closing 18, which shows that the
    // end of the structure is checked too.
    const Case cases[] = {
        {"plain", base + "18", MatterCaseStatusOk},
        {"resumption id alone", base + "3006105555555555555555555555555555555518", MatterCaseStatusErrorMalformed},
        {"cut short", base, MatterCaseStatusErrorMalformed},
        {"no ephemeral key", base.substr(0, base.size() - 134) + "18", MatterCaseStatusErrorMalformed},
        {"random of 31 bytes", "1530011f" + std::string(62, '2') + "18", MatterCaseStatusErrorMalformed},
        {"empty", "", MatterCaseStatusErrorMalformed},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        EXPECT_EQ(matter_case_sigma1_decode(b.data(), b.size(), &s), c.expected);
    }
    // The same s held resumption = true after the first decode, so the flag must have been cleared
    // by decoding a message without those fields. A stale true would make a plain Sigma1 look like
    // a resumption.
    EXPECT_FALSE(s.resumption);
}

/* ---- the responder ---- */

using matter_testing::CaseDeviceFabrics;
using matter_testing::CaseInitiator;
using matter_testing::CaseTestFabric;

// A linear congruential generator whose state lives in the caller's context, so equal seeds give
// equal byte streams. The product wraps modulo 2^32, and bits 16 to 23 become the output, as the
// low bits of such a generator repeat quickly. From seed 5 the state becomes 1222621274, or
// 0x48DFB85A, and the first byte is 0xDF.
int test_rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1103515245u + 12345u;
        out[i] = (unsigned char)(*s >> 16);
    }
    return 0;
}

/* The records a responder may resume from. */
bool find_record(void* ctx, const uint8_t id[16], MatterCaseResumption* out) {
    // The context is the address of a vector, so records put there after the responder was built
    // are found as well. The first match is copied out; without a match, out is left untouched.
    for(const MatterCaseResumption& r : *(std::vector<MatterCaseResumption>*)ctx) {
        if(memcmp(r.resumption_id, id, 16) == 0) {
            *out = r;
            return true;
        }
    }
    return false;
}

// Plays the owner of one responder: it supplies the randomness, fabrics, signing and resumption
// records, and keeps the last reply. The configuration points at members of this object and the
// destructor frees r, so an instance must stay where it was built and must not be copied.
struct Responder {
    // Read through a pointer in the configuration, so a test can change it before the first
    // message to get different random values.
    uint32_t seed = 5;
    CaseDeviceFabrics device;
    std::vector<MatterCaseResumption> records;
    MatterCaseResponder* r = nullptr;
    // Opcode of the reply. Together with the reply bytes it tells a Sigma2, a Sigma2_Resume and a
    // status report apart, since the returned action does not.
    uint8_t op = 0;
    Bytes reply;

    explicit Responder(std::vector<const CaseTestFabric*> fabrics) {
        device.fabrics = std::move(fabrics);
        // Filled by position: local session id, random source and its context, fabric lookup and
        // signer with their shared context, idle and active intervals in ms, then the record
        // lookup and its context. Swapping the two intervals would still compile.
        const MatterCaseConfig config = {0x4321, test_rng, &seed, matter_testing::case_device_fabric,
                                         matter_testing::case_device_sign, &device, 500, 300, find_record, &records};
        r = matter_case_responder_alloc(&config);
    }
    ~Responder() { matter_case_responder_free(r); }
    // Delivers one message as the transport would and stores the answer for the assertions. The
    // buffer has the full MATTER_CASE_REPLY_MAX, as a smaller one is treated as misuse by the
    // owner.
    MatterCaseAction handle(uint8_t opcode, const Bytes& payload) {
        uint8_t buf[MATTER_CASE_REPLY_MAX];
        size_t n = 0;
        const MatterCaseAction a = matter_case_responder_handle(r, opcode, payload.data(), payload.size(), &op, buf,
                                                                sizeof buf, &n);
        // Replaces the previous reply. With n still 0 the reply becomes empty, which is how tests
        // see that nothing is to be sent.
        reply.assign(buf, buf + n);
        return a;
    }
    /* The status report of the last reply. */
    MatterStatusReport status() const {
        // Zeroed first, so a failed decode still returns defined values. The checks are non-fatal
        // because gtest's ASSERT macros cannot be used in a function that returns a value.
        MatterStatusReport rep = {};
        EXPECT_EQ(op, MATTER_SC_STATUS_REPORT);
        EXPECT_EQ(matter_status_report_decode(reply.data(), reply.size(), &rep), MatterMsgStatusOk);
        return rep;
    }
};

// Plays Sigma1, Sigma2 and Sigma3 in order, then compares the device's session with what the
// initiator worked out on its own.
TEST(MatterCaseResponder, EstablishesASessionOnEachKindOfFabric) {
    struct Case {
        const CaseTestFabric& (*fabric)();
        bool resumption;
        uint8_t index; /* the device's fabric index of it */
    };
    const Case cases[] = {
        {matter_testing::case_fabric_a, false, 1},
        {matter_testing::case_fabric_b, false, 2},
        {matter_testing::case_fabric_a, true, 1}, /* resumption asked: a full Sigma2 all the same */
    };
    for(const Case& c : cases) {
        kelo_test::run_firmware([&] {
            const CaseTestFabric& f = c.fabric();
            SCOPED_TRACE(std::string(f.name) + (c.resumption ? " with resumption" : ""));
            // The order of the list sets the fabric index, which counts from 1: A is 1 and B is 2.
            Responder dev({&matter_testing::case_fabric_a(), &matter_testing::case_fabric_b()});
            CaseInitiator ini(f, 0x1111);
            // The device's record list is empty in this test, so a request to resume finds nothing
            // and the exchange must go on as a full one.
            ini.ask_resumption = c.resumption;
            ASSERT_EQ(dev.handle(MATTER_SC_CASE_SIGMA1, ini.sigma1()), MatterCaseActionReply);
            ASSERT_EQ(dev.op, MATTER_SC_CASE_SIGMA2);
            // The fabric is known as soon as Sigma1's destination has matched, while the session
            // can be read only after Sigma3.
            EXPECT_EQ(matter_case_responder_fabric_index(dev.r), c.index);
            std::string why;
            // The initiator checks the device's side here. Its reason for a refusal goes into why
            // and is printed on failure.
            ASSERT_TRUE(ini.sigma2(dev.reply, &why)) << why;
            EXPECT_EQ(ini.peer_session_id(), 0x4321);
            EXPECT_EQ(ini.peer_idle_interval_ms(), 500u);
            MatterCaseSession s;
            // At this point the initiator has not yet proved who it is, so no session may be
            // handed out.
            EXPECT_FALSE(matter_case_responder_session(dev.r, &s));
            ASSERT_EQ(dev.handle(MATTER_SC_CASE_SIGMA3, ini.sigma3()), MatterCaseActionEstablished);
            const MatterStatusReport rep = dev.status();
            EXPECT_EQ(rep.general_code, MATTER_GENERAL_SUCCESS);
            EXPECT_EQ(rep.protocol_code, MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS);
            ASSERT_TRUE(matter_case_responder_session(dev.r, &s));
            // Both sides derive the keys separately, so equal bytes show that they agree on the
            // secret and on the messages exchanged.
            const MatterSessionKeys k = ini.keys();
            EXPECT_EQ(0, memcmp(&k, &s.keys, sizeof k));
            // Local and peer are seen from the device: 0x4321 is the id it chose and 0x1111 the
            // one the initiator chose. Mixing them up would send messages to the wrong session.
            EXPECT_EQ(s.local_session_id, 0x4321);
            EXPECT_EQ(s.peer_session_id, 0x1111);
            EXPECT_EQ(s.fabric_index, c.index);
            EXPECT_EQ(s.fabric_id, f.fabric_id);
            EXPECT_EQ(s.local_node_id, f.device_node_id);
            EXPECT_EQ(s.peer_node_id, f.controller_node_id);
            EXPECT_EQ(s.peer_cats[0], f.controller_cats[0]);
            EXPECT_EQ(s.peer_cats[1], f.controller_cats[1]);
            // The unused tag slot must read as 0, not as leftover memory.
            EXPECT_EQ(s.peer_cats[2], 0u);
            // These are the initiator's intervals; the device's own idle interval is 500, so a
            // mix-up would show.
            EXPECT_EQ(s.peer_idle_interval_ms, 5000u);
            EXPECT_EQ(s.peer_active_interval_ms, 300u);
            // One establishment costs one use of the operational key, the signature for Sigma2.
            EXPECT_EQ(dev.device.signatures, 1);
        });
    }
}

// Each row breaks one thing and names the step at which the device must notice. Faults in the
// initiator's proof can surface only at Sigma3, because its certificate and signature travel
// encrypted there.
TEST(MatterCaseResponder, FailedAttemptsEndWithAStatusAndNoSession) {
    using Fault = CaseInitiator::Fault;
    struct Case {
        const char* name;
        Fault fault;
        const CaseTestFabric& (*fabric)();
        bool refuse_to_sign;
        bool at_sigma1;     /* the attempt ends at Sigma1 (else at Sigma3) */
        uint16_t code;
    };
    // Only an unmatched destination gets NO_SHARED_TRUST_ROOTS; the other rows all report
    // INVALID_PARAMETER. Fabric B serves the rows that need an intermediate certificate.
    const Case cases[] = {
        {"unknown destination", Fault::WrongDestination, matter_testing::case_fabric_a, false, true,
         MATTER_SC_CODE_NO_SHARED_TRUST_ROOTS},
        {"operational key unavailable", Fault::None, matter_testing::case_fabric_a, true, true,
         MATTER_SC_CODE_INVALID_PARAMETER},
        {"tampered Sigma3", Fault::TamperedSigma3, matter_testing::case_fabric_a, false, false,
         MATTER_SC_CODE_INVALID_PARAMETER},
        {"signature by another key", Fault::BadSignature, matter_testing::case_fabric_a, false, false,
         MATTER_SC_CODE_INVALID_PARAMETER},
        {"NOC of another root", Fault::ForeignNoc, matter_testing::case_fabric_a, false, false,
         MATTER_SC_CODE_INVALID_PARAMETER},
        {"NOC without its intermediate", Fault::NoIcac, matter_testing::case_fabric_b, false, false,
         MATTER_SC_CODE_INVALID_PARAMETER},
        {"signature by another key, with intermediate", Fault::BadSignature, matter_testing::case_fabric_b, false,
         false, MATTER_SC_CODE_INVALID_PARAMETER},
    };
    for(const Case& c : cases) {
        kelo_test::run_firmware([&] {
            SCOPED_TRACE(c.name);
            Responder dev({&matter_testing::case_fabric_a(), &matter_testing::case_fabric_b()});
            dev.device.refuse_to_sign = c.refuse_to_sign;
            // Fabric C is given to the initiator but not to the device, which knows A and B only.
            CaseInitiator ini(c.fabric(), 0x2222, 3, &matter_testing::case_fabric_c());
            // Set before sigma1() is called, because a wrong destination already has to appear in
            // that message.
            ini.fault = c.fault;
            const MatterCaseAction a1 = dev.handle(MATTER_SC_CASE_SIGMA1, ini.sigma1());
            if(!c.at_sigma1) {
                ASSERT_EQ(a1, MatterCaseActionReply);
                std::string why;
                // Sigma2 has to be accepted first, so that the failure that follows comes from
                // Sigma3 alone.
                ASSERT_TRUE(ini.sigma2(dev.reply, &why)) << why;
                EXPECT_EQ(dev.handle(MATTER_SC_CASE_SIGMA3, ini.sigma3()), MatterCaseActionFailed);
            } else {
                EXPECT_EQ(a1, MatterCaseActionFailed);
            }
            const MatterStatusReport rep = dev.status();
            EXPECT_EQ(rep.general_code, MATTER_GENERAL_FAILURE);
            EXPECT_EQ(rep.protocol_id, MATTER_PROTOCOL_SECURE_CHANNEL);
            EXPECT_EQ(rep.protocol_code, c.code);
            MatterCaseSession s;
            EXPECT_FALSE(matter_case_responder_session(dev.r, &s));
            /* Over: nothing more is taken. */
            EXPECT_EQ(dev.handle(MATTER_SC_CASE_SIGMA3, Bytes{0x15, 0x18}), MatterCaseActionFailed);
        });
    }
}

TEST(MatterCaseResponder, MessagesOutOfOrderOrMalformed) {
    kelo_test::run_firmware([] {
        /* A Sigma1 for fabric A whose ephemeral key is not a point of the curve. */
        CaseInitiator ini(matter_testing::case_fabric_a(), 0x3333);
        // Starts from a valid message so that the destination still matches fabric A. The lookup
        // then succeeds and the key itself is what gets refused, with INVALID_PARAMETER and not
        // NO_SHARED_TRUST_ROOTS.
        Bytes off_curve = ini.sigma1();
        // The key starts at 1 + 35 + 4 + 35 + 3 = 78: opening byte, random, session id,
        // destination, and the key's own three-byte header. The assertion stops the test if the
        // encoding shifts, before other fields are overwritten.
        ASSERT_EQ(off_curve[78], 0x04);
        // Overwrites the 64 bytes of X and Y and keeps the 04 prefix, so a check of length or
        // prefix alone would not catch it.
        for(size_t i = 79; i < 79 + 64; i++) off_curve[i] = 0x44;
        struct Case {
            const char* name;
            uint8_t opcode;
            Bytes payload;
            MatterCaseAction expected;
            uint16_t code;
        };
        // The early Sigma3 is well-formed TLV, 0x11 = 17 bytes under tag 1, so its place in the
        // exchange is what is tested. The status report is little-endian: general code 1, protocol
        // 0, protocol code 2. It gets no answer, and the 0 in its row is not compared.
        const Case cases[] = {
            {"Sigma3 first", MATTER_SC_CASE_SIGMA3, hex("1530011100112233445566778899aabbccddeeff0018"),
             MatterCaseActionFailed, MATTER_SC_CODE_INVALID_PARAMETER},
            {"empty Sigma1", MATTER_SC_CASE_SIGMA1, {}, MatterCaseActionFailed, MATTER_SC_CODE_INVALID_PARAMETER},
            {"Sigma1 of garbage", MATTER_SC_CASE_SIGMA1, hex("ffffffff"), MatterCaseActionFailed,
             MATTER_SC_CODE_INVALID_PARAMETER},
            {"matter.js Sigma1 for another node", MATTER_SC_CASE_SIGMA1, hex(kSigma1), MatterCaseActionFailed,
             MATTER_SC_CODE_NO_SHARED_TRUST_ROOTS},
            {"Sigma1 with a key off the curve", MATTER_SC_CASE_SIGMA1, off_curve, MatterCaseActionFailed,
             MATTER_SC_CODE_INVALID_PARAMETER},
            {"PASE message", MATTER_SC_PBKDF_PARAM_REQUEST, hex("1518"), MatterCaseActionFailed,
             MATTER_SC_CODE_INVALID_PARAMETER},
            {"controller's status report", MATTER_SC_STATUS_REPORT, hex("0100000000000200"), MatterCaseActionNone, 0},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A new responder for each row, since one that has failed refuses whatever comes next.
            Responder dev({&matter_testing::case_fabric_a()});
            EXPECT_EQ(dev.handle(c.opcode, c.payload), c.expected);
            if(c.expected == MatterCaseActionFailed) {
                EXPECT_EQ(dev.status().protocol_code, c.code);
            } else {
                EXPECT_TRUE(dev.reply.empty());
            }
        }
    });
}

/* A Sigma3 for a Sigma2 the device did not send (a second attempt's Sigma2 mixed up with the
 * first): it does not decrypt, and the first attempt is not disturbed. */
TEST(MatterCaseResponder, TwoAttemptsDoNotMix) {
    kelo_test::run_firmware([] {
        Responder one({&matter_testing::case_fabric_a()}), two({&matter_testing::case_fabric_a()});
        // Both responders start from seed 5 and would draw the same random values, so this has to
        // change before the second one handles its Sigma1.
        two.seed = 77;
        CaseInitiator a(matter_testing::case_fabric_a(), 0xA), b(matter_testing::case_fabric_a(), 0xB, 9);
        std::string why;
        ASSERT_EQ(one.handle(MATTER_SC_CASE_SIGMA1, a.sigma1()), MatterCaseActionReply);
        ASSERT_TRUE(a.sigma2(one.reply, &why)) << why;
        ASSERT_EQ(two.handle(MATTER_SC_CASE_SIGMA1, b.sigma1()), MatterCaseActionReply);
        ASSERT_TRUE(b.sigma2(two.reply, &why)) << why;
        // The wrong delivery comes first and the right one after it. In the other order, the
        // success would say nothing about whether the failed attempt had disturbed the first.
        EXPECT_EQ(two.handle(MATTER_SC_CASE_SIGMA3, a.sigma3()), MatterCaseActionFailed);
        ASSERT_EQ(one.handle(MATTER_SC_CASE_SIGMA3, a.sigma3()), MatterCaseActionEstablished);
        MatterCaseSession s;
        ASSERT_TRUE(matter_case_responder_session(one.r, &s));
        const MatterSessionKeys k = a.keys();
        EXPECT_EQ(0, memcmp(&k, &s.keys, sizeof k));
    });
}

/* A full establishment leaves a record; a Sigma1 that proves it knows the record's secret gets
 * Sigma2_Resume and, on its success report, a session with the same peer and fresh keys; one
 * that does not (wrong secret, unknown id) gets a full Sigma2; a failure report ends it. */
TEST(MatterCaseResponder, ResumesASessionItKnows) {
    kelo_test::run_firmware([] {
        const CaseTestFabric& f = matter_testing::case_fabric_b();
        MatterCaseResumption record;
        Bytes shared;
        {
            // This device lives only inside the block. What the later attempts resume from is the
            // copied record and the initiator's secret, not state kept in a responder.
            Responder dev({&f});
            CaseInitiator ini(f, 0x10);
            ASSERT_EQ(dev.handle(MATTER_SC_CASE_SIGMA1, ini.sigma1()), MatterCaseActionReply);
            std::string why;
            ASSERT_TRUE(ini.sigma2(dev.reply, &why)) << why;
            ASSERT_EQ(dev.handle(MATTER_SC_CASE_SIGMA3, ini.sigma3()), MatterCaseActionEstablished);
            MatterCaseSession s;
            ASSERT_TRUE(matter_case_responder_session(dev.r, &s));
            EXPECT_FALSE(s.resumed);
            record = s.resumption;
            shared = ini.shared_secret();
            // The initiator learned this id from Sigma2, so both sides now name the record alike;
            // the next line checks the same for the secret.
            EXPECT_EQ(Bytes(record.resumption_id, record.resumption_id + 16), ini.responder_resumption_id());
            EXPECT_EQ(Bytes(record.shared_secret, record.shared_secret + 32), shared);
            EXPECT_EQ(record.peer_node_id, f.controller_node_id);
            // The index is 1 here because B is the only fabric of this device; with A listed
            // before it, it is 2.
            EXPECT_EQ(record.fabric_index, 1);
        }
        const Bytes id(record.resumption_id, record.resumption_id + 16);
        enum class Kind { Resumes, WrongSecret, UnknownId, InitiatorFails };
        for(Kind kind : {Kind::Resumes, Kind::WrongSecret, Kind::UnknownId, Kind::InitiatorFails}) {
            SCOPED_TRACE((int)kind);
            Responder dev({&f});
            // Put in after construction, but before Sigma1, when the lookup through find_record
            // takes place.
            dev.records = {record};
            CaseInitiator ini(f, 0x20, 77);
            Bytes secret = shared, rid = id;
            // One flipped bit is enough. With the wrong secret the id is found but the MIC does
            // not verify; with the unknown id the secret is right but no record matches.
            if(kind == Kind::WrongSecret) secret[0] ^= 1;
            if(kind == Kind::UnknownId) rid[15] ^= 1;
            ini.resume(secret, rid);
            ASSERT_EQ(dev.handle(MATTER_SC_CASE_SIGMA1, ini.sigma1()), MatterCaseActionReply);
            std::string why;
            if(kind == Kind::WrongSecret || kind == Kind::UnknownId) {
                // A full Sigma2 and a Sigma2_Resume both return MatterCaseActionReply, so the
                // opcode is what shows the fallback.
                EXPECT_EQ(dev.op, MATTER_SC_CASE_SIGMA2) << "a full establishment instead";
                continue;
            }
            ASSERT_EQ(dev.op, MATTER_SC_CASE_SIGMA2_RESUME);
            EXPECT_EQ(dev.device.lookups, 0) << "resuming needs no destination lookup";
            ASSERT_TRUE(ini.sigma2_resume(dev.reply, &why)) << why;
            EXPECT_EQ(ini.peer_session_id(), 0x4321);
            EXPECT_NE(ini.responder_resumption_id(), id) << "a new resumption id";
            // On resumption the initiator closes the exchange with a status report instead of a
            // Sigma3. The same report is built for both outcomes, and only its codes differ.
            uint8_t report[MATTER_STATUS_REPORT_SIZE];
            const MatterStatusReport rep = {kind == Kind::Resumes ? (uint16_t)MATTER_GENERAL_SUCCESS
                                                                   : (uint16_t)MATTER_GENERAL_FAILURE,
                                            MATTER_PROTOCOL_SECURE_CHANNEL,
                                            kind == Kind::Resumes ? (uint16_t)MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS
                                                                  : (uint16_t)MATTER_SC_CODE_INVALID_PARAMETER};
            matter_status_report_encode(&rep, report);
            MatterCaseSession s;
            if(kind == Kind::InitiatorFails) {
                // A failure report ends the attempt without an answer, so the action is None and
                // not Failed, and no session may be left behind.
                EXPECT_EQ(dev.handle(MATTER_SC_STATUS_REPORT, Bytes(report, report + sizeof report)), MatterCaseActionNone);
                EXPECT_FALSE(matter_case_responder_session(dev.r, &s));
                continue;
            }
            // The session becomes readable only now, after the initiator has confirmed it. Sending
            // Sigma2_Resume was not enough.
            ASSERT_EQ(dev.handle(MATTER_SC_STATUS_REPORT, Bytes(report, report + sizeof report)), MatterCaseActionResumed);
            EXPECT_TRUE(dev.reply.empty());
            ASSERT_TRUE(matter_case_responder_session(dev.r, &s));
            EXPECT_TRUE(s.resumed);
            const MatterSessionKeys k = ini.resumed_keys();
            EXPECT_EQ(0, memcmp(&k, &s.keys, sizeof k));
            // No certificate was sent in this exchange, so the peer's node id and tags have to
            // come from the record.
            EXPECT_EQ(s.peer_node_id, f.controller_node_id);
            EXPECT_EQ(s.peer_cats[0], f.controller_cats[0]);
            EXPECT_EQ(s.fabric_index, 1);
            EXPECT_EQ(s.local_node_id, f.device_node_id);
            EXPECT_EQ(s.peer_session_id, 0x20);
            // resumed_id is the id that was just used, while resumption holds the new one. An
            // owner needs both to replace the old record with its successor.
            EXPECT_EQ(Bytes(s.resumed_id, s.resumed_id + 16), id);
            EXPECT_EQ(Bytes(s.resumption.resumption_id, s.resumption.resumption_id + 16), ini.responder_resumption_id());
            // The secret carries over from the first establishment; the id changes with each
            // resumption.
            EXPECT_EQ(0, memcmp(s.resumption.shared_secret, record.shared_secret, 32));
        }
    });
}

/* Misuse by the owner is a check failure with its report. */
TEST(MatterCaseResponderDeathTest, MisuseIsACheckFailure) {
    // An empty Sigma1 is normally answered with a failure status. Here the 64-byte buffer must
    // stop the run instead, so its size is checked even when the message is bad.
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          Responder dev({&matter_testing::case_fabric_a()});
                          uint8_t small[64];
                          uint8_t op = 0;
                          size_t n = 0;
                          matter_case_responder_handle(dev.r, MATTER_SC_CASE_SIGMA1, nullptr, 0, &op, small,
                                                       sizeof small, &n);
                      }),
                      "\\[CRASH\\]\\[Test\\] CASE: reply buffer too small");
    /* The owner's fabric lookup said yes but gave no operational certificate. */
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          uint32_t seed = 1;
                          // The two trailing members for the record lookup are left out and so
                          // become null, which sets up a device without resumption.
                          const MatterCaseConfig config = {
                              7, test_rng, &seed,
                              [](void*, const uint8_t*, const uint8_t*, MatterCaseFabric* out) {
                                  // Zeroing the result and returning true claims a fabric whose
                                  // certificate fields are all empty, which breaks what the lookup
                                  // promises.
                                  memset(out, 0, sizeof *out);
                                  return true;
                              },
                              matter_testing::case_device_sign, nullptr, 0, 0};
                          // Not freed, because the run is expected to end inside the handle call
                          // below.
                          MatterCaseResponder* r = matter_case_responder_alloc(&config);
                          CaseInitiator ini(matter_testing::case_fabric_a(), 1);
                          const Bytes s1 = ini.sigma1();
                          uint8_t reply[MATTER_CASE_REPLY_MAX];
                          uint8_t op = 0;
                          size_t n = 0;
                          matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA1, s1.data(), s1.size(), &op, reply,
                                                       sizeof reply, &n);
                      }),
                      "\\[CRASH\\]\\[Test\\] CASE: fabric without its operational certificate");
}

}  // namespace
