#pragma once

#include <stdbool.h>

#include "input.h"
#include "intercom/intercom.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/pubsub.h"
#include "kelo/core/state.h"
#include "kelo_hal/kelo_hal_gpio.h"

KELO_EXTERN_C_BEGIN

#define INPUT_QUEUE_SIZE 32u
#define INPUT_DEBOUNCE_PERIOD_MS 2u
#define INPUT_DEBOUNCE_COUNT 10u /* samples a contact must hold its new state */
#define INPUT_SEND_TIMEOUT_MS 100u

/* Custom events of the loop. */
typedef enum {
    InputEventFlagActivity = 1,       /* a pin changed (GPIO interrupt) */
    InputEventFlagIntercomStatus = 2, /* the link status changed */
    InputEventFlagDropped = 4,        /* events were dropped on a full queue */
} InputEventFlag;

typedef struct {
    const GpioPin* gpio;
    const char* name;
    GpioCondition cond; /* interrupt edges */
    InputDevice device;
    union {
        InputButton button;       /* InputDeviceButton */
        InputSwitchPosition pos;  /* InputDeviceSwitch */
    };
} InputPin;

typedef struct {
    const InputPin* pin;
    uint8_t debounce_count; /* 0 to INPUT_DEBOUNCE_COUNT */
    bool level;             /* debounced: true = active */
} InputKeyState;

struct Input {
    KeloPubSub* event_pubsub;
    KeloEventLoop* event_loop;
    KeloMessageQueue* input_queue; /* InputCommonEvent */
    KeloEventLoopTimer* debounce_timer;
    InputKeyState* key_states;
    KeloState* absolute_state; /* InputAbsoluteState */
    Intercom* intercom;
    KeloStateSub* intercom_sub;
    IntercomChannel* intercom_ch;      /* opened once the link is up */
    volatile uint8_t intercom_status;  /* IntercomStatus, the last one seen */
    volatile uint32_t dropped;         /* events lost on a full queue, not yet logged */
};

extern const InputPin input_pins[];
extern const size_t input_pins_count;

KELO_EXTERN_C_END
