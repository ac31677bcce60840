/* The protocol layer against matter.js, the independent peer: the same SPAKE2+ exchange
 * (verifier, shares, shared secret, both confirmations), the same AES-CCM sealing and the same
 * TLV, byte for byte. The peer runs as `node vectors.mjs` and is installed by the bootstrap the
 * first time these tests run; without it (no network) the tests skip and say so. CASE: matter.js
 * plays the controller on the device's Sigma2 (checks it, writes Sigma3) and derives the same
 * session keys as the device's responder; and on a resumption (its resume MIC accepted, the
 * device's Sigma2_Resume checked, the same resumed keys). The interaction server's reports of
 * the whole data model: every value decodes and validates with the type matter.js's data model
 * gives it. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "case/testing/matter_case_testing.h"
#include "interaction/testing/matter_interaction_testing.h"
#include "matter_case.h"
#include "matter_cert.h"
#include "matter_crypto.h"
#include "matter_dnssd.h"
#include "matter_im.h"
#include "matter_message.h"
#include "matter_tlv.h"
#include "tlv/testing/matter_tlv_testing.h"
#include "dnssd/testing/matter_dnssd_testing.h"

// mbed TLS links against this hook by its C name, so it needs C linkage. It fills the buffer with
// one constant byte, reports the full length and returns 0 for success, so entropy gathered
// through it is the same on each run.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x3C, len);
    *olen = len;
    return 0;
}

namespace {

using matter_testing::Bytes;
using matter_testing::to_hex;
using Values = std::map<std::string, std::string>;

/* Installs the peer if needed; the reason when it cannot be had. */
std::string peer_missing() {
    // A function-local static is initialised once per process, so the bootstrap runs for the first
    // test that asks and later tests reuse the outcome. A failure is kept too: after one failed
    // install the remaining tests skip without another try. An empty string means the peer is
    // there.
    static std::string reason = [] {
        const std::string cmd = std::string(Q73_BOOTSTRAP) + " --matter-peer >/dev/null 2>&1";
        // Any non-zero result counts as a failure, including the -1 that system gives when no
        // child could be created. The command's own output is discarded, which is why the returned
        // reason tells the reader which command to run by hand.
        if(system(cmd.c_str()) != 0) {
            return std::string("the matter.js peer could not be installed (no network or no npm?): run "
                               "tools/bootstrap.sh --matter-peer to see why");
        }
        return std::string();
    }();
    return reason;
}

