// The buttons, the selector switch and the encoder as the host sees them on channel 0.
#include "lights_fixture.h"

namespace {

using namespace lights_test;
using Events = std::vector<std::vector<uint8_t>>;
using sim_board::Button;

// One move of a control and the time to let pass after it.
struct Move {
    // Selects how play() reads `value`: a Button for Press and Release, a SwitchPosition for
    // Switch, a signed step count for Turn.
    enum { Press, Release, Switch, Turn } kind;
    int value;  // button, switch position or encoder steps
    uint32_t then_ms;
};

// Runs timed moves of the simulated controls against the whole firmware and compares the payloads
// that reach the host on the input channel.
class InputScenario : public ::testing::Test {
protected:
    // A failed ASSERT in here ends only boot(), not the test that called it. The 100 ms after
    // readiness let the events of the start arrive before a test begins to count.
    void boot(FirmwareOptions options = with_host()) {
        device_ = std::make_unique<FirmwareWithHost>(std::move(options));
        ASSERT_TRUE(device_->run_until_ready(kInput)) << device_->log();
        device_->run(100);
    }

    // The events that reach the host for `moves`.
    Events play(const std::vector<Move>& moves) {
        // Remembering how many payloads there were keeps one play() from returning the events of
        // the boot or of an earlier play() in the same test.
        size_t seen = device_->host().payloads(kInput).size();
        for(const Move& m : moves) {
            switch(m.kind) {
            case Move::Press: sim_board::press(static_cast<Button>(m.value)); break;
            case Move::Release: sim_board::release(static_cast<Button>(m.value)); break;
            case Move::Switch: sim_board::set_switch(static_cast<sim_board::SwitchPosition>(m.value)); break;
            case Move::Turn: sim_board::turn_encoder(m.value); break;
            }
            device_->run(m.then_ms);
        }
        // The last move often has a `then_ms` of 0, so this run is what gives its event time to
        // settle and to reach the host.
        device_->run(100);
        return input_events(*device_, seen);
    }

