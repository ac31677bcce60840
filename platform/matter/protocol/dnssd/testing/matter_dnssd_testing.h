/* A device's DNS-SD configuration for tests: host 0211223344556677 at fe80::211:22ff:fe33:4455,
 * port 5540, SII 500 and SAI 300, commissionable as instance A1B2C3D4E5F60708 with
 * discriminator 3840, vendor 0xFFF1, product 0x8000, basic commissioning mode, pairing hint 33;
 * no operational service. */
#pragma once

#include "matter_dnssd.h"

namespace matter_dnssd_testing {

MatterDnssdConfig sample_config();

}  // namespace matter_dnssd_testing
