/* GPIO on the board's pin models: levels from the world, edge interrupts on the three pin
 * kinds, the interrupt slots, pin configuration checks. */
#include "board_fixture.h"

#include "kelo_hal/kelo_hal_gpio.h"

using namespace board_test;
using sim_board::Button;
using sim_board::SwitchPosition;

namespace {

// Written by the interrupt callback and read by the test bodies. Its address is also the context,
// so count_call can check that the context given at registration comes back unchanged.
int calls;
void count_call(void* context) {
    EXPECT_EQ(context, &calls);
    calls++;
}

class GpioTest : public BoardTest {};

// Pressed or selected reads false, released reads true. The first three reads show the board's
// defaults, the next three show that one switch move changes two pins: Tavo goes high as Apps goes
// low.
TEST_F(GpioTest, InputsReadActiveLow) {
    kelo_test::run_firmware([] {
        hal_up();
        EXPECT_TRUE(kelo_hal_gpio_read(&gpio_sw_ok));
        EXPECT_FALSE(kelo_hal_gpio_read(&gpio_sw_tavo)) << "the switch starts at Tavo";
        EXPECT_TRUE(kelo_hal_gpio_read(&gpio_sw_apps));
        sim_board::press(Button::Ok);
        sim_board::set_switch(SwitchPosition::Apps);
        kelo_delay_ms(1);
        EXPECT_FALSE(kelo_hal_gpio_read(&gpio_sw_ok));
        EXPECT_TRUE(kelo_hal_gpio_read(&gpio_sw_tavo));
        EXPECT_FALSE(kelo_hal_gpio_read(&gpio_sw_apps));
        /* An unconnected pin follows its pull. */
        EXPECT_TRUE(kelo_hal_gpio_read(&unused_pins[0]));
        // The same pin, still unconnected, now gets the opposite pull; its level must drop with no
        // one driving it.
        kelo_hal_gpio_init(&unused_pins[0], GpioModeInput, GpioPullDown, GpioSpeedLow);
        EXPECT_FALSE(kelo_hal_gpio_read(&unused_pins[0]));
        /* An output reads back what it drives. */
        kelo_hal_gpio_init_simple(&unused_pins[1], GpioModeOutputPushPull);
        kelo_hal_gpio_write(&unused_pins[1], true);
        EXPECT_TRUE(kelo_hal_gpio_read(&unused_pins[1]));
        kelo_hal_gpio_write(&unused_pins[1], false);
        EXPECT_FALSE(kelo_hal_gpio_read(&unused_pins[1]));
    });
}

TEST_F(GpioTest, EdgeInterruptsOnEveryPinKind) {
    struct Case {
        const char* name;
        const GpioPin* pin;
        GpioCondition cond;
        std::function<void()> activate, deactivate;
        // Both counts run from the registration, so the second includes the first: "both edges"
        // gives 1 then 2, "falling" stays at 1 because the release adds nothing, "rising" gives 0
        // then 1.
        int on_activate, on_deactivate; /* callbacks after each */
    };
    auto press_ok = [] { sim_board::press(Button::Ok); };
    auto release_ok = [] { sim_board::release(Button::Ok); };
    auto to_status = [] { sim_board::set_switch(SwitchPosition::Status); };
    auto to_settings = [] { sim_board::set_switch(SwitchPosition::Settings); };
    // Serves as the deactivation for both switch pins: leaving Status or Settings lets that pin
    // rise again, and Tavo is also where the switch starts.
    auto to_tavo = [] { sim_board::set_switch(SwitchPosition::Tavo); };
    const Case cases[] = {
        {"UULP both edges", &gpio_sw_ok, GpioConditionRiseFall, press_ok, release_ok, 1, 2},
        {"UULP falling", &gpio_sw_ok, GpioConditionFall, press_ok, release_ok, 1, 1},
        {"UULP rising", &gpio_sw_ok, GpioConditionRise, press_ok, release_ok, 0, 1},
        {"ULP falling", &gpio_sw_status, GpioConditionFall, to_status, to_tavo, 1, 1},
        {"HP falling", &gpio_sw_settings, GpioConditionFall, to_settings, to_tavo, 1, 1},
        {"HP both edges", &gpio_sw_settings, GpioConditionRiseFall, to_settings, to_tavo, 1, 2},
    };
    kelo_test::run_firmware([&] {
        hal_up();
        for(const Case& c : cases) {
            calls = 0;
            kelo_hal_gpio_add_int_callback(c.pin, c.cond, count_call, &calls);
            c.activate();
            kelo_delay_ms(1);
            EXPECT_EQ(calls, c.on_activate) << c.name;
            c.deactivate();
            kelo_delay_ms(1);
            EXPECT_EQ(calls, c.on_deactivate) << c.name;
            // Three cases use gpio_sw_ok in turn, so each must give its callback back before the
            // next registers. The extra activation shows that the pin is silent, and the
            // deactivation after it puts the pin at rest for the next case.
            kelo_hal_gpio_remove_int_callback(c.pin);
            c.activate();
            kelo_delay_ms(1);
            EXPECT_EQ(calls, c.on_deactivate) << c.name << ": no call after removal";
            c.deactivate();
            kelo_delay_ms(1);
        }
    });
}

TEST_F(GpioTest, TapReleasesAfterItsHoldTime) {
    kelo_test::run_firmware([] {
        hal_up();
        calls = 0;
        kelo_hal_gpio_add_int_callback(&gpio_sw_back, GpioConditionRiseFall, count_call, &calls);
        // The two checks lie on either side of the release: at 20 ms the button is still down with
        // one edge counted, at 40 ms the 30 ms hold is over and the second edge has come.
        sim_board::tap(Button::Back, 30);
        kelo_delay_ms(20);
        EXPECT_FALSE(kelo_hal_gpio_read(&gpio_sw_back));
        EXPECT_EQ(calls, 1);
        kelo_delay_ms(20);
        EXPECT_TRUE(kelo_hal_gpio_read(&gpio_sw_back));
        EXPECT_EQ(calls, 2);
        kelo_hal_gpio_remove_int_callback(&gpio_sw_back);
    });
}

TEST_F(GpioTest, ButtonHeldAtPowerOnReadsPressed) {
    // Pressed before the firmware boots: the button belongs to the board, so the bring-up must
    // find it held and not reset it.
    sim_board::press(Button::StartPause);
    kelo_test::run_firmware([] {
        hal_up();
        EXPECT_FALSE(kelo_hal_gpio_read(&gpio_sw_start_pause));
    });
}

TEST(GpioDeathTest, NinthHpInterruptRegistrationCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          // Nine different pins, i = 0 to 8, so that the last call asks for one
                          // slot more than eight. No pin is registered twice, which keeps the
                          // count the matter under test.
                          for(uint32_t i = 0; i < 9; i++) {
                              kelo_hal_gpio_add_int_callback(&unused_pins[i], GpioConditionFall, count_call, &calls);
                          }
                      }),
                      CRASH_REPORT("Maximum HP/ULP interrupt count exceeded"));
}

TEST(GpioDeathTest, UulpPinTakesNoPull) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          // The mode and speed are ordinary; the pull-up is the argument the
                          // driver refuses for this kind of pin.
                          kelo_hal_gpio_init(&gpio_sw_off, GpioModeInput, GpioPullUp, GpioSpeedLow);
                      }),
                      CRASH_REPORT("UULP pins have no pull resistors"));
}

}  // namespace
