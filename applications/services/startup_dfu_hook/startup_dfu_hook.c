/* The DFU indication's state machine, on the start-up hook thread. Input events and link
 * statuses reach it as thread flags. */
#include "startup_dfu_hook_i.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"

#define TAG "StartupDfuHook"

/* The same button in two forms: the value is compared with events, the mask with the buttons read
   at start-up. They must change together. */
static const InputButton dfu_boot_button = InputButtonStart;
static const uint8_t dfu_boot_button_mask = InputButtonMaskStart;

static const Color startup_dfu_hook_color_warn = {.b = 0, .g = 165, .r = 255, .a = 255};
static const Color startup_dfu_hook_color_enter = {.b = 0, .g = 0, .r = 255, .a = 255};
static const Color startup_dfu_hook_color_off = {.b = 0, .g = 0, .r = 0, .a = 255};

/* On the input service's thread. */
static void startup_dfu_hook_on_input_event(const void* message, void* context) {
    const InputCommonEvent* event = message;
    /* A press or another button sets no flag. The context is the hook's thread id, so the callback
       never touches the hook structure on that thread's stack. */
    if(event->device == InputDeviceButton && event->button == dfu_boot_button && event->action == InputActionRelease) {
        kelo_thread_flags_set((KeloThreadId)context, StartupDfuHookFlagButtonRelease);
    }
}

/* In the thread that wrote the status, and at once on subscribing. */
static void startup_dfu_hook_on_intercom_status(const void* item, void* context) {
    if(*(const IntercomStatus*)item == IntercomStatusOk) {
        kelo_thread_flags_set((KeloThreadId)context, StartupDfuHookFlagIntercomSync);
    }
}

/* Runs one state to its end and returns the next; the caller loops until Exit. Both ways out of
   the warning pass through Abort, the one place that darkens the LED. */
static StartupDfuHookState startup_dfu_hook_step(StartupDfuHook* hook, StartupDfuHookState state) {
    switch(state) {
    case StartupDfuHookStateDfuWarn: {
        KELO_LOG_I(TAG, "Start/Pause held at power-up: release it within 3 s to cancel the update start");
        status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, startup_dfu_hook_color_warn);
        /* Either flag ends the wait. A link that is already up set its flag during subscribing, so
           the warning is then cut short at once. */
        uint32_t flags = kelo_thread_flags_wait(StartupDfuHookFlagAny, KeloFlagWaitAny, STARTUP_DFU_HOOK_WARN_MS);
        /* The error bit means that 3000 ms passed with no flag, so the button is still held and
           the update start goes ahead. A release at 1000 ms returns its flag instead and leads to
           Abort. */
        return (flags & KeloFlagError) ? StartupDfuHookStateDfuEnter : StartupDfuHookStateAbort;
    }
    case StartupDfuHookStateDfuEnter:
        KELO_LOG_I(TAG, "Update start: waiting for the host link");
        status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, startup_dfu_hook_color_enter);
        /* Waits for the link flag alone: a release now sets its flag but no longer cancels. */
        kelo_thread_flags_wait(StartupDfuHookFlagIntercomSync, KeloFlagWaitAny, KeloWaitForever);
        return StartupDfuHookStateAbort;
    case StartupDfuHookStateAbort:
        status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, startup_dfu_hook_color_off);
        return StartupDfuHookStateExit;
    default:
        kelo_crash("Invalid StartupDfuHookState value");
    }
}

void startup_dfu_hook_on_system_start(void) {
    StartupDfuHook hook;
    KeloThreadId self = kelo_thread_get_current_id();
    hook.input = kelo_record_open(RECORD_INPUT);
    hook.intercom = kelo_record_open(RECORD_INTERCOM);
    hook.status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    hook.input_events = kelo_record_open(RECORD_INPUT_EVENTS);
    /* The subscriptions get the thread id as context, since their callbacks run in other threads
       and can only signal this one. */
    hook.input_events_subscription = kelo_pubsub_subscribe(hook.input_events, startup_dfu_hook_on_input_event, self);
    hook.intercom_state_subscription =
        kelo_state_subscribe(intercom_get_state(hook.intercom), startup_dfu_hook_on_intercom_status, self);

    /* Read after subscribing, so a release in between still cancels. */
    if(input_get_absolute_state(hook.input).buttons & dfu_boot_button_mask) {
        StartupDfuHookState state = StartupDfuHookStateDfuWarn;
        while(state != StartupDfuHookStateExit) state = startup_dfu_hook_step(&hook, state);
    }

    /* Unsubscribing comes before the records close and the thread ends, because the callbacks hold
       this thread's id and the subscriptions belong to objects reached through those records. */
    kelo_pubsub_unsubscribe(hook.input_events, hook.input_events_subscription);
    kelo_state_unsubscribe(hook.intercom_state_subscription);
    kelo_record_close(RECORD_INPUT_EVENTS);
    kelo_record_close(RECORD_STATUS_LIGHTS);
    kelo_record_close(RECORD_INTERCOM);
    kelo_record_close(RECORD_INPUT);
}
