/* The DFU indication's state machine against stand-ins of what it uses: the input service's
 * state and events, the link status and the status lights' preset calls, in virtual time. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "input/input.h"
#include "intercom/intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/record.h"
#include "kelo/core/state.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "startup_dfu_hook/startup_dfu_hook.h"
#include "status_lights/status_lights.h"

namespace {

// One recorded LED command. The defaulted comparison covers every field, so a case fails on a
// wrong time or colour as well as on a wrong preset.
struct PresetCall {
    uint32_t at;  // ms after the hook started
    StatusLightsPreset preset;
    uint8_t r, g, b, a;
    bool operator==(const PresetCall&) const = default;
};

std::vector<PresetCall> preset_calls;
// Set by the hook thread itself; the recorded times are counted from it.
uint32_t hook_start;

}  // namespace

/* Stand-ins of the services the hook talks to. */
struct Input {
    InputAbsoluteState state;
};
struct Intercom {
    KeloState* state;
};
struct StatusLights {
    int unused;
};

extern "C" InputAbsoluteState input_get_absolute_state(Input* instance) {
    return instance->state;
}
extern "C" KeloState* intercom_get_state(const Intercom* instance) {
    return instance->state;
}
// Records the call instead of driving an LED. The tick is taken relative to the hook's start, so
// cases can state times from 0 although all of them share one boot.
extern "C" void status_lights_run_preset(StatusLights*, StatusLightsPreset preset, Color color) {
    preset_calls.push_back({kelo_get_tick() - hook_start, preset, color.r, color.g, color.b, color.a});
}

