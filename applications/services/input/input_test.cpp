/* The input service over stand-ins of its pins, the encoder and the host link, in virtual
 * time: the absolute state it keeps, the events it publishes and what it sends while the link
 * is up. */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "input/input.h"
#include "intercom/intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/record.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_gpio.h"
#include "kelo_hal/kelo_hal_qei.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_test.h"

namespace {

using Event = std::vector<uint8_t>;

struct Board {
    std::map<const GpioPin*, bool> pressed;  // pins held low
    std::map<const GpioPin*, std::pair<GpioExtiCallback, void*>> interrupts;
    KeloHalQeiDeltaPosCallback encoder = nullptr;
    void* encoder_context = nullptr;
    KeloState* link = nullptr;
    std::vector<IntercomChannelId> opened;
    std::vector<Event> sent;
};
Board board;
// Only its address matters: it stands for both the intercom record and the opened channel, and
// nothing here reads through either pointer.
char channel_token;

}  // namespace

/* Active low, as on the device. */
extern "C" bool kelo_hal_gpio_read(const GpioPin* pin) {
    // A pin that was never set is inserted as false by the map and so reads high, which means
    // released.
    return !board.pressed[pin];
}
// The edge condition is ignored, so move also raises interrupts for a switch contact that opens.
// That is harmless to the result, since the interrupt merely wakes the debouncing and the level is
// sampled afterwards.
extern "C" void kelo_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition, GpioExtiCallback callback,
                                               void* context) {
    board.interrupts[pin] = {callback, context};
}
extern "C" void kelo_hal_qei_init(void) {}
extern "C" void kelo_hal_qei_set_delta_pos_callback(KeloHalQeiDeltaPosCallback callback, void* context) {
    board.encoder = callback;
    board.encoder_context = context;
}
extern "C" KeloState* intercom_get_state(const Intercom*) {
    return board.link;
}
// The result must be non-null: the service takes a null channel as not opened yet and would
// neither send nor stop opening.
extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback, void*) {
    board.opened.push_back(id);
    return reinterpret_cast<IntercomChannel*>(&channel_token);
}
// Reports everything as taken, which ends the service's send loop after one call; a shorter result
// would make it repeat the event while the link is up.
extern "C" size_t intercom_tx(IntercomChannel*, const void* data, size_t size, uint32_t) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    board.sent.emplace_back(bytes, bytes + size);
    return size;
}

