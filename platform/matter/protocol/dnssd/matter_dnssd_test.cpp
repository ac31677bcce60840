/* The DNS-SD responder with hand-made queries: which questions it answers and with how many
 * records, the unicast-response bit, and queries that are malformed (names cut short, pointer
 * loops, pointers forward) or not queries at all. Record contents are checked against matter.js
 * in tests/matter_peer. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "dnssd/testing/matter_dnssd_testing.h"
#include "matter_dnssd.h"

namespace {

using Bytes = std::vector<uint8_t>;

MatterDnssdConfig config() { return matter_dnssd_testing::sample_config(); }

Bytes query(const std::string& name, uint16_t type, bool qu = false) {
    Bytes q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while(start < name.size()) {
        size_t dot = name.find('.', start);
        if(dot == std::string::npos) dot = name.size();
        q.push_back((uint8_t)(dot - start));
        q.insert(q.end(), name.begin() + (long)start, name.begin() + (long)dot);
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back((uint8_t)(type >> 8));
    q.push_back((uint8_t)type);
    q.push_back(qu ? 0x80 : 0);
    q.push_back(1);
    return q;
}

struct Answer {
    size_t len;
    unsigned answers;
    unsigned additional;
    bool unicast;
};

Answer respond(const MatterDnssdConfig& c, const Bytes& q) {
    uint8_t out[1500];
    bool unicast = false;
    const size_t n = matter_dnssd_respond(&c, q.data(), q.size(), out, sizeof out, &unicast);
    if(n < 12) return {n, 0, 0, unicast};
    return {n, (unsigned)(out[6] << 8 | out[7]), (unsigned)(out[10] << 8 | out[11]), unicast};
}

TEST(MatterDnssd, AnswersWhatIsAskedOfIt) {
    kelo_test::run_firmware([] {
        MatterDnssdConfig c = config();
        c.operational_count = 1;
        c.operational[0] = {0x87E1B004E235A130ULL, 0x0000000000000001ULL};
        struct Case {
            const char* name;
            uint16_t type;
            unsigned answers;
            unsigned additional; /* SRV, TXT and the address of the instance */
        };
        const Case cases[] = {
            {"_matterc._udp.local", 12, 1, 3},
            {"_S15._sub._matterc._udp.local", 12, 1, 3},
            {"_L3840._sub._matterc._udp.local", 12, 1, 3},
            {"_CM._sub._MATTERC._udp.LOCAL", 12, 1, 3},
            {"A1B2C3D4E5F60708._matterc._udp.local", 33, 1, 1},
            {"A1B2C3D4E5F60708._matterc._udp.local", 255, 2, 1},
            {"0211223344556677.local", 28, 1, 0},
            {"_matter._tcp.local", 12, 1, 3},
            {"_I87E1B004E235A130._sub._matter._tcp.local", 12, 1, 3},
            {"87E1B004E235A130-0000000000000001._matter._tcp.local", 16, 1, 0},
            {"_services._dns-sd._udp.local", 12, 2, 0},
            {"_L3841._sub._matterc._udp.local", 12, 0, 0},
            {"_matterc._udp.local", 28, 0, 0},
            {"printer._ipp._tcp.local", 12, 0, 0},
        };
        for(const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.type));
            const Answer a = respond(c, query(k.name, k.type));
            EXPECT_EQ(a.answers, k.answers);
            EXPECT_EQ(a.additional, k.additional);
            EXPECT_EQ(a.len == 0, k.answers == 0);
            EXPECT_FALSE(a.unicast);
        }
        EXPECT_TRUE(respond(c, query("_matterc._udp.local", 12, true)).unicast);
        /* Commissioning closed: the commissionable service is gone. */
        c.commissionable = false;
        EXPECT_EQ(respond(c, query("_matterc._udp.local", 12)).len, 0u);
        EXPECT_EQ(respond(c, query("_matter._tcp.local", 12)).answers, 1u);
        /* The announcement holds every record. */
        uint8_t out[1500];
        c.commissionable = true;
        EXPECT_GT(matter_dnssd_announce(&c, out, sizeof out), 12u);
        EXPECT_EQ(matter_dnssd_announce(&c, out, 40), 0u);
    });
}

TEST(MatterDnssd, MalformedQueriesGetNoAnswer) {
    kelo_test::run_firmware([] {
        const MatterDnssdConfig c = config();
        Bytes good = query("_matterc._udp.local", 12);
        Bytes response = good;
        response[2] = 0x84;
        const Bytes cut(good.begin(), good.end() - 3);
        Bytes label_too_long = good;
        label_too_long[12] = 0x3F;
        /* A question whose name is a pointer to itself, and one pointing forward. */
        Bytes loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
        Bytes forward = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0, 0, 12, 0, 1};
        Bytes many = good;
        many[5] = 0xFF; /* 255 questions, one present */
        const Bytes cases[] = {{}, Bytes(11, 0), response, cut, label_too_long, loop, forward, many};
        for(const Bytes& q : cases) {
            uint8_t out[512];
            bool unicast = false;
            EXPECT_EQ(matter_dnssd_respond(&c, q.data(), q.size(), out, sizeof out, &unicast), 0u);
        }
        /* A second question that points back at the first one's name is fine. */
        Bytes two = good;
        two[5] = 2;
        for(uint8_t b : {0xC0, 12, 0, 33, 0, 1}) two.push_back(b);
        EXPECT_EQ(respond(c, two).answers, 1u) << "the SRV question names no record";
    });
}

}  // namespace
