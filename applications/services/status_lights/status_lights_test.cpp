/* Local callers that misuse the service crash with a report. */
#include <gtest/gtest.h>

#include "kelo_test.h"
#include "status_lights_i.h"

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

TEST(StatusLightsDeathTest, RunPresetOfAnUnknownPresetCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          StatusLights lights = {};
                          status_lights_run_preset(&lights, StatusLightsPresetsCount, {});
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
                              StatusLights lights = {};
                              if(c.command.id == StatusLightsCommandIdRunPreset) {
                                  status_lights_do_run_preset(&lights, &c.command);
                              } else {
                                  status_lights_do_set_brightness(&lights, &c.command);
                              }
                          }),
                          std::string("\\[CRASH\\]\\[Test\\] ") + c.report);
    }
}

}  // namespace
