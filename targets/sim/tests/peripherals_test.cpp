/* Clock gates, the quadrature decoder, the LED's PWM, the random generator, the boot record
 * and the core clock on the board's models. */
#include "board_fixture.h"

#include "kelo/core/check.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo_hal/kelo_hal_pwm.h"
#include "kelo_hal/kelo_hal_qei.h"
#include "kelo_hal/kelo_hal_random.h"

using namespace board_test;

namespace {

class PeripheralsTest : public BoardTest {};

TEST_F(PeripheralsTest, ClockGateEnableThenDisableRestoresTheRegister) {
    kelo_test::run_firmware([] {
        hal_up();
        /* One gate of each kind of register: set/clear (second M4 register) and the ULP one. */
        for(KeloHalBus bus : {KeloHalBusQEI_PCLK, KeloHalBusUlpTIMER_PCLK_EN}) {
            uint32_t reg = bus == KeloHalBusQEI_PCLK ? 1 : 3;
            uint32_t before = sim_board::clock_gates(reg);
            EXPECT_FALSE(kelo_hal_bus_is_enabled(bus));
            kelo_hal_bus_enable(bus);
            EXPECT_TRUE(kelo_hal_bus_is_enabled(bus));
            EXPECT_NE(sim_board::clock_gates(reg), before);
            kelo_hal_bus_disable(bus);
            EXPECT_EQ(sim_board::clock_gates(reg), before);
        }
    });
}

TEST(PeripheralsDeathTest, ClockGateEnabledTwiceCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          kelo_hal_bus_enable(KeloHalBusQEI_PCLK);
                          kelo_hal_bus_enable(KeloHalBusQEI_PCLK);
                      }),
                      CRASH_REPORT("Clock gate already enabled"));
}

TEST(PeripheralsDeathTest, ClockGateDisabledTwiceCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          kelo_hal_bus_disable(KeloHalBusQEI_PCLK);
                      }),
                      CRASH_REPORT("Clock gate already disabled"));
}

std::vector<int> deltas;
void on_delta(int16_t delta, void*) {
    deltas.push_back(delta);
}

TEST_F(PeripheralsTest, EncoderTurnsBecomeDeltas) {
    /* steps applied at 0 ms, 5 ms, ... (0: none), then 50 ms of rest */
    struct Case {
        const char* name;
        std::vector<int32_t> steps;
        std::vector<int> deltas;
    };
    const Case cases[] = {
        {"three counts from rest", {3}, {3}},
        {"backwards", {-4}, {-4}},
        {"a turn that goes on reports each window", {3, 2, 0, 1}, {3, 2, 1}},
        {"two turns apart", {2, 0, 0, 0, 0, 0, -1}, {2, -1}},
    };
    kelo_test::run_firmware([&] {
        hal_up();
        kelo_hal_qei_set_delta_pos_callback(on_delta, nullptr);
        kelo_hal_qei_init();
        for(const Case& c : cases) {
            deltas.clear();
            for(int32_t steps : c.steps) {
                if(steps) sim_board::turn_encoder(steps);
                kelo_delay_ms(5);
            }
            kelo_delay_ms(50);
            EXPECT_EQ(deltas, c.deltas) << c.name;
            EXPECT_EQ(kelo_hal_qei_get_state(), HalQeiStateIDLE) << c.name;
        }
        kelo_hal_interrupt_set_isr(KeloHalInterruptIdQEI, nullptr, nullptr);
        kelo_hal_bus_disable(KeloHalBusQEI_PCLK);
    });
}

TEST(PeripheralsDeathTest, EncoderWithoutCallbackCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          kelo_hal_qei_set_delta_pos_callback(nullptr, nullptr);
                      }),
                      CRASH_REPORT("KeloHalQei callback pointer NULL"));
}