    // Stays empty until boot(), so a test can still set at_power_on or the open channels; play()
    // needs boot() first.
    std::unique_ptr<FirmwareWithHost> device_;
};

Move press(Button b, uint32_t then_ms) {
    return {Move::Press, static_cast<int>(b), then_ms};
}
Move release(Button b, uint32_t then_ms) {
    return {Move::Release, static_cast<int>(b), then_ms};
}

// Brackets the debounce time from both sides: contacts closed for 6 or 14 ms give no event, 40 ms
// give a press and a release.
TEST_F(InputScenario, ContactsCountOnlyAfterTenSteadySamples) {
    boot();
    struct Case {
        const char* name;
        std::vector<Move> moves;
        Events events;
    };
    // The rows share one boot, so each must leave its buttons released or the next row would start
    // from the wrong state.
    const Case cases[] = {
        {"a 6 ms bounce", {press(Button::Ok, 6), release(Button::Ok, 0)}, {}},
        {"a 14 ms bounce", {press(Button::Back, 14), release(Button::Back, 0)}, {}},
        {"a 40 ms press", {press(Button::Ok, 40), release(Button::Ok, 0)},
         {button_event(InputButtonOk, InputActionPress), button_event(InputButtonOk, InputActionRelease)}},
        {"Back and Start/Pause", {press(Button::Back, 60), press(Button::StartPause, 60), release(Button::Back, 60),
                                  release(Button::StartPause, 0)},
         {button_event(InputButtonBack, InputActionPress), button_event(InputButtonStart, InputActionPress),
          button_event(InputButtonBack, InputActionRelease), button_event(InputButtonStart, InputActionRelease)}},
        {"a short release while held", {press(Button::Ok, 60), release(Button::Ok, 10), press(Button::Ok, 60),
                                        release(Button::Ok, 0)},
         {button_event(InputButtonOk, InputActionPress), button_event(InputButtonOk, InputActionRelease)}},
    };
    // Whole lists are compared, so an extra, missing or reordered event fails the row too.
    for(const Case& c : cases) EXPECT_EQ(play(c.moves), c.events) << c.name;
}

TEST_F(InputScenario, ButtonHeldAtPowerUpIsReportedPressedAndItsReleaseIsDebounced) {
    FirmwareOptions options = with_host();
    options.at_power_on = [] { sim_board::press(Button::Ok); };
    boot(std::move(options));
    Events at_boot = input_events(*device_);
    // Searched for rather than compared as a list, because the boot may report other events as
    // well, such as the switch position.
    EXPECT_NE(std::find(at_boot.begin(), at_boot.end(), button_event(InputButtonOk, InputActionPress)), at_boot.end());
    EXPECT_EQ(std::find(at_boot.begin(), at_boot.end(), button_event(InputButtonOk, InputActionRelease)), at_boot.end());

    // The contact opens for 10 ms and closes again. The reported state stays pressed throughout,
    // so neither a release nor a second press may appear.
    EXPECT_EQ(play({release(Button::Ok, 10), press(Button::Ok, 60)}), Events{}) << "a 10 ms bounce is no release";
    EXPECT_EQ(play({release(Button::Ok, 0)}), Events{button_event(InputButtonOk, InputActionRelease)});
}

// Each move must give a list of exactly one event, so leaving the old position is not reported
// separately.
TEST_F(InputScenario, SwitchReportsOnlyTheNewPosition) {
    boot();
    EXPECT_EQ(play({{Move::Switch, static_cast<int>(sim_board::SwitchPosition::Apps), 0}}),
              Events{switch_event(InputSwitchPositionApps)});
    EXPECT_EQ(play({{Move::Switch, static_cast<int>(sim_board::SwitchPosition::Settings), 0}}),
              Events{switch_event(InputSwitchPositionSettings)});
    EXPECT_EQ(play({{Move::Switch, static_cast<int>(sim_board::SwitchPosition::Tavo), 0}}),
              Events{switch_event(InputSwitchPositionTavo)});
}

TEST_F(InputScenario, SwitchPositionAtPowerUpIsReported) {
    FirmwareOptions options = with_host();
    options.at_power_on = [] { sim_board::set_switch(sim_board::SwitchPosition::Status); };
    boot(std::move(options));
    Events at_boot = input_events(*device_);
    EXPECT_NE(std::find(at_boot.begin(), at_boot.end(), switch_event(InputSwitchPositionStatus)), at_boot.end());
    // A start that first reported Tavo and then corrected itself to Status would be caught here.
    for(const auto& e : at_boot) EXPECT_NE(e, switch_event(InputSwitchPositionTavo));
}

// The delta travels as 16 bits, low byte first. -300 is 0xFED4 and arrives as 0xD4, 0xFE, so it
// also checks that large turns are not cut to one byte.
TEST_F(InputScenario, EncoderTurnArrivesAsOneSignedDelta) {
    boot();
    EXPECT_EQ(play({{Move::Turn, -3, 0}}), Events{encoder_event(-3)});
    EXPECT_EQ(play({{Move::Turn, 5, 0}}), Events{encoder_event(5)});
    EXPECT_EQ(play({{Move::Turn, -300, 0}}), Events{encoder_event(-300)});
}

// Two phases with the same 40 turns: first the link is up and the queue overflows, then the link
// has failed and the queue must no longer fill.
TEST_F(InputScenario, FullQueueDropsEventsWithAWarningAndAFailedLinkEndsTheSending) {
    /* The host never opens the input channel: every send waits in vain while events pile up. */
    FirmwareOptions options;
    // Leaves out kInput, which with_host() would open; the lights channel stays open.
    options.host.open_channels = {kLights};
    boot(std::move(options));
    const std::string warning = "[Input] \x1b[0m";
    const std::string dropped = "input events dropped: the queue of 32 was full while the host did not take them";
    // 40 single steps, 60 ms apart, are more than the 32 events the queue holds. The pauses keep
    // them from merging into one delta.
    std::vector<Move> turns(40, Move{Move::Turn, 1, 60});
    play(turns);
    device_->run(300);
    EXPECT_TRUE(has(device_->log(), warning)) << device_->log();
    size_t warnings = count(device_->log(), dropped);
    EXPECT_GE(warnings, 1u) << device_->log();

    device_->host().stop_reading();
    // The failure is only noticed after a while, so up to 8000 ms are allowed for its log line.
    ASSERT_TRUE(device_->run_until([&] { return has(device_->log(), "Other side is not responding"); }, 8000))
        << device_->log();
    device_->run(500);
    // Counted afresh once things have settled, so that warnings logged while the link was failing
    // are not blamed on the second round of turns.
    warnings = count(device_->log(), dropped);
    play(turns);
    device_->run(500);
    EXPECT_EQ(count(device_->log(), dropped), warnings) << "events are only published once the link failed\n"
                                                        << device_->log();
}

}  // namespace
