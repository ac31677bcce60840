/* The status-lights service: one event loop that takes commands from the host and from local
 * services, runs the chosen preset on a timer and follows the host link's status. */
#include "status_lights_i.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_pwm.h"

#define TAG "StatusLights"

/* Indexed by command id, so whoever calls through it must check the id first. */
static const StatusLightsCommandHandler command_handlers[StatusLightsCommandIdMax] = {
    [StatusLightsCommandIdRunPreset] = status_lights_do_run_preset,
    [StatusLightsCommandIdSetBrightness] = status_lights_do_set_brightness,
};

/* Output. */

void status_lights_set_output(Color color, float brightness) {
    /* Only red, green and blue are put out, each scaled by the brightness; the colour's alpha has
       no effect here. */
    kelo_hal_pwm_set_rgb(status_lights_scale_component(color.r, brightness),
                         status_lights_scale_component(color.g, brightness),
                         status_lights_scale_component(color.b, brightness));
}

/* Presets. */

static void status_lights_stop_preset(StatusLights* instance) {
    /* Does nothing to the preset if none is active, so it can be called at any time. The instance
       goes back to the preset type that allocated it, which is why the api pointer is cleared
       last. */
    if(instance->preset_api) {
        instance->preset_api->free(instance->preset_instance);
        instance->preset_instance = NULL;
        instance->preset_api = NULL;
    }
    /* Without this the next tick would call status_lights_run_pattern with no preset and fail its
       assertion. */
    kelo_event_loop_timer_stop(instance->timer);
}

static void status_lights_run_pattern(void* context) {
    StatusLights* instance = context;
    kelo_assert(instance && instance->preset_api);
    const StatusLightsPresetBase* api = instance->preset_api;
    /* The colour is kept so that a brightness change can put it out again without advancing the
       pattern. */
    instance->active_color = api->run(instance->preset_instance);
    status_lights_set_output(instance->active_color, api->override_brightness ? 1.0f : instance->brightness);
    /* A repeat count of 0 runs until something stops it. With 3, the direct call from
       status_lights_do_run_preset is the first run and the ticks after one and two periods are the
       second and third; the third then stops the preset and the PWM. */
    if(api->repeat_count != 0) {
        instance->repeat_counter++;
        if(instance->repeat_counter >= api->repeat_count) {
            status_lights_stop_preset(instance);
            kelo_hal_pwm_stop();
        }
    }
}

void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command) {
    StatusLightsPreset preset = command->run_preset.preset;
    kelo_check(preset < StatusLightsPresetsCount, "Invalid StatusLightsPreset value");
    /* The old preset is freed before its pointers are overwritten; otherwise its instance would
       leak. */
    status_lights_stop_preset(instance);

    const StatusLightsPresetBase* api = status_lights_preset_list[preset];
    /* A preset without an entry in the list has no pattern to run: the output stops and no preset
       is active. */
    if(!api) {
        kelo_hal_pwm_stop();
        return;
    }
    /* The period goes straight to a periodic timer, so a table entry with 0 is refused. */
    kelo_check(api->period_ms != 0);
    kelo_hal_pwm_start();
    instance->preset_api = api;
    instance->preset_instance = api->alloc(command->run_preset.color);
    instance->repeat_counter = 0;
    /* Started before the first run, because a preset with a repeat count of 1 stops the timer
       within that run. The other way round, the timer would go on ticking with no preset. */
    kelo_event_loop_timer_start(instance->timer, api->period_ms);
    /* The first run is made here, so the LED changes at once and not one period later. */
    status_lights_run_pattern(instance);
}

void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command) {
    uint8_t value = command->set_brightness.brightness;
    kelo_check(value <= STATUS_LIGHTS_BRIGHTNESS_MAX, "Brightness above 100");
    /* Turns per cent into a factor: 50 becomes about 0.5. With no active preset the value is only
       stored, and later runs pick it up. */
    instance->brightness = (float)value * 0.01f;
    if(instance->preset_api) status_lights_set_output(instance->active_color, instance->brightness);
}

/* Commands. */

static void status_lights_queue_command(StatusLights* instance, const StatusLightsCommand* command) {
    /* Blocks the caller while the queue is full. Only the service's loop empties the queue, so a
       call from that loop could wait for ever. */
    kelo_check(kelo_message_queue_put(instance->command_queue, command, KeloWaitForever) == KeloStatusOk);
}

void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    kelo_check(instance);
    /* A local caller with a bad preset fails here, in its own thread, and not later in the
       service's loop where the caller is no longer known. */
    kelo_check(preset < StatusLightsPresetsCount, "Invalid StatusLightsPreset value");
    StatusLightsCommand command;
    /* The queue takes the whole structure, so bytes that no field sets are cleared as well. */
    memset(&command, 0, sizeof(command));
    command.id = StatusLightsCommandIdRunPreset;
    command.run_preset.preset = preset;
    command.run_preset.color = color;
    status_lights_queue_command(instance, &command);
}

/* Host commands come from outside: one that breaks the format is dropped with a warning and
 * never reaches the handlers. */
