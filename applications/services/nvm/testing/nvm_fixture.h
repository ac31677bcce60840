/* Tests of units over the NVM service: the service up as the start-up leaves it, with the
 * test standing in for the Wi-Fi service (its record, the network processor started). */
#pragma once

#include <functional>

namespace nvm_fixture {

/* Runs `body` in the firmware thread "Test" (kelo_test::run_firmware, heap checked) with a
 * fresh record registry, the record "wifi", the network processor running and the NVM service
 * started over the board's flash as it is; afterwards the service and the registry are gone
 * again and the processor stopped. */
void with_nvm(const std::function<void()>& body);

}  // namespace nvm_fixture