/* Runs one request of the peer; its name=hex lines. */
Values peer(const std::string& args) {
    // The arguments are joined into a shell command without quoting, so the shell splits them at
    // spaces. Callers therefore pass plain hex, numbers and names, and mark an absent value with a
    // placeholder instead of an empty string.
    const std::string cmd = std::string("cd ") + Q73_MATTER_PEER_DIR + " && node vectors.mjs " + args;
    FILE* f = popen(cmd.c_str(), "r");
    Values v;
    // A failed popen gives an empty map and no test failure here, which is one reason callers
    // check for an expected name before they read values with at().
    if(!f) return v;
    // One fgets call takes at most 4095 characters. A longer line would come in pieces, and a
    // piece without an equals sign is dropped below, so a name=value line has to fit in this
    // buffer.
    char line[4096];
    while(fgets(line, sizeof line, f)) {
        std::string s(line);
        while(!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // The split is at the first equals sign, so a value may hold more of them. A line such as
        // "record2=... 16 D=3840,CM=1" gives the name "record2" and leaves "D=3840,CM=1" whole in
        // the value. A line without an equals sign is passed over, and a repeated name keeps its
        // last value.
        const size_t eq = s.find('=');
        if(eq != std::string::npos) v[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // pclose waits for the child and returns a wait status, not an exit code, so both macros are
    // needed: a child killed by a signal must also count as failed. The check is an EXPECT because
    // ASSERT returns without a value and cannot be used in a function that returns one.
    const int status = pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer failed: " << cmd;
    return v;
}

// This has to be a macro because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and let the test body carry on. The do/while wrapper makes it
// one statement that takes a semicolon.
#define REQUIRE_PEER()                                 \
    do {                                               \
        const std::string why = peer_missing();        \
        if(!why.empty()) GTEST_SKIP() << why;          \
    } while(0)

// Both ends of the exchange run on our side with fixed scalars, then the intermediate values are
// compared as well as the final key. A mismatch thus shows the step where the two implementations
// part: w0 and w1, the shares, the key or the confirmations.
TEST(MatterPeerInterop, Spake2pAgreesWithMatterJs) {
    REQUIRE_PEER();
    struct Case {
        uint32_t passcode;
        const char* salt;
        uint32_t iterations;
        const char* context;
        const char* x;
        const char* y;
    };
    // The two cases differ in salt length (16 and 32 bytes), in context length (4 and 32 bytes)
    // and in iteration count. The second also uses 1, the smallest non-zero scalar, for x.
    const Case cases[] = {
        {20202021, "5350414b453250204b65792053616c74", 1000, "00112233",
         "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539",
         "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3"},
        {34567890, "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0", 2500,
         "6b2a59c1e8d5f0a3b7c4e9d2f1a0b3c6d5e8f7a0b1c2d3e4f5a6b7c8d9e0f1a2",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.passcode);
        const Values js = peer("spake2p " + std::to_string(c.passcode) + " " + c.salt + " " +
                               std::to_string(c.iterations) + " " + c.context + " " + c.x + " " + c.y);
        // The presence of cB stands for a usable reply. Stopping here keeps the at() calls further
        // down from throwing on an empty map and reports a clear failure instead.
        ASSERT_EQ(js.count("cB"), 1u);
        // The results are collected outside the lambda and compared after the firmware run. An
        // ASSERT inside the lambda leaves only the lambda, so the comparison still runs then; a
        // value that was not reached reads as an empty string and fails against the peer's.
        Values ours;
        kelo_test::run_firmware([&] {
            const Bytes salt = matter_testing::hex(c.salt), context = matter_testing::hex(c.context), x = matter_testing::hex(c.x),
                        y = matter_testing::hex(c.y);
            uint8_t w0[32], w1[32], verifier[97];
            ASSERT_EQ(matter_spake2p_w0w1(c.passcode, salt.data(), salt.size(), c.iterations, w0, w1),
                      MatterCryptoStatusOk);
            ASSERT_EQ(matter_spake2p_verifier(c.passcode, salt.data(), salt.size(), c.iterations, verifier),
                      MatterCryptoStatusOk);
            ours["w0"] = to_hex(w0, 32);
            ours["w1"] = to_hex(w1, 32);
            // The verifier is 97 bytes, and L, an uncompressed P-256 point of 65 bytes, follows
            // the first 32: 32 + 65 = 97.
            ours["L"] = to_hex(verifier + 32, 65);
            MatterSpake2p* p = matter_spake2p_alloc();
            MatterSpake2p* v = matter_spake2p_alloc();
            // The prover is given w0 and w1, while the verifier below gets just the 97-byte record
            // and never w1 itself. Context and the two empty identities must be the same on both
            // sides, since they enter the transcript from which the keys and confirmations are
            // derived.
            ASSERT_EQ(matter_spake2p_begin_prover(p, context.data(), context.size(), nullptr, 0, nullptr, 0, w0, w1),
                      MatterCryptoStatusOk);
            ASSERT_EQ(matter_spake2p_begin_verifier(v, context.data(), context.size(), nullptr, 0, nullptr, 0,
                                                    verifier),
                      MatterCryptoStatusOk);
            uint8_t X[65], Y[65], ca[32], cb[32], ke_p[16], ke_v[16];
            // Fixed scalars stand in for random ones so that the shares X and Y can be compared
            // with the peer's, which is given the same x and y.
            ASSERT_EQ(matter_spake2p_compute_share_with_scalar(p, x.data(), X), MatterCryptoStatusOk);
            ASSERT_EQ(matter_spake2p_compute_share_with_scalar(v, y.data(), Y), MatterCryptoStatusOk);
            // The shares cross over here: the verifier works from the prover's X and the prover
            // from the verifier's Y. Both must have computed their own share first, because it is
            // part of the transcript too.
            ASSERT_EQ(matter_spake2p_compute_keys(v, X, 65), MatterCryptoStatusOk);
            ASSERT_EQ(matter_spake2p_compute_keys(p, Y, 65), MatterCryptoStatusOk);
            matter_spake2p_confirmation(v, cb);
            ASSERT_EQ(matter_spake2p_check_peer_confirmation(p, cb, 32), MatterCryptoStatusOk);
            matter_spake2p_confirmation(p, ca);
            ASSERT_EQ(matter_spake2p_check_peer_confirmation(v, ca, 32), MatterCryptoStatusOk);
            // The key is taken from both ends and compared under two names, so a fault on one side
            // shows up even when the other side agrees with matter.js.
            matter_spake2p_shared_key(p, ke_p);
            matter_spake2p_shared_key(v, ke_v);
            ours["X"] = to_hex(X, 65);
            ours["Y"] = to_hex(Y, 65);
            ours["cA"] = to_hex(ca, 32);
            ours["cB"] = to_hex(cb, 32);
            ours["Ke"] = to_hex(ke_p, 16);
            ours["Ke_verifier"] = to_hex(ke_v, 16);
            matter_spake2p_free(p);
            matter_spake2p_free(v);
        });
        for(const char* name : {"w0", "w1", "L", "X", "Y", "Ke", "Ke_verifier", "cA", "cB"}) {
            EXPECT_EQ(ours[name], js.at(name)) << name;
        }
    }
}

TEST(MatterPeerInterop, MessageSealingAgreesWithMatterJs) {
    REQUIRE_PEER();
    const std::string key = "5eded244e5532b3cdc23409dbad052d2";
    // The nonce is 13 bytes and the key 16. The encrypt call below receives neither length, so
    // these sizes are a precondition of that call.
    const std::string nonce = "00785634128877665544332211";
    const std::string aad = "0034120078563412";
    const std::string plain = "05080000010015300001182403043501";
    const Values js = peer("ccm " + key + " " + nonce + " " + aad + " " + plain);
    ASSERT_EQ(js.count("sealed"), 1u);
    kelo_test::run_firmware([&] {
        const Bytes k = matter_testing::hex(key), n = matter_testing::hex(nonce), a = matter_testing::hex(aad), p = matter_testing::hex(plain);
        // CCM adds no padding, so the ciphertext is as long as the plaintext. Our function writes
        // the 16-byte tag to its own buffer, whereas the peer returns both joined: 16 bytes of
        // plaintext give 32 sealed bytes, or 64 hex digits.
        Bytes sealed(p.size()), tag(16);
        ASSERT_EQ(matter_aes_ccm_encrypt(k.data(), n.data(), a.data(), a.size(), p.data(), p.size(),
                                         sealed.data(), tag.data()),
                  MatterCryptoStatusOk);
        EXPECT_EQ(to_hex(sealed) + to_hex(tag), js.at("sealed"));
    });
}

TEST(MatterPeerInterop, TlvAgreesWithMatterJs) {
    REQUIRE_PEER();
    const Values js = peer("tlv");
    ASSERT_EQ(js.count("sample"), 1u);
    const Bytes theirs = matter_testing::hex(js.at("sample"));

    /* Our writer gives the same bytes for the same structure. */
    uint8_t buf[256];
    // The results of the single put calls are not looked at. The status from finish and the
    // comparison of the bytes decide whether the writing succeeded.
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf, sizeof buf);
    const MatterTlvTag anon = matter_tlv_tag_anonymous();
    matter_tlv_start_container(&w, anon, MatterTlvTypeStructure);
    // The literal is split because a hex escape takes as many hex digits as follow: without the
    // break, the c of "che" would be read into the escape. The length counts bytes, not letters:
    // K, two bytes for the umlaut, then c, h and e make 6.
    matter_tlv_put_utf8(&w, matter_tlv_tag_context(0), "K\xc3\xbc" "che", 6);
    // The numbers also test the choice of width: 300 does not fit in one byte, -70000 does not fit
    // in a signed 16-bit integer, and the value under tag 5 needs eight bytes. Equal output
    // requires both writers to choose the same encodings.
    matter_tlv_put_uint(&w, matter_tlv_tag_context(1), 300);
    matter_tlv_put_int(&w, matter_tlv_tag_context(2), -70000);
    matter_tlv_put_bool(&w, matter_tlv_tag_context(3), true);
    const uint8_t blob[] = {0xde, 0xad, 0xbe, 0xef};
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), blob, 4);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(5), 0x1122334455667788ULL);
    matter_tlv_start_container(&w, matter_tlv_tag_context(6), MatterTlvTypeArray);
    for(unsigned v : {1u, 2u, 250u}) matter_tlv_put_uint(&w, anon, v);
    matter_tlv_end_container(&w);
    matter_tlv_put_null(&w, matter_tlv_tag_context(7));
    matter_tlv_start_container(&w, matter_tlv_tag_context(8), MatterTlvTypeStructure);
    matter_tlv_put_utf8(&w, matter_tlv_tag_context(0), "x", 1);
    matter_tlv_end_container(&w);
    matter_tlv_end_container(&w);
    size_t len = 0;
    ASSERT_EQ(matter_tlv_writer_finish(&w, &len), MatterTlvStatusOk);
    EXPECT_EQ(to_hex(buf, len), js.at("sample"));

    /* Our reader finds every field of theirs. */
    MatterTlvReader r;
    // The reader starts before the first element, so it must step onto the outer structure before
    // it can enter it. Reads inside the structure move forward, so the fields are asked for in
    // ascending tag order.
    matter_tlv_reader_init(&r, theirs.data(), theirs.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    char name[16];
    ASSERT_EQ(matter_tlv_next_tagged(&r, matter_tlv_tag_context(0)), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_get_string(&r, name, sizeof name, nullptr), MatterTlvStatusOk);
    EXPECT_STREQ(name, "K\xc3\xbc" "che");
    uint16_t count = 0;
    ASSERT_EQ(matter_tlv_next_tagged(&r, matter_tlv_tag_context(1)), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_get_u16(&r, &count), MatterTlvStatusOk);
    EXPECT_EQ(count, 300);
    // From tag 1 the search has to pass over tags 2 to 4, and the later one for tag 7 has to pass
    // over the whole array under tag 6.
    ASSERT_EQ(matter_tlv_find(&r, matter_tlv_tag_context(5)), MatterTlvStatusOk);
    uint64_t node = 0;
    ASSERT_EQ(matter_tlv_get_uint(&r, &node), MatterTlvStatusOk);
    EXPECT_EQ(node, 0x1122334455667788ULL);
    ASSERT_EQ(matter_tlv_find(&r, matter_tlv_tag_context(7)), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeNull);
    // The structure under tag 8 has not been read at this point. Leaving the outer container must
    // skip it, so that the next step finds the end of the input and not a leftover member.
    ASSERT_EQ(matter_tlv_exit_container(&r), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusEnd);
}