void status_lights_intercom_rx_callback(const void* data, size_t size, void* context) {
    StatusLights* instance = context;
    kelo_assert(instance);
    if(size != STATUS_LIGHTS_COMMAND_SIZE) {
        KELO_LOG_W(TAG, "Command dropped: %u bytes received, a command is %u bytes", (unsigned)size,
                   (unsigned)STATUS_LIGHTS_COMMAND_SIZE);
        return;
    }
    StatusLightsCommand command;
    /* The checks below work on this copy, and the same copy is queued, so a later change of the
       receive buffer cannot alter a checked command. */
    memcpy(&command, data, sizeof(command));
    /* Compared as an unsigned byte, so 0xFF counts as 255 and is refused, not taken for a negative
       id. */
    uint8_t id = (uint8_t)command.id;
    if(id >= StatusLightsCommandIdMax) {
        KELO_LOG_W(TAG, "Command dropped: unknown command id %u (0 RunPreset, 1 SetBrightness)", (unsigned)id);
        return;
    }
    /* Checked here because status_lights_do_run_preset treats a bad preset as a fatal check, which
       host data must not be able to trigger. The brightness test below has the same reason. */
    if(id == StatusLightsCommandIdRunPreset && (uint8_t)command.run_preset.preset >= StatusLightsPresetsCount) {
        KELO_LOG_W(TAG, "RunPreset dropped: unknown preset %u (0 to %u)", (unsigned)command.run_preset.preset,
                   (unsigned)(StatusLightsPresetsCount - 1));
        return;
    }
    if(id == StatusLightsCommandIdSetBrightness && command.set_brightness.brightness > STATUS_LIGHTS_BRIGHTNESS_MAX) {
        KELO_LOG_W(TAG, "SetBrightness dropped: %u %% is above 100 %%", (unsigned)command.set_brightness.brightness);
        return;
    }
    status_lights_queue_command(instance, &command);
}

static void status_lights_on_command(void* object, void* context) {
    StatusLights* instance = context;
    StatusLightsCommand command;
    /* Takes one command without waiting, so an empty queue cannot hold up the loop and its timer. */
    if(kelo_message_queue_get(object, &command, 0) != KeloStatusOk) return;
    /* Guards the table index for host and local commands alike. */
    kelo_check((uint8_t)command.id < StatusLightsCommandIdMax, "Invalid StatusLightsCommandId value");
    command_handlers[command.id](instance, &command);
}

/* Host link. */

static void status_lights_on_intercom_status(const void* item, void* context) {
    StatusLights* instance = context;
    /* Runs in the thread that wrote the status, so it only posts an event; the channel and the
       preset are touched in the loop alone. */
    switch(*(const IntercomStatus*)item) {
    case IntercomStatusOk:
        kelo_event_loop_set_custom_event(instance->event_loop, StatusLightsEventSyncDone);
        break;
    case IntercomStatusErrorSync:
    case IntercomStatusErrorFraming:
    case IntercomStatusErrorTimeout:
        kelo_event_loop_set_custom_event(instance->event_loop, StatusLightsEventIntercomError);
        break;
    case IntercomStatusUnknown:
    default:
        break;
    }
}

static void status_lights_on_custom_event(uint32_t events, void* context) {
    StatusLights* instance = context;
    /* Opened at the first Ok only; a link that recovers later keeps the same channel. This comes
       before the error test, so if both events arrive together, the error finds the channel open
       and darkens the LED. */
    if((events & StatusLightsEventSyncDone) && !instance->intercom_ch) {
        instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdStatusLights,
                                                      status_lights_intercom_rx_callback, instance);
    }
    if(events & StatusLightsEventIntercomError) {
        if(instance->intercom_ch) {
            /* The LED goes dark with the link. */
            status_lights_stop_preset(instance);
            kelo_hal_pwm_stop();
        } else {
            /* A link that never came up gave the host no say over the LED: what runs was
             * started here (the DFU warning while the host updates itself) and goes on. */
            KELO_LOG_D(TAG, "Host link failed before it came up: local presets keep the LED");
        }
    }
}

/* Service. */

StatusLights* status_lights_alloc(void) {
    StatusLights* instance = malloc(sizeof(StatusLights));
    /* Full brightness until a SetBrightness command arrives. */
    instance->brightness = 1.0f;
    instance->event_loop = kelo_event_loop_alloc();
    /* Set before the link status is subscribed to, since that subscription can report a status at
       once and post an event to this loop. */
    kelo_event_loop_set_custom_event_callback(instance->event_loop, status_lights_on_custom_event, instance);
    instance->command_queue = kelo_message_queue_alloc(STATUS_LIGHTS_COMMAND_QUEUE_SIZE, sizeof(StatusLightsCommand));
    kelo_event_loop_subscribe_message_queue(instance->event_loop, instance->command_queue, KeloEventLoopEventIn,
                                            status_lights_on_command, instance);
    /* Only allocated here; status_lights_do_run_preset starts it with the period of the chosen
       preset. */
    instance->timer = kelo_event_loop_timer_alloc(instance->event_loop, status_lights_run_pattern,
                                                  KeloEventLoopTimerTypePeriodic, instance);
    instance->intercom = kelo_record_open(RECORD_INTERCOM);
    instance->intercom_status_sub =
        kelo_state_subscribe(intercom_get_state(instance->intercom), status_lights_on_intercom_status, instance);
    /* Comes last: once the record exists, other threads can open it and queue commands, so the
       queue and the loop must be ready. */
    kelo_record_create(RECORD_STATUS_LIGHTS, instance);
    return instance;
}

KeloEventLoop* status_lights_get_event_loop(StatusLights* instance) {
    kelo_check(instance);
    return instance->event_loop;
}

int32_t status_lights_srv(void* context) {
    (void)context;
    StatusLights* instance = status_lights_alloc();
    kelo_event_loop_run(instance->event_loop);
    /* The loop is meant to run for as long as the device does; a return from it is fatal, so the
       function needs no return value. */
    kelo_crash("StatusLights event loop stopped");
}
