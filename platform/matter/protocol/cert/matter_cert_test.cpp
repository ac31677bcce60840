/* Matter TLV certificates against a fabric made by matter.js (root, intermediate and node
 * certificates, their TLV and the DER matter.js signed): the same DER from the TLV, the chain's
 * signatures verified, the names read; and every malformation refused. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_cert.h"
#include "tlv/testing/matter_tlv_testing.h"
#include "matter_tlv.h"

// Stands in for the hardware entropy source that mbedTLS asks for. Each request is filled with the
// constant 0x55, so every run of the tests sees the same "random" bytes. Setting *olen to len says
// the whole request was served, and 0 is mbedTLS's success code.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x55, len);
    *olen = len;
    return 0;
}

namespace {

using matter_testing::Bytes;
using matter_testing::hex;

/* Written by matter.js 0.17.9 (CertificateAuthority with an intermediate; the node certificate
 * for fabric 0x1122334455667788, node 0xABCD0001, CASE tag 0x00010002). */
const char* const kRcac =
    "153001010024020137032414001826045491e0302605d4c78d4537062414001824070124080130094104ca7c78ee8ed0"
    "7054d4b86ffbd478043b4225b7e01714ee99eb860791a771f0ee2fdd03778883e69c6dd15d3c179313f5a0de4af30c51"
    "d135ec3d4cacd5f8881c370a3501290118240260300414db4a350c3f5df0735a197ad1b929e5621945c9d7300514db4a"
    "350c3f5df0735a197ad1b929e5621945c9d718300b402ba4db20bd1a56eb435dc11b5a90dd8339ff9f688941acfa6348"
    "16e130bbd6faf3868210068a429aa406fb897254b86d5a8e005ee323380625e0d5dc03a9a2c118";
// The validity shows the time conversion: the TLV bytes 54 91 e0 30 are little-endian 0x30E09154,
// or 820023636 seconds, which is 9491 days and 1236 seconds, so the DER time ends in 002036Z. Key
// usage changes form too: TLV 0x60 has bits 5 and 6 set, and DER numbers bits from the top of the
// byte, giving 0x04 | 0x02 = 0x06 with one unused bit. The signature's s starts with f3, so its
// DER INTEGER needs a leading 00 and is 33 bytes long.
const char* const kRcacDer =
    "308201963082013ca003020102020100300a06082a8648ce3d04030230223120301e060a2b0601040182a27c01040c10"
    "30303030303030303030303030303030301e170d3235313232363030323033365a170d3336313232333030323033365a"
    "30223120301e060a2b0601040182a27c01040c10303030303030303030303030303030303059301306072a8648ce3d02"
    "0106082a8648ce3d03010703420004ca7c78ee8ed07054d4b86ffbd478043b4225b7e01714ee99eb860791a771f0ee2f"
    "dd03778883e69c6dd15d3c179313f5a0de4af30c51d135ec3d4cacd5f8881ca3633061300f0603551d130101ff040530"
    "030101ff300e0603551d0f0101ff040403020106301d0603551d0e04160414db4a350c3f5df0735a197ad1b929e56219"
    "45c9d7301f0603551d23041830168014db4a350c3f5df0735a197ad1b929e5621945c9d7300a06082a8648ce3d040302"
    "034800304502202ba4db20bd1a56eb435dc11b5a90dd8339ff9f688941acfa634816e130bbd6fa022100f3868210068a"
    "429aa406fb897254b86d5a8e005ee323380625e0d5dc03a9a2c1";
// The issuer is attribute 0x14 (20, the root's id) with value 0, and the subject is attribute 0x13
// (19, the intermediate's id) with value 1. The authority key identifier (extension 5) repeats the
// root's subject key identifier.
const char* const kIcac =
    "153001010124020137032414001826045491e0302605d4c78d45370624130118240701240801300941049cec149cd56f"
    "e7d77a330cad8a3055a7ab00b04df46c5ddd2caf0a5f63bba62efde5721e70642b03b888f886bb4cb7421f804836b1ac"
    "fac03a7b376fce17bd56370a35012901182402603004145c2ace54ba41bc1182ad55a4e37a660f617a4caf300514db4a"
    "350c3f5df0735a197ad1b929e5621945c9d718300b40ad59881f663b22c399d77451803917821511af5e8cbb1ac525fe"
    "fe89ca08f81861358470f5d7345fd8ead05faf662f6910147f12b10994f3072b1d19e86dad7518";