TEST(MatterPeerInterop, InteractionModelMessagesAgreeWithMatterJs) {
    REQUIRE_PEER();
    const Values js = peer("im");
    ASSERT_EQ(js.count("invoke_response"), 1u);
    // One buffer serves the four messages in turn, so each is compared with the peer's before the
    // next is encoded over it.
    uint8_t buf[256];
    size_t len = 0;
    // The present bits decide which fields count in a path. With has_attribute false the attribute
    // number is stored but its bit stays clear, so path(0, 0x28, 0, false) names the whole cluster
    // and not attribute 0.
    auto path = [](uint16_t e, uint32_t c, uint32_t a, bool has_attribute) {
        MatterImAttributePath p = {};
        p.present = MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER | (has_attribute ? MATTER_IM_PATH_ATTRIBUTE : 0);
        p.endpoint = e;
        p.cluster = c;
        p.attribute = a;
        return p;
    };
    const MatterImAttributePath paths[] = {path(1, 6, 0, true), path(0, 0x28, 0, false)};
    ASSERT_EQ(matter_im_read_request_encode(paths, 2, true, buf, sizeof buf, &len), MatterImStatusOk);
    EXPECT_EQ(to_hex(buf, len), js.at("read"));
    const Bytes theirs = matter_testing::hex(js.at("read"));
    MatterImReadRequest req;
    ASSERT_EQ(matter_im_read_request_decode(theirs.data(), theirs.size(), &req), MatterImStatusOk);
    EXPECT_EQ(req.path_count, 2u);

    const MatterImCommandPath toggle = {1, 6, 2};
    // An empty TLV structure for the command's fields: 0x15 opens an anonymous structure and 0x18
    // closes it. The encoder takes the fields as ready-made TLV.
    const uint8_t empty[] = {0x15, 0x18};
    ASSERT_EQ(matter_im_invoke_request_encode(&toggle, empty, 2, false, buf, sizeof buf, &len), MatterImStatusOk);
    EXPECT_EQ(to_hex(buf, len), js.at("invoke"));

    MatterImReportWriter rw;
    matter_im_report_begin(&rw, buf, sizeof buf, 0x11223344);
    const MatterImAttributePath on_off = path(1, 6, 0, true);
    // The attribute's value is handed over already encoded as well: one byte, an anonymous boolean
    // true.
    const uint8_t on[] = {0x09};
    matter_im_report_add_data(&rw, &on_off, 0xab, on, 1);
    ASSERT_EQ(matter_im_report_end(&rw, false, true, &len), MatterImStatusOk);
    EXPECT_EQ(to_hex(buf, len), js.at("report"));

    const MatterImStatusIB ok = {MATTER_IM_SUCCESS, false, 0};
    ASSERT_EQ(matter_im_invoke_response_status_encode(&toggle, &ok, buf, sizeof buf, &len), MatterImStatusOk);
    EXPECT_EQ(to_hex(buf, len), js.at("invoke_response"));
}

