/*
 * Brings the NVM service up around a test body: registry, processor flag and "wifi" record are in
 * place before the service starts, and the service is powered off before the registry goes.
 */
#include "nvm_fixture.h"

#include "kelo/core/record.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo_test.h"
#include "nvm.h"
#include "testing/nvm_testing.h"
#include "si91x_nwp.h"

namespace nvm_fixture {

namespace {
int wifi_record_stand_in;
}

void with_nvm(const std::function<void()>& body) {
    kelo_test::run_firmware([&] {
        kelo_record_init();
        si91x_nwp_set_running(true);
        kelo_record_create("wifi", &wifi_record_stand_in);
        nvm_on_system_start();
        body();
        nvm_power_off();
        si91x_nwp_set_running(false);
        kelo_record_deinit();
    });
}

}  // namespace nvm_fixture
