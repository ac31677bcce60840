/* Local callers that misuse the service crash with a report. */
#include <gtest/gtest.h>

#include "intercom/intercom.h"
#include "kelo_test.h"
#include "status_lights/testing/status_lights_testing.h"

/* The service's neighbours are not needed before the checks fire. */
extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId, IntercomRxCallback, void*) {
    return nullptr;
}
extern "C" KeloState* intercom_get_state(const Intercom*) {
    return nullptr;
}
extern "C" void kelo_hal_pwm_start(void) {}
extern "C" void kelo_hal_pwm_stop(void) {}
extern "C" void kelo_hal_pwm_set_rgb(uint16_t, uint16_t, uint16_t) {}

namespace {

/* An instance the checks never get to read: zeroed storage larger than the service's own. */
StatusLights* unused_instance() {
    alignas(8) static unsigned char storage[512];
    return reinterpret_cast<StatusLights*>(storage);
}

TEST(StatusLightsDeathTest, RunPresetOfAnUnknownPresetCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          status_lights_run_preset(unused_instance(), StatusLightsPresetsCount, {});
                      }),
                      "\\[CRASH\\]\\[Test\\] Invalid StatusLightsPreset value");
}

TEST(StatusLightsDeathTest, RunPresetWithoutAnInstanceCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { status_lights_run_preset(nullptr, StatusLightsPresetOff, {}); }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

/* The handlers behind the command queue check what only local code can put there. */
TEST(StatusLightsDeathTest, HandlersRefuseValuesOutsideTheirRange) {
    struct Case {
        StatusLightsCommand command;
        const char* report;
    };
    const Case cases[] = {
        {{.id = StatusLightsCommandIdRunPreset, .run_preset = {.preset = StatusLightsPresetsCount, .color = {}}},
         "Invalid StatusLightsPreset value"},
        {{.id = StatusLightsCommandIdSetBrightness, .set_brightness = {.brightness = 101}}, "Brightness above 100"},
    };
    for(const Case& c : cases) {
        KELO_EXPECT_CRASH(kelo_test::run_firmware([&] {
                              if(c.command.id == StatusLightsCommandIdRunPreset) {
                                  status_lights_do_run_preset(unused_instance(), &c.command);
                              } else {
                                  status_lights_do_set_brightness(unused_instance(), &c.command);
                              }
                          }),
                          std::string("\\[CRASH\\]\\[Test\\] ") + c.report);
    }
}

}  // namespace