TEST(MatterPeerInterop, FreshFabricCertificatesConvertAndVerify) {
    REQUIRE_PEER();
    const Values js = peer("certs");
    ASSERT_EQ(js.count("noc_der"), 1u);
    kelo_test::run_firmware([&] {
        MatterCert certs[3];
        Bytes tlv[3];
        const char* names[3] = {"rcac", "icac", "noc"};
        for(int i = 0; i < 3; i++) {
            SCOPED_TRACE(names[i]);
            tlv[i] = matter_testing::hex(js.at(names[i]));
            ASSERT_EQ(matter_cert_decode(tlv[i].data(), tlv[i].size(), &certs[i]), MatterCertStatusOk);
            uint8_t der[MATTER_CERT_DER_MAX];
            size_t len = 0;
            // A Matter certificate's signature covers the X.509 DER form, not the TLV form that is
            // sent. The conversion therefore has to be exact to the byte, or a genuine signature
            // would not verify.
            ASSERT_EQ(matter_cert_to_der(&certs[i], der, sizeof der, &len), MatterCertStatusOk);
            EXPECT_EQ(to_hex(der, len), js.at(std::string(names[i]) + "_der"));
        }
        // The order of names above fixes the indices used here: the root is checked with its own
        // key, the intermediate with the root's, and the node certificate with the intermediate's.
        EXPECT_EQ(matter_cert_verify(&certs[0], certs[0].public_key), MatterCertStatusOk);
        EXPECT_EQ(matter_cert_verify(&certs[1], certs[0].public_key), MatterCertStatusOk);
        EXPECT_EQ(matter_cert_verify(&certs[2], certs[1].public_key), MatterCertStatusOk);
    });
}

