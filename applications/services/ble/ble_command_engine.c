/* The command engine: dispatches system frames to the table of system commands and runs the
 * co-processor's own commands one at a time, each as a frame of its own. */
#include <stdlib.h>
#include <string.h>

#include "ble_i.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"

/* The command owns its copy of the data, so both go together. */
static void ble_command_free(BleCommand* command) {
    free(command->data);
    free(command);
}

/* Runs one queued command from the event loop. The lock taken here is not released here but in
   ble_command_engine_unblock_with_result, which ends the command. */
static void ble_command_engine_on_command(void* object, void* context) {
    BleCommandEngine* engine = context;
    (void)object;
    /* Taken before the queue is read, so a command that cannot start yet stays in the queue. */
    if(kelo_mutex_acquire(engine->current_command_lock, BLE_COMMAND_TIMEOUT_MS) != KeloStatusOk) return;
    BleCommand* command = NULL;
    kelo_check(kelo_message_queue_get(engine->command_queue, &command, BLE_COMMAND_TIMEOUT_MS) == KeloStatusOk,
               "BLE command queue read failed");
    /* The buffer grows to the largest command so far and is reused. One spare byte behind the data
       stays zero: a 19-byte BleState needs the header plus 20. */
    size_t needed = BLE_INTERCOM_FRAME_HEADER_SIZE + 1 + command->data_size;
    if(engine->frame_size < needed) {
        engine->frame = realloc(engine->frame, needed);
        kelo_check(engine->frame);
        engine->frame_size = needed;
    }
    /* Clears the whole buffer and not just the part needed, so a short command leaves nothing
       behind from a longer one before it. */
    memset(engine->frame, 0, engine->frame_size);
    BleIntercomFrameHeader* frame = (BleIntercomFrameHeader*)engine->frame;
    frame->command = command->command_code;
    frame->frame_type = BleIntercomFrameTypeRequest;
    frame->source = BleIntercomFrameSourceSystem;
    frame->data_size = command->data_size;
    frame->result = command->result;
    if(command->data_size) memcpy(frame + 1, command->data, command->data_size);
    /* Set before the run, because handlers look it up: SetStatus uses it to tell an own command
       from a host frame, and unblocking needs it to find what to end. */
    engine->current_command = command;
    /* A handler that returns true has to end the command itself; on false it is ended here as
       failed. If the handler already did so, as Deinit may, the second call finds no command and
       only logs. */
    if(!ble_command_engine_run(engine, frame)) ble_command_engine_unblock_with_result(engine, NULL, 0, false);
}

/* The command table is kept by pointer and must stay valid as long as the engine does. */
BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandItem* commands, uint32_t commands_count,
                                           KeloEventLoop* event_loop) {
    kelo_check(ble && commands && commands_count > 0 && event_loop);
    BleCommandEngine* engine = malloc(sizeof(BleCommandEngine));
    engine->ble = ble;
    engine->commands = commands;
    engine->commands_count = commands_count;
    engine->command_queue = kelo_message_queue_alloc(BLE_COMMAND_QUEUE_SIZE, sizeof(BleCommand*));
    engine->current_command_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    kelo_event_loop_subscribe_message_queue(event_loop, engine->command_queue, KeloEventLoopEventIn,
                                            ble_command_engine_on_command, engine);
    return engine;
}

/* Shared by host frames from the mailbox and by the engine's own commands. The result is the
   handler's, or false if no handler fits. */
bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameHeader* frame) {
    kelo_check(engine && frame);
    uint8_t code = frame->command;
    /* The code indexes the table, so it is checked against the table's size first; the entry for
       Unknown is never used. */
    if(code == BleCommandUnknown || code >= engine->commands_count) {
        KELO_LOG_W(TAG_BLE_CMD_ENGINE, "Unknown frame: command %u (1 to %u)", (unsigned)code,
                   (unsigned)(engine->commands_count - 1));
        return false;
    }
    const BleCommandItem* item = &engine->commands[code];
    /* A missing handler falls through to the warning: a Response to SetStatus, for instance, has
       no entry and ends there. */
    if(frame->frame_type == BleIntercomFrameTypeRequest && item->request) return item->request(frame, engine->ble);
    if(frame->frame_type == BleIntercomFrameTypeResponse && item->response) return item->response(frame, engine->ble);
    KELO_LOG_W(TAG_BLE_CMD_ENGINE, "Unknown frame: command %u of type %u", (unsigned)code,
               (unsigned)frame->frame_type);
    return false;
}

/* Does not wait for the command to run, though it may wait up to the timeout for room in the
   queue; a queue still full after that fails the check. */
void ble_command_engine_put_command_no_wait(BleCommandEngine* engine, uint8_t code, const void* data,
                                            uint32_t data_size) {
    kelo_check(engine && code > BleCommandUnknown && code < BleCommandCount && (data || data_size == 0));
    BleCommand* command = malloc(sizeof(BleCommand));
    command->command_code = code;
    /* Nobody waits for the result, so unblocking frees the command instead of signalling. */
    command->internal = true;
    command->data_size = data_size;
    if(data_size) {
        /* The data is copied, so callers may pass a local variable, as the connection callback
           does with its BleState. */
        command->data = malloc(data_size);
        memcpy(command->data, data, data_size);
    }
    kelo_check(kelo_message_queue_put(engine->command_queue, &command, BLE_COMMAND_TIMEOUT_MS) == KeloStatusOk,
               "BLE command queue full");
}

/* Ends the current command: stores the result, hands over or frees the command, and lets the next
   one start. */
void ble_command_engine_unblock_with_result(BleCommandEngine* engine, const void* data, uint32_t data_size,
                                            bool result) {
    kelo_check(engine);
    BleCommand* command = engine->current_command;
    if(!command) {
        KELO_LOG_W(TAG_BLE_CMD_ENGINE, "No command, skip");
        return;
    }
    command->result = result;
    if(data && data_size) {
        /* Result data has to match the size of the command's own buffer exactly; otherwise nothing
           is copied and the result becomes a failure. */
        if(data_size == command->data_size) {
            memcpy(command->data, data, data_size);
        } else {
            KELO_LOG_W(TAG_BLE_CMD_ENGINE, "Buffer size not equal to data size!!!");
            command->result = false;
        }
    }
    if(command->internal) {
        ble_command_free(command);
    } else {
        /* From here the command belongs to whoever waits on the flag, so it is not touched again. */
        kelo_event_flag_set(command->lock, BLE_COMMAND_DONE);
    }
    engine->current_command = NULL;
    /* This wipes the frame the handler was given, so a handler has to finish with it before it
       unblocks. */
    if(engine->frame) memset(engine->frame, 0, engine->frame_size);
    kelo_mutex_release(engine->current_command_lock);
}

/* NULL while no command of the engine's own is running, which is how a handler recognises a frame
   from the host. */
const BleCommand* ble_command_engine_current(const BleCommandEngine* engine) {
    kelo_check(engine);
    return engine->current_command;
}