TEST_F(PeripheralsTest, LedFollowsThePwmDuty) {
    std::vector<sim_board::Led> seen;
    sim_board::watch_led([&](const sim_board::Led& led, uint64_t) { seen.push_back(led); });
    kelo_test::run_firmware([] {
        hal_up();
        kelo_hal_pwm_init();
        kelo_hal_pwm_start();
        EXPECT_FALSE(sim_board::led().on);

        kelo_hal_pwm_set_rgb(65535, 32768, 0);
        sim_board::Led led = sim_board::led();
        EXPECT_TRUE(led.on);
        EXPECT_EQ(led.red, 65535);
        EXPECT_EQ(led.green, 32768);
        EXPECT_EQ(led.blue, 0);
        uint32_t period = kelo_hal_pwm_get_period();
        EXPECT_EQ(period, 60000u); /* 180 MHz / 3000 */
        EXPECT_EQ(sim_board::pwm_channel(2).duty, period / 2);

        kelo_hal_pwm_set_rgb(0, 0, 0);
        for(uint32_t channel : {0u, 2u, 3u}) EXPECT_EQ(sim_board::pwm_channel(channel).duty, 0u);
        EXPECT_FALSE(sim_board::led().on);

        kelo_hal_pwm_set_rgb(1000, 1000, 1000);
        EXPECT_TRUE(sim_board::led().on);
        kelo_hal_pwm_stop();
        EXPECT_FALSE(sim_board::led().on);
        for(const GpioPin* pin : {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue}) {
            EXPECT_FALSE(sim_board::pin_level(sim_board::PinKind::Hp, pin->pin)) << "pulled down";
        }
    });
    sim_board::watch_led(nullptr);
    /* The watcher saw every change: on, off, on, off. */
    std::vector<bool> switches;
    for(const sim_board::Led& led : seen) {
        if(switches.empty() || switches.back() != led.on) switches.push_back(led.on);
    }
    EXPECT_EQ(switches, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(seen.back(), sim_board::Led{});
}

/* The LED reads the levels the firmware set, not a level rebuilt from the duty rounded down:
 * full, the status lights' floor of 4, off and the levels between. */
TEST_F(PeripheralsTest, LedReadsTheLevelsAsSet) {
    kelo_test::run_firmware([] {
        hal_up();
        kelo_hal_pwm_init();
        kelo_hal_pwm_start();
        struct Case {
            uint16_t red, green, blue;
        } cases[] = {
            {65535, 65535, 65535}, /* full white */
            {4, 4, 4},             /* the floor of a lit component */
            {65535, 32900, 0},     /* orange #ff8000 at full brightness */
            {5, 6, 1000},
            {0, 0, 4},
        };
        for(const Case& c : cases) {
            kelo_hal_pwm_set_rgb(c.red, c.green, c.blue);
            sim_board::Led led = sim_board::led();
            EXPECT_EQ(led.red, c.red);
            EXPECT_EQ(led.green, c.green);
            EXPECT_EQ(led.blue, c.blue);
        }

        /* Every level: the one read back is the lowest level the firmware can set that gives the
         * same duty (65536 levels share the period's 60000 counts, so a few pairs share one). */
        uint32_t previous_duty = UINT32_MAX;
        uint32_t lowest_of_duty = 0, shared = 0;
        for(uint32_t level = 0; level <= 65535; level++) {
            kelo_hal_pwm_set_rgb((uint16_t)level, 0, 0);
            uint32_t duty = sim_board::pwm_channel(0).duty;
            if(duty != previous_duty) lowest_of_duty = level;
            else shared++;
            previous_duty = duty;
            ASSERT_EQ(sim_board::led().red, lowest_of_duty) << "level " << level << ", duty " << duty;
        }
        EXPECT_EQ(shared, 65536u - 60000u);
        kelo_hal_pwm_stop();
    });
}

/* Random bytes of a fresh power-on of the board (the generator restarts from its seed). */
std::vector<uint8_t> random_bytes_after_power_on(size_t size) {
    std::vector<uint8_t> bytes(size);
    kelo_hal_soc_init();
    kelo_hal_random_init();
    kelo_hal_random_fill_buf(bytes.data(), bytes.size());
    return bytes;
}

TEST_F(PeripheralsTest, SeedMakesTheRandomGeneratorReproducible) {
    kelo_test::run_firmware([] {
        sim_board::set_seed(42);
        std::vector<uint8_t> first = random_bytes_after_power_on(37);
        std::vector<uint8_t> again = random_bytes_after_power_on(37);
        sim_board::set_seed(43);
        std::vector<uint8_t> other = random_bytes_after_power_on(37);
        EXPECT_EQ(first, again);
        EXPECT_NE(first, other);
        /* A short fill takes the first bytes of the same words. */
        sim_board::set_seed(42);
        std::vector<uint8_t> six = random_bytes_after_power_on(6);
        EXPECT_EQ(six, std::vector<uint8_t>(first.begin(), first.begin() + 6));
        /* Host entropy differs from power-on to power-on. */
        sim_board::clear_seed();
        EXPECT_NE(random_bytes_after_power_on(16), random_bytes_after_power_on(16));
    });
}

TEST_F(PeripheralsTest, RandomFillTakesWholeWordsPerCall) {
    kelo_test::run_firmware([] {
        sim_board::set_seed(7);
        std::vector<uint8_t> words = random_bytes_after_power_on(12);
        /* 6 bytes read two words and use 2 bytes of the second; the next fill starts a new word. */
        std::vector<uint8_t> six = random_bytes_after_power_on(6);
        std::vector<uint8_t> four(4);
        kelo_hal_random_fill_buf(four.data(), four.size());
        EXPECT_EQ(six, std::vector<uint8_t>(words.begin(), words.begin() + 6));
        EXPECT_EQ(four, std::vector<uint8_t>(words.begin() + 8, words.end()));
    });
}

/* Filled by one thread of RandomFillsFromTwoThreadsAtOnceGetFreshWords. */
struct Fill {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16384);
};

