/* The device's controls: three buttons, a five-position selector switch and a rotary encoder.
 * The service debounces buttons and switch, reads the encoder, keeps the current state and
 * reports every event inside the firmware (record "input_events") and to the host over the
 * host link's input channel (0).
 *
 *   KeloPubSub* events = kelo_record_open(RECORD_INPUT_EVENTS);
 *   KeloPubSubSubscription* sub = kelo_pubsub_subscribe(events, on_event, ctx);
 *   //   on_event(const void* message, void* ctx): message is an InputCommonEvent, called on the
 *   //   service's thread "InputSrv"
 *   Input* input = kelo_record_open(RECORD_INPUT);
 *   InputAbsoluteState now = input_get_absolute_state(input); */
#pragma once

#include <stdint.h>

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

typedef enum __attribute__((packed)) {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
    InputDeviceMAX = 3,
} InputDevice;

typedef enum __attribute__((packed)) {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
    InputButtonMAX = 3,
} InputButton;

typedef enum __attribute__((packed)) {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

typedef enum __attribute__((packed)) {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef enum __attribute__((packed)) {
    InputSwitchPositionTavo = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
} InputSwitchPosition;

/* One event: inside the firmware and, as these 4 bytes, on channel 0. The reserved byte and
 * byte 3 of a switch event are 0. */
typedef struct __attribute__((packed)) {
    InputDevice device;
    uint8_t reserved;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            InputButton button;
            InputAction action;
        };
        struct __attribute__((packed)) {
            InputSwitchPosition switch_position;
            uint8_t unused;
        };
        int16_t encoder_delta; /* signed; negative the other way round */
    };
} InputCommonEvent;

#define INPUT_COMMON_EVENT_SIZE 4u

/* What is held now: the debounced buttons and the last switch position reported. */
typedef struct __attribute__((packed)) {
    uint8_t buttons; /* InputButtonMask bits */
    InputSwitchPosition switch_position;
} InputAbsoluteState;

typedef struct Input Input;

/* The service of the services table (thread "InputSrv"). */
int32_t input_srv(void* context);

/* A copy of the current state; from any thread. */
InputAbsoluteState input_get_absolute_state(Input* instance);

KELO_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(InputCommonEvent) == INPUT_COMMON_EVENT_SIZE, "host-link event layout");
static_assert(sizeof(InputAbsoluteState) == 2, "state holder size");
#else
_Static_assert(sizeof(InputCommonEvent) == INPUT_COMMON_EVENT_SIZE, "host-link event layout");
_Static_assert(sizeof(InputAbsoluteState) == 2, "state holder size");
#endif
