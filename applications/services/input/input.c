/* The input service: debounces the buttons and the selector switch on a 2 ms timer that runs
 * only while a contact moves, takes the encoder's movement from the quadrature decoder, keeps
 * the absolute state, publishes every event and sends it to the host while the link is up. */
#include "input_i.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_qei.h"
#include "kelo_hal/kelo_hal_resources.h"

#define TAG "Input"

const InputPin input_pins[] = {
    {.gpio = &gpio_sw_ok, .name = "Ok", .cond = GpioConditionRiseFall, .device = InputDeviceButton,
     .button = InputButtonOk},
    {.gpio = &gpio_sw_back, .name = "Back", .cond = GpioConditionRiseFall, .device = InputDeviceButton,
     .button = InputButtonBack},
    {.gpio = &gpio_sw_start_pause, .name = "Start/Pause", .cond = GpioConditionRiseFall,
     .device = InputDeviceButton, .button = InputButtonStart},
    {.gpio = &gpio_sw_tavo, .name = "Switch Tavo", .cond = GpioConditionFall, .device = InputDeviceSwitch,
     .pos = InputSwitchPositionTavo},
    {.gpio = &gpio_sw_status, .name = "Switch Status", .cond = GpioConditionFall, .device = InputDeviceSwitch,
     .pos = InputSwitchPositionStatus},
    {.gpio = &gpio_sw_off, .name = "Switch Off", .cond = GpioConditionFall, .device = InputDeviceSwitch,
     .pos = InputSwitchPositionOff},
    {.gpio = &gpio_sw_apps, .name = "Switch Apps", .cond = GpioConditionFall, .device = InputDeviceSwitch,
     .pos = InputSwitchPositionApps},
    {.gpio = &gpio_sw_settings, .name = "Switch Settings", .cond = GpioConditionFall,
     .device = InputDeviceSwitch, .pos = InputSwitchPositionSettings},
};
const size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);

/* Active low: a pin reading 0 is pressed or selected. */
static bool input_pin_is_active(const InputPin* pin) {
    return !kelo_hal_gpio_read(pin->gpio);
}

/* Queueing. A full queue (the host holding a send back for long) loses the event rather than
 * stopping the device; the loss is counted here and logged on the loop's thread. */
static void input_queue_event(Input* instance, const InputCommonEvent* event) {
    if(kelo_message_queue_put(instance->input_queue, event, 0) != KeloStatusOk) {
        __atomic_fetch_add(&instance->dropped, 1u, __ATOMIC_RELAXED);
        kelo_event_loop_set_custom_event(instance->event_loop, InputEventFlagDropped);
    }
}

static void input_send(Input* instance, const InputPin* pin, InputAction action) {
    kelo_assert(pin->device == InputDeviceButton || pin->device == InputDeviceSwitch);
    /* A switch position that was left says nothing: the new one reports itself. */
    if(pin->device == InputDeviceSwitch && action != InputActionPress) return;
    InputCommonEvent event;
    memset(&event, 0, sizeof(event));
    event.device = pin->device;
    InputAbsoluteState* state = kelo_state_acquire(instance->absolute_state);
    if(pin->device == InputDeviceButton) {
        event.button = pin->button;
        event.action = action;
        uint8_t bit = (uint8_t)(1u << pin->button);
        state->buttons = action == InputActionPress ? (uint8_t)(state->buttons | bit) : (uint8_t)(state->buttons & ~bit);
    } else {
        event.switch_position = pin->pos;
        state->switch_position = pin->pos;
    }
    kelo_state_release(instance->absolute_state);
    input_queue_event(instance, &event);
}

/* Interrupt context. */

static void input_on_pin_interrupt(void* context) {
    Input* instance = context;
    kelo_event_loop_set_custom_event(instance->event_loop, InputEventFlagActivity);
}

static void input_on_encoder(int16_t delta, void* context) {
    Input* instance = context;
    InputCommonEvent event;
    memset(&event, 0, sizeof(event));
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    input_queue_event(instance, &event);
}

/* Link status, in the thread that wrote it. */
static void input_on_intercom_status(const void* item, void* context) {
    Input* instance = context;
    __atomic_store_n(&instance->intercom_status, (uint8_t) * (const IntercomStatus*)item, __ATOMIC_RELAXED);
    kelo_event_loop_set_custom_event(instance->event_loop, InputEventFlagIntercomStatus);
}

static bool input_link_is_up(Input* instance) {
    return __atomic_load_n(&instance->intercom_status, __ATOMIC_RELAXED) == IntercomStatusOk;
}

/* The loop. */

static void input_log_dropped(Input* instance) {
    uint32_t dropped = __atomic_exchange_n(&instance->dropped, 0u, __ATOMIC_RELAXED);
    if(dropped) {
        KELO_LOG_W(TAG, "%lu input events dropped: the queue of %u was full while the host did not take them",
                   (unsigned long)dropped, (unsigned)INPUT_QUEUE_SIZE);
    }
}