// Here r starts with ad and takes the leading 00 while s, starting with 61, does not. In the root
// certificate it is the other way round, so the two vectors together cover the padding of both
// halves.
const char* const kIcacDer =
    "308201963082013ca003020102020101300a06082a8648ce3d04030230223120301e060a2b0601040182a27c01040c10"
    "30303030303030303030303030303030301e170d3235313232363030323033365a170d3336313232333030323033365a"
    "30223120301e060a2b0601040182a27c01030c10303030303030303030303030303030313059301306072a8648ce3d02"
    "0106082a8648ce3d030107034200049cec149cd56fe7d77a330cad8a3055a7ab00b04df46c5ddd2caf0a5f63bba62efd"
    "e5721e70642b03b888f886bb4cb7421f804836b1acfac03a7b376fce17bd56a3633061300f0603551d130101ff040530"
    "030101ff300e0603551d0f0101ff040403020106301d0603551d0e041604145c2ace54ba41bc1182ad55a4e37a660f61"
    "7a4caf301f0603551d23041830168014db4a350c3f5df0735a197ad1b929e5621945c9d7300a06082a8648ce3d040302"
    "0348003045022100ad59881f663b22c399d77451803917821511af5e8cbb1ac525fefe89ca08f818022061358470f5d7"
    "345fd8ead05faf662f6910147f12b10994f3072b1d19e86dad75";
// The subject holds three numeric attributes, little-endian and in this order: 0x15 the fabric id,
// 0x11 the node id, 0x16 the CASE tag. The public key is the same as the root's; only the signer
// differs, which is the intermediate.
const char* const kNoc =
    "153001010224020137032413011826045491e0302605d4c78d4537062715887766554433221126110100cdab26160200"
    "01001824070124080130094104ca7c78ee8ed07054d4b86ffbd478043b4225b7e01714ee99eb860791a771f0ee2fdd03"
    "778883e69c6dd15d3c179313f5a0de4af30c51d135ec3d4cacd5f8881c370a3501280118240201360304020401183004"
    "14db4a350c3f5df0735a197ad1b929e5621945c9d73005145c2ace54ba41bc1182ad55a4e37a660f617a4caf18300b40"
    "31208e8a0cdb221e989d97aacfd458af0f01e228cf7dd34b1d20abdb01354ae5d11893b4d8872e975251db19316166c6"
    "5fa29e8cecb48381a2daf9d1047b793718";
// The fabric and node ids become 16 hexadecimal digits (node 0xABCD0001 is "00000000ABCD0001"),
// but the CASE tag becomes 8 ("00010002"). The basic constraints are an empty SEQUENCE, because
// DER leaves out a value equal to its default and CA defaults to false. The whole certificate is
// 0x1f3 + 4 = 503 bytes, the longest of the three.
const char* const kNocDer =
    "308201f330820199a003020102020102300a06082a8648ce3d04030230223120301e060a2b0601040182a27c01030c10"
    "30303030303030303030303030303031301e170d3235313232363030323033365a170d3336313232333030323033365a"
    "305e3120301e060a2b0601040182a27c01050c10313132323333343435353636373738383120301e060a2b0601040182"
    "a27c01010c103030303030303030414243443030303131183016060a2b0601040182a27c01060c083030303130303032"
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004ca7c78ee8ed07054d4b86ffbd478043b4225b7e017"
    "14ee99eb860791a771f0ee2fdd03778883e69c6dd15d3c179313f5a0de4af30c51d135ec3d4cacd5f8881ca381833081"
    "80300c0603551d130101ff04023000300e0603551d0f0101ff04040302078030200603551d250101ff0416301406082b"
    "0601050507030206082b06010505070301301d0603551d0e04160414db4a350c3f5df0735a197ad1b929e5621945c9d7"
    "301f0603551d230418301680145c2ace54ba41bc1182ad55a4e37a660f617a4caf300a06082a8648ce3d040302034800"
    "3045022031208e8a0cdb221e989d97aacfd458af0f01e228cf7dd34b1d20abdb01354ae5022100d11893b4d8872e9752"
    "51db19316166c65fa29e8cecb48381a2daf9d1047b7937";