TEST(MatterPeerInterop, DnssdAnswersReadByMatterJs) {
    REQUIRE_PEER();
    MatterDnssdConfig c = matter_dnssd_testing::sample_config();
    c.operational_count = 1;
    // The instance name is built from these two numbers, each as 16 upper-case hex digits with
    // leading zeros. 0xABCD0001 becomes 00000000ABCD0001 in the name expected below.
    c.operational[0] = {0x87E1B004E235A130ULL, 0xABCD0001ULL};
    struct Case {
        const char* name;
        int type;
        std::vector<std::string> records;
    };
    const std::string inst = "A1B2C3D4E5F60708._matterc._udp.local";
    const std::string op = "87E1B004E235A130-00000000ABCD0001._matter._tcp.local";
    const std::string srv = "0 0 5540 0211223344556677.local";
    const std::string txt = "D=3840,CM=1,VP=65521+32768,SII=500,SAI=300,PH=33";
    const std::string aaaa = "0211223344556677.local 28 fe80::211:22ff:fe33:4455";
    // Expected records are written as name, type number and data; the types are 12 for PTR, 33 for
    // SRV, 16 for TXT and 28 for AAAA. The subtype _S15 follows from D=3840: the short
    // discriminator is the top four of its twelve bits, and 3840 >> 8 is 15.
    const Case cases[] = {
        {"_S15._sub._matterc._udp.local", 12,
         {"_S15._sub._matterc._udp.local 12 " + inst, inst + " 33 " + srv, inst + " 16 " + txt, aaaa}},
        {"_matterc._udp.local", 12,
         {"_matterc._udp.local 12 " + inst, inst + " 33 " + srv, inst + " 16 " + txt, aaaa}},
        {"_I87E1B004E235A130._sub._matter._tcp.local", 12,
         {"_I87E1B004E235A130._sub._matter._tcp.local 12 " + op, op + " 33 " + srv, op + " 16 SII=500,SAI=300", aaaa}},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Values q = peer(std::string("dns-query ") + k.name + " " + std::to_string(k.type));
        ASSERT_EQ(q.count("query"), 1u);
        const Bytes query = matter_testing::hex(q.at("query"));
        Bytes answer;
        kelo_test::run_firmware([&] {
            uint8_t out[1500];
            bool unicast = false;
            const size_t n = matter_dnssd_respond(&c, query.data(), query.size(), out, sizeof out, &unicast);
            EXPECT_TRUE(unicast);
            answer.assign(out, out + n);
        });
        ASSERT_FALSE(answer.empty());
        const Values js = peer("dns-decode " + to_hex(answer));
        EXPECT_EQ(js.count("invalid"), 0u);
        // The count is checked before the contents, so a surplus record fails as surely as a
        // missing one. The loop then compares by index, which makes the order of the records part
        // of what is tested.
        ASSERT_EQ(js.size(), k.records.size());
        for(size_t i = 0; i < k.records.size(); i++) {
            EXPECT_EQ(js.at("record" + std::to_string(i)), k.records[i]);
        }
    }
}

