/* CASE groundwork against a fabric matter.js joined (its root and node certificates, epoch key,
 * and what it computed from them: compressed fabric id, operational IPK, the destination id of
 * its node for an initiator random) and a Sigma1 it wrote; and malformed Sigma1 messages. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_case.h"
#include "matter_cert.h"
#include "tlv/testing/matter_tlv_testing.h"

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
const char* const kSigma1 =
    "153001202222222222222222222222222222222222222222222222222222222222222222250234123003203333333333"
    "333333333333333333333333333333333333333333333333333333300441044444444444444444444444444444444444"
    "444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444435"
    "052501881325022c01183006105555555555555555555555555555555530071066666666666666666666666666666666"
    "18";
const uint64_t kCompressedFabricId = 0xB1167FB769F41CC0ULL;

TEST(MatterCase, FabricIdentifiersAsMatterJsComputesThem) {
    kelo_test::run_firmware([] {
        const Bytes rcac = hex(kRcac), noc = hex(kNoc);
        MatterCert root, node;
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
        EXPECT_FALSE(matter_case_destination_matches(destination, ipk, hex(kRandom).data(), root.public_key, fabric_id,
                                                     node_id + 1));
        uint8_t bad_key[65] = {0x02};
        EXPECT_EQ(matter_case_compressed_fabric_id(bad_key, fabric_id, &compressed), MatterCryptoStatusErrorInvalidPoint);
    });
}

TEST(MatterCase, Sigma1FromMatterJsAndMalformedOnes) {
    const Bytes sigma1 = hex(kSigma1);
    MatterCaseSigma1 s;
    ASSERT_EQ(matter_case_sigma1_decode(sigma1.data(), sigma1.size(), &s), MatterCaseStatusOk);
    EXPECT_EQ(Bytes(s.initiator_random, s.initiator_random + 32), Bytes(32, 0x22));
    EXPECT_EQ(s.initiator_session_id, 0x1234);
    EXPECT_EQ(Bytes(s.destination_id, s.destination_id + 32), Bytes(32, 0x33));
    EXPECT_EQ(s.initiator_eph_key[0], 0x04);
    EXPECT_EQ(s.idle_interval_ms, 5000u);
    EXPECT_EQ(s.active_interval_ms, 300u);
    ASSERT_TRUE(s.resumption);
    EXPECT_EQ(Bytes(s.resumption_id, s.resumption_id + 16), Bytes(16, 0x55));
    EXPECT_EQ(Bytes(s.initiator_resume_mic, s.initiator_resume_mic + 16), Bytes(16, 0x66));

    /* Without the resumption fields it is a plain Sigma1; with one of them it is malformed. */
    /* matter.js's Sigma1 up to its session parameters (tag 5): the required fields only. */
    const std::string full = kSigma1;
    const std::string base = full.substr(0, full.find("3505"));
    struct Case {
        const char* name;
        std::string bytes;
        MatterCaseStatus expected;
    };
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
    EXPECT_FALSE(s.resumption);
}

}  // namespace