// The chain matter.js issued, each certificate in both forms.
struct ChainCert {
    const char* name;
    const char* tlv;
    const char* der;
};
const ChainCert kChain[] = {{"root", kRcac, kRcacDer}, {"intermediate", kIcac, kIcacDer}, {"node", kNoc, kNocDer}};

// Checks the decoder and the DER writer byte for byte against the vectors first, and only then the
// signatures: these are over the rebuilt DER, so a wrong encoding would show up there merely as a
// failed verification.
TEST(MatterCert, SameDerAsMatterJsAndTheChainVerifies) {
    kelo_test::run_firmware([] {
        for(const ChainCert& c : kChain) {
            SCOPED_TRACE(c.name);
            // Kept in a named variable because the decoded certificate points into these bytes,
            // and the DER writer reads them again for the extensions.
            const Bytes tlv = hex(c.tlv);
            MatterCert cert;
            ASSERT_EQ(matter_cert_decode(tlv.data(), tlv.size(), &cert), MatterCertStatusOk);
            uint8_t der[MATTER_CERT_DER_MAX];
            size_t len = 0;
            ASSERT_EQ(matter_cert_to_der(&cert, der, sizeof der, &len), MatterCertStatusOk);
            EXPECT_EQ(Bytes(der, der + len), hex(c.der));
            // One byte less than the length just produced, 409 for the 410-byte root: the closest
            // size that must still be refused.
            EXPECT_EQ(matter_cert_to_der(&cert, der, len - 1, &len), MatterCertStatusErrorBufferTooSmall);
        }
        // All three buffers stay alive to the end of the test, since root, ica and noc point into
        // them.
        const Bytes rt = hex(kRcac), it = hex(kIcac), nt = hex(kNoc);
        MatterCert root, ica, noc;
        ASSERT_EQ(matter_cert_decode(rt.data(), rt.size(), &root), MatterCertStatusOk);
        ASSERT_EQ(matter_cert_decode(it.data(), it.size(), &ica), MatterCertStatusOk);
        ASSERT_EQ(matter_cert_decode(nt.data(), nt.size(), &noc), MatterCertStatusOk);
        EXPECT_EQ(matter_cert_verify(&root, root.public_key), MatterCertStatusOk) << "self-signed";
        EXPECT_EQ(matter_cert_verify(&ica, root.public_key), MatterCertStatusOk);
        EXPECT_EQ(matter_cert_verify(&noc, ica.public_key), MatterCertStatusOk);
        // The root's key is a valid key, and even the one inside the node certificate, but the
        // intermediate signed it. The result has to be the signature status and not a malformed
        // one.
        EXPECT_EQ(matter_cert_verify(&noc, root.public_key), MatterCertStatusErrorSignature) << "wrong issuer";
        EXPECT_TRUE(root.is_ca);
        EXPECT_FALSE(noc.is_ca);
        uint64_t v = 0;
        ASSERT_TRUE(matter_cert_dn_get(&noc.subject, MatterCertDnFabricId, &v));
        EXPECT_EQ(v, 0x1122334455667788ULL);
        ASSERT_TRUE(matter_cert_dn_get(&noc.subject, MatterCertDnNodeId, &v));
        EXPECT_EQ(v, 0xABCD0001ULL);
        ASSERT_TRUE(matter_cert_dn_get(&noc.subject, MatterCertDnNocCat, &v));
        EXPECT_EQ(v, 0x00010002ULL);
        // The node's issuer is named by the intermediate's id, so attribute 19 is found there. The
        // next line checks the absent case: the node's subject has no root id.
        ASSERT_TRUE(matter_cert_dn_get(&noc.issuer, MatterCertDnIcacId, &v));
        EXPECT_FALSE(matter_cert_dn_get(&noc.subject, MatterCertDnRcacId, &v));

        /* One changed bit anywhere the signature covers, and it no longer verifies. */
        for(size_t at : {(size_t)4, (size_t)30, nt.size() - 80}) {
            // A fresh copy for each position, so that exactly one bit differs. Byte 4 is the
            // serial number (02 becomes 03), byte 30 the lowest byte of the fabric id (88 becomes
            // 89), and the byte 80 from the end lies in the authority key identifier, ahead of the
            // 68 bytes that the signature field and the closing byte take.
            Bytes bad = nt;
            bad[at] ^= 0x01;
            MatterCert c;
            // A change that the decoder already refuses is fine too; what must not happen is that
            // a changed certificate decodes and then verifies.
            if(matter_cert_decode(bad.data(), bad.size(), &c) == MatterCertStatusOk) {
                EXPECT_EQ(matter_cert_verify(&c, ica.public_key), MatterCertStatusErrorSignature) << "byte " << at;
            }
        }
    });
}