TEST(MatterPeerInterop, FreshFabricIdentifiersAgreeWithMatterJs) {
    REQUIRE_PEER();
    const Values js = peer("fabric");
    ASSERT_EQ(js.count("destination_id"), 1u);
    kelo_test::run_firmware([&] {
        const Bytes rcac = matter_testing::hex(js.at("rcac")), noc = matter_testing::hex(js.at("noc"));
        MatterCert root, node;
        ASSERT_EQ(matter_cert_decode(rcac.data(), rcac.size(), &root), MatterCertStatusOk);
        ASSERT_EQ(matter_cert_decode(noc.data(), noc.size(), &node), MatterCertStatusOk);
        // In this fabric the root signs the node certificate directly, with no intermediate
        // between them.
        EXPECT_EQ(matter_cert_verify(&node, root.public_key), MatterCertStatusOk);
        uint64_t fabric_id = 0, node_id = 0, compressed = 0;
        ASSERT_TRUE(matter_cert_dn_get(&node.subject, MatterCertDnFabricId, &fabric_id));
        ASSERT_TRUE(matter_cert_dn_get(&node.subject, MatterCertDnNodeId, &node_id));
        // The derivation is a chain: the root key and fabric id give the compressed id, that and
        // the epoch key give the operational key, and that goes into the destination id. When
        // several checks fail, the first one is the place to look.
        ASSERT_EQ(matter_case_compressed_fabric_id(root.public_key, fabric_id, &compressed), MatterCryptoStatusOk);
        EXPECT_EQ(compressed, std::stoull(js.at("compressed_fabric_id"), nullptr, 16));
        uint8_t ipk[16], destination[32];
        // The bytes returned by hex are a temporary that lives to the end of this full expression,
        // so the pointer is good for the call but must not be kept.
        ASSERT_EQ(matter_case_operational_ipk(matter_testing::hex(js.at("epoch_key")).data(), compressed, ipk),
                  MatterCryptoStatusOk);
        EXPECT_EQ(to_hex(ipk, 16), js.at("ipk"));
        matter_case_destination_id(ipk, matter_testing::hex(js.at("random")).data(), root.public_key, fabric_id, node_id,
                                   destination);
        EXPECT_EQ(to_hex(destination, 32), js.at("destination_id"));
    });
}

// A linear congruential generator whose state belongs to the caller and moves on across calls, so
// a given seed repeats the same handshake. Bits 16 to 23 are used because the low bits of such a
// generator repeat quickly. From seed 11 the state becomes 3548745448 and the first byte is 133.
int case_rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1103515245u + 12345u;
        out[i] = (unsigned char)(*s >> 16);
    }
    return 0;
}

TEST(MatterPeerInterop, CaseResponderAgreesWithMatterJs) {
    REQUIRE_PEER();
    using matter_testing::CaseTestFabric;
    for(const CaseTestFabric* f : {&matter_testing::case_fabric_a(), &matter_testing::case_fabric_b()}) {
        SCOPED_TRACE(f->name);
        kelo_test::run_firmware([&] {
            uint32_t seed = 11;
            matter_testing::CaseDeviceFabrics device;
            // The configuration holds pointers to this object and to the seed, so both are
            // declared ahead of the responder and outlive it.
            device.fabrics = {f};
            const MatterCaseConfig config = {0x6161, case_rng, &seed, matter_testing::case_device_fabric,
                                             matter_testing::case_device_sign, &device, 500, 300};
            MatterCaseResponder* r = matter_case_responder_alloc(&config);
            matter_testing::CaseInitiator ini(*f, 0x5151, 21);
            const Bytes sigma1 = ini.sigma1();
            uint8_t reply[MATTER_CASE_REPLY_MAX];
            uint8_t op = 0;
            size_t n = 0;
            ASSERT_EQ(matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA1, sigma1.data(), sigma1.size(), &op, reply,
                                                   sizeof reply, &n),
                      MatterCaseActionReply);
            // Sigma1 comes from our test initiator, so matter.js needs that initiator's ephemeral
            // private key to carry on as the same controller. A fabric without an intermediate
            // certificate sends "-", since an empty argument would vanish in the shell and shift
            // the controller key into its place.
            const Values js = peer("case " + to_hex(ini.eph_private()) + " " + to_hex(f->ipk) + " " + to_hex(sigma1) +
                                   " " + to_hex(reply, n) + " " + to_hex(f->device_noc) + " " +
                                   to_hex(f->controller_noc) + " " + (f->icac.empty() ? "-" : to_hex(f->icac)) + " " +
                                   to_hex(f->controller_key));
            // The name is looked up with count first, so a missing verdict compares as an empty
            // string and prints the message instead of throwing from at().
            EXPECT_EQ(js.count("sigma2") ? js.at("sigma2") : "", "verified") << "matter.js refused the Sigma2";
            ASSERT_EQ(js.count("sigma3"), 1u);
            EXPECT_EQ(js.at("responder_session_id"), "6161");
            EXPECT_EQ(js.at("responder_noc"), to_hex(f->device_noc));
            const Bytes sigma3 = matter_testing::hex(js.at("sigma3"));
            EXPECT_EQ(matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA3, sigma3.data(), sigma3.size(), &op, reply,
                                                   sizeof reply, &n),
                      MatterCaseActionEstablished);
            MatterCaseSession s;
            ASSERT_TRUE(matter_case_responder_session(r, &s));
            // The key structure is compared as raw memory, so its fields must stay in the order in
            // which the peer joins the keys, with no padding between them.
            EXPECT_EQ(to_hex((const uint8_t*)&s.keys, sizeof s.keys), js.at("session_keys"));
            EXPECT_EQ(s.peer_node_id, f->controller_node_id);
            matter_case_responder_free(r);
        });
    }
}

