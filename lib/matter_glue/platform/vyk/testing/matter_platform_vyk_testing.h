/* The platform layer's unit tests stand in for the network service: its record and the
 * registration of the Matter thread (the only calls the layer makes into it). */
#pragma once

#define RECORD_NETWORK "network"

namespace matter_platform_testing {
/* What the tests publish as the record "network"; the registration checks that it is given. */
void* network_record();
}  // namespace matter_platform_testing