/* A certificate re-written field by field, with one change. */
Bytes rewrite(const Bytes& tlv, const std::function<bool(MatterTlvWriter*, MatterTlvReader*)>& change) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, tlv.data(), tlv.size());
    // The first step lands on the outer structure itself; it has to be entered before the loop can
    // see the certificate's fields.
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    // Larger than MATTER_CERT_TLV_MAX, so that a change may make the certificate grow without
    // failing here instead of in the decoder under test.
    uint8_t buf[1024];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf, sizeof buf);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    while(matter_tlv_next(&r) == MatterTlvStatusOk) {
        // The callback returns true when it has dealt with the field: what it wrote replaces the
        // field, and if it wrote nothing the field is dropped. On false the field is copied
        // unchanged under its own tag.
        if(!change(&w, &r)) matter_tlv_put_element(&w, matter_tlv_reader_tag(&r), &r);
    }
    matter_tlv_end_container(&w);
    size_t len = 0;
    EXPECT_EQ(matter_tlv_writer_finish(&w, &len), MatterTlvStatusOk);
    return Bytes(buf, buf + len);
}

// Matches by context tag alone. The cases below use it on the certificate's top-level fields: 2
// signature algorithm, 6 subject, 8 curve, 9 public key, 10 extensions, 11 signature.
bool is(MatterTlvReader* r, uint8_t tag) { return matter_tlv_tag_equal(matter_tlv_reader_tag(r), matter_tlv_tag_context(tag)); }

// Each case spoils one thing in the otherwise good node certificate, so the expected status can be
// put down to that one change. Only decoding is run; no case gets as far as a signature check.
TEST(MatterCert, MalformedCertificatesAreRefused) {
    kelo_test::run_firmware([] {
        const Bytes noc = hex(kNoc);
        struct Case {
            const char* name;
            Bytes tlv;
            MatterCertStatus expected;
        };
        // Unsupported is expected for another algorithm, another curve and an oversized input; the
        // rest are Malformed. The cut at 100 bytes falls inside the public key, which starts at
        // byte 60, so 40 of its 65 bytes are there. The last case is one byte over the limit and
        // full of structure openers (0x15), and must be refused for its size.
        const Case cases[] = {
            {"empty", {}, MatterCertStatusErrorMalformed},
            {"cut short", Bytes(noc.begin(), noc.begin() + 100), MatterCertStatusErrorMalformed},
            {"another signature algorithm",
             rewrite(noc, [](auto* w, auto* r) { return is(r, 2) && matter_tlv_put_uint(w, matter_tlv_tag_context(2), 2) >= 0; }),
             MatterCertStatusErrorUnsupported},
            {"another curve",
             rewrite(noc, [](auto* w, auto* r) { return is(r, 8) && matter_tlv_put_uint(w, matter_tlv_tag_context(8), 2) >= 0; }),
             MatterCertStatusErrorUnsupported},
            {"short public key",
             rewrite(noc,
                     [](auto* w, auto* r) {
                         // Keeps the 0x04 that marks an uncompressed point, so the length, 64
                         // bytes instead of 65, is what sets it apart from a well-formed key
                         // field.
                         const uint8_t k[64] = {4};
                         return is(r, 9) && matter_tlv_put_bytes(w, matter_tlv_tag_context(9), k, 64) >= 0;
                     }),
             MatterCertStatusErrorMalformed},
            {"no signature", rewrite(noc, [](auto*, auto* r) { return is(r, 11); }), MatterCertStatusErrorMalformed},
            {"no extensions", rewrite(noc, [](auto*, auto* r) { return is(r, 10); }), MatterCertStatusErrorMalformed},
            {"a name that is no text",
             rewrite(noc,
                     [](auto* w, auto* r) {
                         if(!is(r, 6)) return false;
                         matter_tlv_start_container(w, matter_tlv_tag_context(6), MatterTlvTypeList);
                         // The common name is a text attribute; an integer under its tag has to be
                         // refused and not read as a string.
                         matter_tlv_put_uint(w, matter_tlv_tag_context(MatterCertDnCommonName), 5);
                         matter_tlv_end_container(w);
                         return true;
                     }),
             MatterCertStatusErrorMalformed},
            {"eleven names",
             rewrite(noc,
                     [](auto* w, auto* r) {
                         if(!is(r, 6)) return false;
                         matter_tlv_start_container(w, matter_tlv_tag_context(6), MatterTlvTypeList);
                         // One more than MATTER_CERT_MAX_NAMES, so a decoder that did not count
                         // would write past the end of the names array.
                         for(int i = 0; i < 11; i++) matter_tlv_put_utf8(w, matter_tlv_tag_context(MatterCertDnCommonName), "x", 1);
                         matter_tlv_end_container(w);
                         return true;
                     }),
             MatterCertStatusErrorMalformed},
            {"unknown extension tag",
             rewrite(noc,
                     [](auto* w, auto* r) {
                         if(!is(r, 10)) return false;
                         matter_tlv_start_container(w, matter_tlv_tag_context(10), MatterTlvTypeList);
                         // The chain's certificates use extension tags 1 to 5. This list holds
                         // nothing but tag 9.
                         matter_tlv_put_uint(w, matter_tlv_tag_context(9), 1);
                         matter_tlv_end_container(w);
                         return true;
                     }),
             MatterCertStatusErrorMalformed},
            {"too large", Bytes(MATTER_CERT_TLV_MAX + 1, 0x15), MatterCertStatusErrorUnsupported},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            MatterCert cert;
            EXPECT_EQ(matter_cert_decode(c.tlv.data(), c.tlv.size(), &cert), c.expected);
        }
    });
}