// The responder's lookup for a resumption record, backed by a single one. It copies the record out
// when the 16-byte id matches and otherwise returns false, leaving the output untouched.
bool one_record(void* ctx, const uint8_t id[16], MatterCaseResumption* out) {
    const MatterCaseResumption* r = (const MatterCaseResumption*)ctx;
    if(memcmp(r->resumption_id, id, 16) != 0) return false;
    *out = *r;
    return true;
}

TEST(MatterPeerInterop, CaseResumptionAgreesWithMatterJs) {
    REQUIRE_PEER();
    kelo_test::run_firmware([&] {
        const matter_testing::CaseTestFabric& f = matter_testing::case_fabric_a();
        uint32_t seed = 12;
        matter_testing::CaseDeviceFabrics device;
        device.fabrics = {&f};
        // The configuration points at this variable, which is still zeroed during the first
        // handshake. Assigning the first session's record to it later is what makes that session
        // resumable.
        MatterCaseResumption record = {};
        MatterCaseConfig config = {0x7171, case_rng, &seed, matter_testing::case_device_fabric,
                                   matter_testing::case_device_sign, &device, 500, 300, one_record, &record};
        uint8_t reply[MATTER_CASE_REPLY_MAX];
        uint8_t op = 0;
        size_t n = 0;
        MatterCaseSession s;
        /* A first session, for the record. */
        MatterCaseResponder* r = matter_case_responder_alloc(&config);
        matter_testing::CaseInitiator first(f, 0x5252, 31);
        Bytes m = first.sigma1();
        ASSERT_EQ(matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA1, m.data(), m.size(), &op, reply, sizeof reply, &n),
                  MatterCaseActionReply);
        std::string why;
        ASSERT_TRUE(first.sigma2(Bytes(reply, reply + n), &why)) << why;
        m = first.sigma3();
        ASSERT_EQ(matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA3, m.data(), m.size(), &op, reply, sizeof reply, &n),
                  MatterCaseActionEstablished);
        ASSERT_TRUE(matter_case_responder_session(r, &s));
        record = s.resumption;
        matter_case_responder_free(r);

        /* The resumption, its MIC by matter.js. */
        config.local_session_id = 0x7272;
        r = matter_case_responder_alloc(&config);
        matter_testing::CaseInitiator again(f, 0x5353, 41);
        const Bytes id(record.resumption_id, record.resumption_id + 16);
        again.resume(first.shared_secret(), id);
        again.sigma1(); /* draws the initiator random */
        const std::string common = to_hex(first.shared_secret()) + " " + to_hex(again.initiator_random()) + " " + to_hex(id);
        Values js = peer("case-resume " + common);
        ASSERT_EQ(js.count("initiator_resume_mic"), 1u);
        // The MIC depends on the initiator's random, which exists only once a Sigma1 has been
        // built. One initiator is therefore used to learn the random, and a second with the same
        // arguments repeats it and sends matter.js's MIC. The check on both randoms below guards
        // that assumption.
        matter_testing::CaseInitiator resumer(f, 0x5353, 41);
        resumer.resume(first.shared_secret(), id);
        resumer.resume_mic_override = matter_testing::hex(js.at("initiator_resume_mic"));
        m = resumer.sigma1();
        ASSERT_EQ(resumer.initiator_random(), again.initiator_random());
        ASSERT_EQ(matter_case_responder_handle(r, MATTER_SC_CASE_SIGMA1, m.data(), m.size(), &op, reply, sizeof reply, &n),
                  MatterCaseActionReply);
        // A reply alone proves nothing, since the first handshake's Sigma1 was answered with the
        // same action. The opcode is what shows that the responder resumed.
        ASSERT_EQ(op, MATTER_SC_CASE_SIGMA2_RESUME) << "matter.js's MIC was refused";
        js = peer("case-resume " + common + " " + to_hex(reply, n));
        EXPECT_EQ(js.count("sigma2_resume") ? js.at("sigma2_resume") : "", "verified");
        EXPECT_EQ(js.at("responder_session_id"), "7272");
        // A resumption has no Sigma3: the initiator closes it with a success status report, and
        // the responder then reports Resumed instead of Established. The session is read after
        // that step.
        uint8_t success[MATTER_STATUS_REPORT_SIZE];
        const MatterStatusReport rep = {MATTER_GENERAL_SUCCESS, MATTER_PROTOCOL_SECURE_CHANNEL,
                                        MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS};
        matter_status_report_encode(&rep, success);
        ASSERT_EQ(matter_case_responder_handle(r, MATTER_SC_STATUS_REPORT, success, sizeof success, &op, reply,
                                               sizeof reply, &n),
                  MatterCaseActionResumed);
        ASSERT_TRUE(matter_case_responder_session(r, &s));
        EXPECT_EQ(to_hex((const uint8_t*)&s.keys, sizeof s.keys), js.at("session_keys"));
        matter_case_responder_free(r);
    });
}

}  // namespace