static void input_debounce(void* context) {
    Input* instance = context;
    bool changing = false;
    for(size_t i = 0; i < input_pins_count; i++) {
        InputKeyState* key = &instance->key_states[i];
        bool active = input_pin_is_active(key->pin);
        bool steady;
        if(active) {
            steady = key->debounce_count >= INPUT_DEBOUNCE_COUNT;
            if(!steady) key->debounce_count++;
        } else {
            steady = key->debounce_count == 0;
            if(!steady) key->debounce_count--;
        }
        if(!steady) {
            changing = true;
        } else if(!changing && active != key->level) {
            key->level = active;
            input_send(instance, key->pin, active ? InputActionPress : InputActionRelease);
        }
    }
    if(!changing) kelo_event_loop_timer_stop(instance->debounce_timer);
}

/* The host learns what is held now: the buttons and the switch position. */
static void input_report_held(Input* instance) {
    for(size_t i = 0; i < input_pins_count; i++) {
        if(instance->key_states[i].level) input_send(instance, instance->key_states[i].pin, InputActionPress);
    }
}

static void input_on_custom_event(uint32_t events, void* context) {
    Input* instance = context;
    if((events & InputEventFlagActivity) && !kelo_event_loop_timer_is_running(instance->debounce_timer)) {
        kelo_event_loop_timer_start(instance->debounce_timer, INPUT_DEBOUNCE_PERIOD_MS);
    }
    if((events & InputEventFlagIntercomStatus) && !instance->intercom_ch && input_link_is_up(instance)) {
        /* The link is up, so this returns once the announcement is queued. */
        instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdInput, NULL, NULL);
        input_report_held(instance);
    }
    if(events & InputEventFlagDropped) input_log_dropped(instance);
}

static void input_on_queue(void* object, void* context) {
    Input* instance = context;
    InputCommonEvent event;
    if(kelo_message_queue_get(object, &event, 0) != KeloStatusOk) return;
    kelo_pubsub_publish(instance->event_pubsub, &event);
    /* Repeated until the host takes it, for as long as the link is up. */
    while(instance->intercom_ch && input_link_is_up(instance)) {
        if(intercom_tx(instance->intercom_ch, &event, sizeof(event), INPUT_SEND_TIMEOUT_MS) == sizeof(event)) break;
        input_log_dropped(instance);
    }
}

InputAbsoluteState input_get_absolute_state(Input* instance) {
    kelo_check(instance);
    InputAbsoluteState state;
    kelo_state_get(instance->absolute_state, &state);
    return state;
}

int32_t input_srv(void* context) {
    (void)context;
    Input* instance = malloc(sizeof(Input));
    instance->intercom_status = IntercomStatusUnknown;
    instance->event_pubsub = kelo_pubsub_alloc();
    instance->input_queue = kelo_message_queue_alloc(INPUT_QUEUE_SIZE, sizeof(InputCommonEvent));
    instance->event_loop = kelo_event_loop_alloc();
    instance->debounce_timer =
        kelo_event_loop_timer_alloc(instance->event_loop, input_debounce, KeloEventLoopTimerTypePeriodic, instance);
    instance->key_states = malloc(sizeof(InputKeyState) * input_pins_count);
    instance->absolute_state = kelo_state_alloc(sizeof(InputAbsoluteState));

    /* A contact held at power-up counts as settled: its later release is debounced like any
     * other change. */
    for(size_t i = 0; i < input_pins_count; i++) {
        InputKeyState* key = &instance->key_states[i];
        key->pin = &input_pins[i];
        key->level = input_pin_is_active(key->pin);
        key->debounce_count = key->level ? INPUT_DEBOUNCE_COUNT : 0;
        if(key->level) input_send(instance, key->pin, InputActionPress);
        kelo_hal_gpio_add_int_callback(key->pin->gpio, key->pin->cond, input_on_pin_interrupt, instance);
    }
    /* Published only now, so that whoever opens them finds the initial readings in place. */
    kelo_record_create(RECORD_INPUT, instance);
    kelo_record_create(RECORD_INPUT_EVENTS, instance->event_pubsub);

    kelo_event_loop_set_custom_event_callback(instance->event_loop, input_on_custom_event, instance);
    kelo_event_loop_subscribe_message_queue(instance->event_loop, instance->input_queue, KeloEventLoopEventIn,
                                            input_on_queue, instance);
    kelo_hal_qei_init();
    kelo_hal_qei_set_delta_pos_callback(input_on_encoder, instance);

    /* The channel opens when the link reports Ok, so debouncing runs while the link is down. */
    instance->intercom = kelo_record_open(RECORD_INTERCOM);
    instance->intercom_sub = kelo_state_subscribe(intercom_get_state(instance->intercom), input_on_intercom_status, instance);

    kelo_event_loop_run(instance->event_loop);
    kelo_crash("Input event loop stopped");
}