// The opposite direction: DER to TLV must give the exact bytes of the vectors, and damaged DER
// must be turned down or still give TLV that the decoder takes.
TEST(MatterCert, DerBackToTheSameTlv) {
    kelo_test::run_firmware([] {
        for(const ChainCert& c : kChain) {
            SCOPED_TRACE(c.name);
            const Bytes der = hex(c.der);
            uint8_t tlv[MATTER_CERT_TLV_MAX];
            size_t len = 0;
            ASSERT_EQ(matter_cert_from_der(der.data(), der.size(), tlv, sizeof tlv, &len), MatterCertStatusOk);
            EXPECT_EQ(Bytes(tlv, tlv + len), hex(c.tlv));
            EXPECT_EQ(matter_cert_from_der(der.data(), der.size(), tlv, len - 1, &len), MatterCertStatusErrorBufferTooSmall);
        }
        /* Every single changed byte and every cut: a status, never a crash; what still converts is
         * a certificate the TLV side accepts. */
        const Bytes der = hex(kNocDer);
        // Counts the damaged certificates that still convert, so the check at the end can tell
        // that the decode inside the loop really ran.
        size_t converted = 0;
        for(size_t at = 0; at < der.size(); at++) {
            // The lowest bit, the highest bit and all bits of the byte: with 503 bytes that makes
            // 1509 damaged certificates.
            for(uint8_t flip : {(uint8_t)0x01, (uint8_t)0x80, (uint8_t)0xFF}) {
                Bytes bad = der;
                bad[at] ^= flip;
                uint8_t tlv[MATTER_CERT_TLV_MAX];
                size_t len = 0;
                if(matter_cert_from_der(bad.data(), bad.size(), tlv, sizeof tlv, &len) == MatterCertStatusOk) {
                    MatterCert c;
                    // Only decoding is asked for. A flipped bit in the key or the signature leaves
                    // the structure intact, and conversion does not need the signature to verify.
                    EXPECT_EQ(matter_cert_decode(tlv, len, &c), MatterCertStatusOk);
                    converted++;
                }
            }
            uint8_t tlv[MATTER_CERT_TLV_MAX];
            size_t len = 0;
            // Lengths from 0 up to one byte short of the whole; the full length is never tried
            // here because at stays below der.size().
            EXPECT_NE(matter_cert_from_der(der.data(), at, tlv, sizeof tlv, &len), MatterCertStatusOk) << "cut at " << at;
        }
        EXPECT_GT(converted, 0u) << "changes inside keys and signatures still convert";
    });
}

}  // namespace