TEST(MatterPeerInterop, ReportsOfTheWholeDataModelDecodeWithMatterJs) {
    REQUIRE_PEER();
    std::string reports;
    size_t values = 0;
    kelo_test::run_firmware([&] {
        matter_im_testing::Device device;
        matter_im_testing::Controller c(device, true);
        // With no present bit set, the path leaves endpoint, cluster and attribute open and so
        // matches the whole data model.
        const MatterImAttributePath everything = {};
        uint8_t buf[64];
        size_t len = 0;
        ASSERT_EQ(matter_im_read_request_encode(&everything, 1, true, buf, sizeof buf, &len), MatterImStatusOk);
        c.request(MATTER_IM_READ_REQUEST, Bytes(buf, buf + len));
        // The limit keeps a device that goes on announcing more chunks from holding the test in an
        // endless loop.
        for(int chunk = 0; chunk < 20; chunk++) {
            matter_im_testing::Msg m;
            ASSERT_TRUE(c.receive(&m));
            ASSERT_EQ(m.h.opcode, MATTER_IM_REPORT_DATA);
            reports += " " + to_hex(m.payload);
            /* Its values, and whether more chunks follow. */
            MatterTlvReader r;
            matter_tlv_reader_init(&r, m.payload.data(), m.payload.size());
            ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
            ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
            // This stays false when the message carries no such flag, which ends the loop after
            // that chunk.
            bool more = false;
            while(matter_tlv_next(&r) == MatterTlvStatusOk) {
                const uint32_t tag = matter_tlv_reader_tag(&r).number;
                if(tag == 3) matter_tlv_get_bool(&r, &more);
                if(tag != 1) continue;
                ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
                while(matter_tlv_next(&r) == MatterTlvStatusOk) {
                    /* An AttributeReportIB: data under tag 1, a status under tag 0. */
                    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
                    // Looking at the first member of each report is enough to tell data from a
                    // status. Only data counts, because the peer's verdicts are compared with this
                    // number.
                    if(matter_tlv_next(&r) == MatterTlvStatusOk && matter_tlv_reader_tag(&r).number == 1) values++;
                    ASSERT_EQ(matter_tlv_exit_container(&r), MatterTlvStatusOk);
                }
                ASSERT_EQ(matter_tlv_exit_container(&r), MatterTlvStatusOk);
            }
            if(!more) break;
            // The device waits for this acknowledgement before it sends the next chunk, so it goes
            // out on the exchange of the message just received.
            ASSERT_EQ(matter_im_status_response_encode(MATTER_IM_SUCCESS, buf, sizeof buf, &len), MatterImStatusOk);
            c.answer(m, MATTER_IM_STATUS_RESPONSE, Bytes(buf, buf + len));
        }
        c.ack_all();
    });
    const Values js = peer("report" + reports);
    // The lower bound keeps the next check from passing on nothing, as it would with no values and
    // no verdicts. Verdicts are keyed by path, so two values with the same path would leave the
    // map one entry short and fail the count.
    EXPECT_GT(values, 60u);
    EXPECT_EQ(js.size(), values) << "one verdict per value";
    for(const auto& [path, verdict] : js) {
        /* The test platform's configuration has no software version string (the device's is "3"). */
        if(path == "0/40/10") continue;
        EXPECT_EQ(verdict, "ok") << path;
    }
}
