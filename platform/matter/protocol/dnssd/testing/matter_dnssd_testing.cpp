/*
 * Builds one fixed configuration and returns it by value. It starts from a zeroed struct, so any
 * field not assigned here stays zero, and a test may alter its own copy.
 */
#include "matter_dnssd_testing.h"

#include <cstring>

namespace matter_dnssd_testing {

MatterDnssdConfig sample_config() {
    MatterDnssdConfig c = {};
    strcpy(c.host, "0211223344556677");
    c.port = 5540;
    c.address_count = 1;
    const uint8_t a[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    memcpy(c.addresses[0], a, 16);
    c.idle_interval_ms = 500;
    c.active_interval_ms = 300;
    c.commissionable = true;
    strcpy(c.instance, "A1B2C3D4E5F60708");
    c.discriminator = 3840;
    c.vendor_id = 0xFFF1;
    c.product_id = 0x8000;
    c.commissioning_mode = 1;
    c.pairing_hint = 33;
    return c;
}

}  // namespace matter_dnssd_testing
