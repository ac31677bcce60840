// mDNS packets as anyone on the link sends them to port 5353, answered from a commissionable
// and operational configuration.
#include <cstdint>

#include "dnssd/testing/matter_dnssd_testing.h"
#include "kelo_fuzz.h"
#include "matter_dnssd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MatterDnssdConfig c = matter_dnssd_testing::sample_config();
    c.operational_count = 1;
    c.operational[0] = {0x87E1B004E235A130ULL, 1};
    uint8_t out[1232];
    bool unicast = false;
    matter_dnssd_respond(&c, data, size, out, sizeof out, &unicast);
    return 0;
}