int32_t fill_thread(void* context) {
    Fill* fill = static_cast<Fill*>(context);
    kelo_hal_random_fill_buf(fill->bytes.data(), fill->bytes.size());
    return 0;
}

/* Count of 32-bit words that read zero: a generator switched off reads zero. */
size_t zero_words(const std::vector<uint8_t>& bytes) {
    size_t zeros = 0;
    for(size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        if(bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 0) zeros++;
    }
    return zeros;
}

TEST_F(PeripheralsTest, RandomFillsFromTwoThreadsAtOnceGetFreshWords) {
    kelo_test::run_firmware([] {
        hal_up();
        kelo_hal_random_init();
        /* Each fill polls the generator 4096 times (4 ms of device time), so the two threads
         * of equal priority take turns at the tick in the middle of each other's fill. */
        Fill first, second;
        KeloThread* a = kelo_thread_alloc_ex("FillA", 2048, fill_thread, &first);
        KeloThread* b = kelo_thread_alloc_ex("FillB", 2048, fill_thread, &second);
        kelo_thread_start(a);
        kelo_thread_start(b);
        kelo_thread_join(a);
        kelo_thread_join(b);
        kelo_thread_free(a);
        kelo_thread_free(b);
        EXPECT_EQ(zero_words(first.bytes), 0u);
        EXPECT_EQ(zero_words(second.bytes), 0u);
        EXPECT_NE(first.bytes, second.bytes);
        /* Once both are done the generator is off again. */
        EXPECT_EQ(kelo_hal_soc_read(SOC_RNG_CTRL) & SOC_RNG_CTRL_RUN, 0u);
    });
}

TEST_F(PeripheralsTest, BootRecordBytesAreSettable) {
    sim_board::set_boot_record_byte(337, 0xC0);
    kelo_test::run_firmware([] {
        EXPECT_EQ(kelo_hal_soc_boot_record_byte(337), 0xC0);
        EXPECT_EQ(kelo_hal_soc_boot_record_byte(404), sim_board::boot_record_byte(404));
    });
    sim_board::restore_boot_record();
    EXPECT_EQ(sim_board::boot_record_byte(337), 0);
}

TEST_F(PeripheralsTest, CoreClockIs180MHzAfterClockInit) {
    kelo_test::run_firmware([] {
        kelo_hal_init_early();
        EXPECT_NE(kelo_hal_cpu_get_cycles_per_us(), 180u);
        kelo_hal_clock_init();
        EXPECT_EQ(kelo_hal_cpu_get_cycles_per_us(), 180u);
        /* The cycle counter runs at the core clock: simulated cycles, one quantum per read. */
        uint64_t now = sim_cpu_now();
        uint32_t start = kelo_hal_cpu_get_cycle_count();
        kelo_delay_ms(2);
        uint32_t counted = kelo_hal_cpu_get_cycle_count() - start;
        EXPECT_EQ(counted, (uint32_t)(sim_cpu_now() - now - SIM_QUANTUM_CYCLES));
    });
}

}  // namespace