namespace {

Event button(InputButton b, InputAction a) {
    return {InputDeviceButton, 0, b, a};
}
Event position(InputSwitchPosition p) {
    return {InputDeviceSwitch, 0, p, 0};
}

// Writes the status through the holder, so the service's subscription sees it, then waits 1 ms to
// let the service's loop handle the resulting event.
void set_link(IntercomStatus status) {
    *static_cast<IntercomStatus*>(kelo_state_acquire(board.link)) = status;
    kelo_state_release(board.link);
    kelo_delay_ms(1);
}

/* Sets the pins and raises their interrupts, as a contact that moves does. */
void move(std::initializer_list<std::pair<const GpioPin*, bool>> pins, uint32_t then_ms = 40) {
    // All levels change before the first interrupt is raised, so the samples see the finished
    // move. A contact needs ten 2 ms samples to count from 0 to 10 and one more to be found
    // steady, about 22 ms; the default wait of 40 ms covers that.
    for(const auto& [pin, pressed] : pins) board.pressed[pin] = pressed;
    kelo_test::run_in_isr([&] {
        for(const auto& [pin, pressed] : pins) board.interrupts[pin].first(board.interrupts[pin].second);
    });
    kelo_delay_ms(then_ms);
}

std::vector<Event> published;
// Copies the bytes, because the message is a local variable of the service's queue handler and is
// gone after publishing.
void on_event(const void* message, void*) {
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    published.emplace_back(bytes, bytes + INPUT_COMMON_EVENT_SIZE);
}

int32_t service(void*) {
    return input_srv(nullptr);
}

// Written on the reader's thread and read by the test only after joining it.
InputAbsoluteState first_state;
int32_t read_at_once(void*) {
    first_state = input_get_absolute_state(static_cast<Input*>(kelo_record_open(RECORD_INPUT)));
    return 0;
}

// One continuous run: each phase starts from the pins, state and link that the previous one left,
// so moving or removing a step changes what later steps expect.
TEST(InputService, AbsoluteStateEventsAndSendingFollowTheControlsAndTheLink) {
    // input_srv does not return, so its allocations are still held at the end of the run and the
    // heap check is turned off.
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            board.link = kelo_state_alloc(sizeof(IntercomStatus));
            *static_cast<IntercomStatus*>(kelo_state_acquire(board.link)) = IntercomStatusUnknown;
            kelo_state_release(board.link);
            // The link holder is allocated and filled before the service starts, because
            // intercom_get_state hands out board.link as it stands and the service subscribes to
            // it at once.
            kelo_record_create(RECORD_INTERCOM, &channel_token);
            /* Start/Pause held and the switch on Status at power-up. */
            board.pressed[&gpio_sw_start_pause] = true;
            // Both pins are set before the service thread exists, so its start-up loop reads them
            // as settled and reports them without debouncing.
            board.pressed[&gpio_sw_status] = true;
            /* A reader of higher priority waiting for the record runs the moment it appears. */
            KeloThread* reader = kelo_thread_alloc_ex("Reader", 1024, read_at_once, nullptr);
            kelo_thread_set_priority(reader, KeloThreadPriorityHigh);
            kelo_thread_start(reader);
            kelo_thread_start(kelo_thread_alloc_service("InputSrv", 1024, service, nullptr));
            kelo_thread_join(reader);
            kelo_thread_free(reader);
            EXPECT_EQ(first_state.buttons, InputButtonMaskStart) << "the first readings are in place when the record opens";
            EXPECT_EQ(first_state.switch_position, InputSwitchPositionStatus);

            Input* input = static_cast<Input*>(kelo_record_open(RECORD_INPUT));
            InputAbsoluteState state;
            KeloPubSub* events = static_cast<KeloPubSub*>(kelo_record_open(RECORD_INPUT_EVENTS));
            kelo_pubsub_subscribe(events, on_event, nullptr);
            kelo_delay_ms(10);
            // The power-up readings were queued as ordinary events before the loop ran; the wait
            // lets them drain, and whatever reached on_event is discarded here.
            published.clear();
            EXPECT_TRUE(board.opened.empty()) << "no channel before the link is up";

            /* A contact held at power-up is settled: a 10 ms bounce of it is no release. */
            move({{&gpio_sw_start_pause, false}}, 10);
            // The 10 ms opening allows about five samples, taking the count from 10 to around 5.
            // It never reaches 0, so the level stays pressed and closing the contact again only
            // counts back up to 10.
            move({{&gpio_sw_start_pause, true}});
            EXPECT_TRUE(published.empty());
            EXPECT_EQ(input_get_absolute_state(input).buttons, InputButtonMaskStart);

            struct Case {
                const char* name;
                std::initializer_list<std::pair<const GpioPin*, bool>> pins;
                uint8_t buttons;
                InputSwitchPosition position;
                std::vector<Event> events;
            };
            // The cases build on each other: after Ok the buttons are 1 | 4 = 5, after Back 7, and
            // after releasing Start/Pause 3. A switch move yields one event, as leaving a position
            // is not reported, and simultaneous button changes arrive in the order of input_pins.
            const Case cases[] = {
                {"Ok pressed", {{&gpio_sw_ok, true}}, InputButtonMaskOk | InputButtonMaskStart,
                 InputSwitchPositionStatus, {button(InputButtonOk, InputActionPress)}},
                {"Back pressed", {{&gpio_sw_back, true}}, InputButtonMaskOk | InputButtonMaskBack | InputButtonMaskStart,
                 InputSwitchPositionStatus, {button(InputButtonBack, InputActionPress)}},
                {"Start/Pause released (its count starts settled)", {{&gpio_sw_start_pause, false}},
                 InputButtonMaskOk | InputButtonMaskBack, InputSwitchPositionStatus,
                 {button(InputButtonStart, InputActionRelease)}},
                {"switch to Apps", {{&gpio_sw_status, false}, {&gpio_sw_apps, true}}, InputButtonMaskOk | InputButtonMaskBack,
                 InputSwitchPositionApps, {position(InputSwitchPositionApps)}},
                {"Ok and Back released", {{&gpio_sw_ok, false}, {&gpio_sw_back, false}}, 0, InputSwitchPositionApps,
                 {button(InputButtonOk, InputActionRelease), button(InputButtonBack, InputActionRelease)}},
                {"switch to Settings", {{&gpio_sw_apps, false}, {&gpio_sw_settings, true}}, 0,
                 InputSwitchPositionSettings, {position(InputSwitchPositionSettings)}},
            };
            for(const Case& c : cases) {
                published.clear();
                move(c.pins);
                state = input_get_absolute_state(input);
                EXPECT_EQ(state.buttons, c.buttons) << c.name;
                EXPECT_EQ(state.switch_position, c.position) << c.name;
                EXPECT_EQ(published, c.events) << c.name;
            }
            EXPECT_TRUE(board.sent.empty()) << "nothing is sent while the link is down";

            /* A bounce of 6 ms is no event and leaves the state alone. */
            published.clear();
            // About three samples fit into 6 ms, so the count climbs to around 3 of 10 and falls
            // back to 0 without an event.
            move({{&gpio_sw_back, true}}, 6);
            move({{&gpio_sw_back, false}});
            EXPECT_TRUE(published.empty());
            EXPECT_EQ(input_get_absolute_state(input).buttons, 0);

            /* The link comes up: the channel opens and the host learns the switch position. */
            set_link(IntercomStatusOk);
            kelo_delay_ms(10);
            EXPECT_EQ(board.opened, std::vector<IntercomChannelId>{IntercomChannelIdInput});
            // Exactly one event is expected because every button is released by now and only the
            // Settings contact is held.
            EXPECT_EQ(board.sent, std::vector<Event>{position(InputSwitchPositionSettings)});

            board.sent.clear();
            move({{&gpio_sw_ok, true}});
            // The encoder bypasses debouncing: its callback queues the event directly from the
            // interrupt. The preceding move has waited long enough for the Ok press to go out
            // first.
            kelo_test::run_in_isr([] { board.encoder(-3, board.encoder_context); });
            kelo_delay_ms(10);
            // The delta -3 is 0xFFFD as a 16-bit value and travels low byte first, hence 0xFD,
            // 0xFF.
            EXPECT_EQ(board.sent, (std::vector<Event>{button(InputButtonOk, InputActionPress), {InputDeviceEncoder, 0, 0xFD, 0xFF}}));

            /* A failed link: published, not sent. */
            set_link(IntercomStatusErrorTimeout);
            board.sent.clear();
            published.clear();
            move({{&gpio_sw_ok, false}});
            EXPECT_EQ(published, std::vector<Event>{button(InputButtonOk, InputActionRelease)});
            EXPECT_TRUE(board.sent.empty());
            // The channel from the first Ok is kept through the failure; only the link status
            // holds back sending.
            EXPECT_EQ(board.opened.size(), 1u);
            kelo_record_deinit();
        },
        {.time_limit_ms = 60000, .check_heap = false});
}

TEST(InputServiceDeathTest, AbsoluteStateWithoutAnInstanceCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { input_get_absolute_state(nullptr); }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

}  // namespace
