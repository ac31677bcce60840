/* The responder on the real lwIP over a test interface: a query to the mDNS group is answered
 * to the group, a query that asks for unicast (or comes from another port) to the querier,
 * and the announcement goes to the group. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_mdns.h"
#include "udp/testing/matter_udp_testing.h"

extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static std::mt19937 gen(6);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

namespace {

using namespace matter_udp_testing;

const uint8_t kGroup[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

Bytes query(bool qu) {
    Bytes q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for(const char* label : {"_matterc", "_udp", "local"}) {
        q.push_back((uint8_t)strlen(label));
        q.insert(q.end(), label, label + strlen(label));
    }
    q.insert(q.end(), {0, 0, 12, (uint8_t)(qu ? 0x80 : 0), 1});
    return q;
}

/* The UDP datagrams among what the stack sent (MLD reports left out). */
std::vector<Bytes> udp_sent() {
    std::vector<Bytes> out;
    for(const Bytes& p : take_sent()) {
        if(p.size() > 48 && p[6] == 17) out.push_back(p);
    }
    return out;
}

TEST(MatterMdns, AnswersToTheGroupOrTheQuerier) {
    kelo_test::BootOptions options;
    options.check_heap = false; /* lwIP's thread lives for the rest of the run */
    kelo_test::run_firmware(
        [] {
            start_stack();
            MatterMdns* mdns = matter_mdns_alloc();
            ASSERT_NE(mdns, nullptr);
            MatterDnssdConfig c = {};
            strcpy(c.host, "0211223344556677");
            c.port = 5540;
            c.address_count = 1;
            memcpy(c.addresses[0], kDevice, 16);
            c.commissionable = true;
            strcpy(c.instance, "A1B2C3D4E5F60708");
            c.discriminator = 3840;
            c.commissioning_mode = 1;
            matter_mdns_set_config(mdns, &c);
            take_sent();

            struct Case {
                const char* name;
                uint16_t src_port;
                bool qu;
                const uint8_t* to;
                uint16_t to_port;
            };
            const Case cases[] = {
                {"multicast query", 5353, false, kGroup, 5353},
                {"query asking for unicast", 5353, true, kPeer, 5353},
                {"query from another port", 40000, false, kPeer, 40000},
            };
            for(const Case& k : cases) {
                SCOPED_TRACE(k.name);
                receive(udp_packet(kPeer, k.src_port, kGroup, 5353, query(k.qu)));
                const std::vector<Bytes> sent = udp_sent();
                ASSERT_EQ(sent.size(), 1u);
                const Bytes& p = sent[0];
                EXPECT_EQ(0, memcmp(p.data() + 24, k.to, 16));
                EXPECT_EQ(p[40] << 8 | p[41], 5353);
                EXPECT_EQ(p[42] << 8 | p[43], k.to_port);
                EXPECT_EQ(p[7], 255) << "hop limit";
                EXPECT_EQ(p[48 + 2], 0x84) << "an authoritative answer";
            }
            /* Not ours: no answer. */
            Bytes other = query(false);
            other[13] = 'X';
            receive(udp_packet(kPeer, 5353, kGroup, 5353, other));
            EXPECT_TRUE(udp_sent().empty());

            ASSERT_TRUE(matter_mdns_announce(mdns));
            const std::vector<Bytes> sent = udp_sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(0, memcmp(sent[0].data() + 24, kGroup, 16));
            matter_mdns_join_interfaces(mdns);
            matter_mdns_free(mdns);
        },
        options);
}

}  // namespace