namespace {

// The expected colours are written out as red, green, blue, alpha and not taken from the hook, so
// a changed colour there fails the test.
constexpr PresetCall warn(uint32_t at) {
    return {at, StatusLightsPresetBlink, 255, 165, 0, 255};
}
constexpr PresetCall enter(uint32_t at) {
    return {at, StatusLightsPresetStaticColor, 255, 0, 0, 255};
}
constexpr PresetCall off(uint32_t at) {
    return {at, StatusLightsPresetOff, 0, 0, 0, 255};
}

InputCommonEvent button(InputButton which, InputAction action) {
    InputCommonEvent event;
    // Clears the fields that the helper does not set, so no stack contents travel with the event.
    memset(&event, 0, sizeof(event));
    event.device = InputDeviceButton;
    event.button = which;
    event.action = action;
    return event;
}

// One thing that happens while the hook runs. The kind decides which of the two payloads is used;
// the other is only a filler.
struct Step {
    uint32_t at;  // ms after the hook started
    enum { Publish, Status } kind;
    InputCommonEvent event;
    IntercomStatus status;
};

Step publish(uint32_t at, InputCommonEvent event) {
    return {at, Step::Publish, event, IntercomStatusUnknown};
}
Step status(uint32_t at, IntercomStatus value) {
    return {at, Step::Status, {}, value};
}

// Steps must be sorted by time: run_case plays them in order, and one with an earlier time than
// its predecessor would simply run late.
struct Case {
    const char* name;
    uint8_t held;            // buttons held when the hook starts
    IntercomStatus initial;  // link status when the hook starts
    std::vector<Step> steps;
    std::vector<PresetCall> calls;
    uint32_t ends_at;  // when the hook thread returns, ms after its start
};

void set_status(KeloState* state, IntercomStatus value) {
    *static_cast<IntercomStatus*>(kelo_state_acquire(state)) = value;
    // The value is written between acquire and release. Status callbacks run in the writing
    // thread, so the hook's link flag is set from the thread that calls this.
    kelo_state_release(state);
}

int32_t hook_thread(void*) {
    // Taken just before the hook runs, so its first preset call is expected at 0.
    hook_start = kelo_get_tick();
    startup_dfu_hook_on_system_start();
    return 0;
}

/* The records exist once per process, so every case runs in one boot over the same
 * stand-ins. */
struct Stage {
    // No button is held at first; run_case sets the buttons for each case.
    Input input = {{0, InputSwitchPositionTavo}};
    Intercom intercom = {nullptr};
    StatusLights lights = {0};
    KeloPubSub* events = nullptr;
};

/* Runs one case; returns when the hook thread ended, in ms after its start. */
uint32_t run_case(Stage& stage, const Case& c) {
    // The stage is shared, so what the previous case left must be replaced before the new hook
    // thread starts: its recorded calls, held buttons and link status. An Ok left over would end
    // the next warning at once.
    preset_calls.clear();
    stage.input.state.buttons = c.held;
    set_status(stage.intercom.state, c.initial);
    KeloThread* thread = kelo_thread_alloc_ex("Hook thread", 1024, hook_thread, nullptr);
    kelo_thread_start(thread);
    uint32_t start = kelo_get_tick();
    // Waits in 1 ms delays until a step is due, which lets the hook thread run in between. Steps
    // with the same time follow each other without a delay.
    for(const Step& step : c.steps) {
        while(kelo_get_tick() - start < step.at) kelo_delay_ms(1);
        if(step.kind == Step::Publish) {
            kelo_pubsub_publish(stage.events, &step.event);
        } else {
            set_status(stage.intercom.state, step.status);
        }
    }
    // The hook must have ended before its thread is freed, and before the caller compares the
    // recorded calls.
    kelo_thread_join(thread);
    uint32_t ended = kelo_get_tick() - start;
    kelo_thread_free(thread);
    return ended;
}

void run_cases(const std::vector<Case>& cases) {
    kelo_test::run_firmware([&] {
        /* The registry and its entries live for ever; made first, so that the heap check
         * below covers everything else. */
        kelo_record_init();
        for(const char* name : {RECORD_INPUT, RECORD_INTERCOM, RECORD_STATUS_LIGHTS, RECORD_INPUT_EVENTS}) {
            // Nothing is registered under the name yet, so an open with no waiting time gives
            // null, but it leaves the entry behind that the heap check must not count.
            EXPECT_EQ(kelo_record_open_ex(name, 0), nullptr);
        }
        size_t heap_before = memmgr_get_free_heap();
        static Stage stage;
        stage.intercom.state = kelo_state_alloc(sizeof(IntercomStatus));
        stage.events = kelo_pubsub_alloc();
        kelo_record_create(RECORD_INPUT, &stage.input);
        kelo_record_create(RECORD_INTERCOM, &stage.intercom);
        kelo_record_create(RECORD_STATUS_LIGHTS, &stage.lights);
        kelo_record_create(RECORD_INPUT_EVENTS, stage.events);
        for(const Case& c : cases) {
            uint32_t ended = run_case(stage, c);
            EXPECT_EQ(preset_calls, c.calls) << c.name;
            /* The join notices the end within a few ticks. */
            EXPECT_GE(ended, c.ends_at) << c.name;
            // A case due to end at 1000 passes from 1000 to 1005. Only the thread's end has this
            // slack; the preset calls must match to the millisecond.
            EXPECT_LE(ended, c.ends_at + 5) << c.name;
        }
        // Freed before the heap is compared, so any difference left comes from the hook or its
        // threads.
        kelo_pubsub_free(stage.events);
        kelo_state_free(stage.intercom.state);
        // Takes the place of run_firmware's own heap check, which is switched off below because
        // the registry's entries stay allocated.
        EXPECT_EQ(memmgr_get_free_heap(), heap_before) << "the hook left memory behind";
    }, {.time_limit_ms = 60000, .check_heap = false});
}

TEST(StartupDfuHook, StateMachineFollowsTheButtonAndTheLink) {
    // In the last case the error status at 2000 sets no flag, so the warning still runs its full
    // 3000 ms and red follows. Only the Ok at 4500 turns the LED off.
    run_cases({
        {"not held: no LED activity", 0, IntercomStatusUnknown, {}, {}, 0},
        {"another button held: no LED activity", InputButtonMaskOk | InputButtonMaskBack, IntercomStatusUnknown, {}, {}, 0},
        {"released after one second: warning, then off",
         InputButtonMaskStart,
         IntercomStatusUnknown,
         {publish(1000, button(InputButtonStart, InputActionRelease))},
         {warn(0), off(1000)},
         1000},
        {"held past three seconds: warning, red until the host synchronises, then off",
         InputButtonMaskStart,
         IntercomStatusUnknown,
         {status(5000, IntercomStatusOk)},
         {warn(0), enter(3000), off(5000)},
         5000},
        {"link already up: warning ended at once", InputButtonMaskStart, IntercomStatusOk, {}, {warn(0), off(0)}, 0},
        {"link comes up during the warning", InputButtonMaskStart, IntercomStatusUnknown,
         {status(400, IntercomStatusOk)}, {warn(0), off(400)}, 400},
        {"a release after the warning does not end the wait for the host",
         InputButtonMaskStart,
         IntercomStatusUnknown,
         {publish(3500, button(InputButtonStart, InputActionRelease)), status(4000, IntercomStatusOk)},
         {warn(0), enter(3000), off(4000)},
         4000},
        {"other buttons, a press and a failing link do not cancel",
         InputButtonMaskStart,
         IntercomStatusUnknown,
         {publish(100, button(InputButtonOk, InputActionRelease)),
          publish(200, button(InputButtonStart, InputActionPress)),
          publish(300, button(InputButtonBack, InputActionRelease)),
          status(2000, IntercomStatusErrorSync), status(4500, IntercomStatusOk)},
         {warn(0), enter(3000), off(4500)},
         4500},
    });
}

}  // namespace
