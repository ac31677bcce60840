/* The command line over the host link: connection life cycle, keyboard input towards the
 * shell and the transmit worker that carries the shell's output to the host. */
#include "cli_intercom_i.h"

#include <stdio.h>
#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo/core/state.h"
#include "version/version.h"

#define TAG "CliIntercom"

#define CLI_INTERCOM_JOIN_LOCK_DONE 1u

/* Sending. */

static bool cli_intercom_send_protocol(CliIntercom* instance, const void* data, size_t size, uint32_t timeout) {
    /* A timeout of 0 means waiting without limit here, unlike in the kernel calls below, where 0
       means not waiting. If the link takes fewer bytes than asked, the whole send counts as
       failed. */
    return intercom_tx(instance->intercom_ch, data, size, timeout == 0 ? KeloWaitForever : timeout) == size;
}

static bool cli_intercom_send_protocol_payload(
    CliIntercom* instance, CliIntercomMessageType type, const uint8_t* data, size_t length, uint32_t timeout) {
    /* A longer payload would run past the end of message[]. */
    kelo_check(length <= CLI_INTERCOM_PAYLOAD_MAX);
    uint8_t message[1 + CLI_INTERCOM_PAYLOAD_MAX];
    /* Status byte and payload go out in a single buffer, because a message is the unit of the
       protocol: the status byte announces how many bytes follow it, and the receive callback here
       holds the host to the same rule. */
    message[0] = cli_intercom_construct_status(type, (uint8_t)length);
    for(size_t i = 0; i < length; i++) message[1 + i] = data[i];
    return cli_intercom_send_protocol(instance, message, 1 + length, timeout);
}

static bool cli_intercom_send_protocol_status(CliIntercom* instance, CliIntercomMessageType type, uint32_t timeout) {
    uint8_t status = cli_intercom_construct_status(type, 0);
    return cli_intercom_send_protocol(instance, &status, 1, timeout);
}

/* Queues an internal event for the loop. The host-link threads wait for room (the loop never
 * waits on them), so a host that sends Spawn and Disconnect faster than connections open and
 * close is held back instead of losing an event. */
static void cli_intercom_send_simple_event(CliIntercom* instance, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event = {.type = type, .api_lock = NULL};
    kelo_check(kelo_message_queue_put(instance->msg_queue, &event, KeloWaitForever) == KeloStatusOk);
}

/* From the transmit worker, which the loop may be joining while the queue is full: gives up
 * once the connection is being ended anyway. */
static void cli_intercom_worker_send_event(CliIntercom* instance, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event = {.type = type, .api_lock = NULL};
    while(kelo_message_queue_put(instance->msg_queue, &event, CLI_INTERCOM_TX_WAKE_MS) != KeloStatusOk) {
        /* Giving up loses nothing: the flag is set by cli_intercom_handle_disconnect, which is
           already doing what the event would ask for. */
        if(instance->tx_shutdown) return;
    }
}

/* Host-link receive thread. */

void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context) {
    /* Sorts the host's messages: Spawn and Disconnect become events for the loop, Data goes into
       intercom_rx_stream, from where the loop moves it into the pipe. The pipe and the shell are
       not used from this thread; own_pipe is merely tested for being there. */
    CliIntercom* instance = context;
    kelo_assert(instance);
    if(size == 0) {
        KELO_LOG_W(TAG, "Empty message dropped: every message starts with a status byte");
        return;
    }
    const uint8_t* bytes = data;
    CliIntercomMessageType type;
    uint8_t length;
    cli_intercom_parse_status(bytes[0], &type, &length);
    /* The size must match exactly: a status byte that announces 3 bytes needs a message of 4. This
       also keeps the reads from bytes[1] onwards inside the received data. */
    if(size != 1u + length) {
        KELO_LOG_W(TAG, "Message dropped: %u bytes received, status byte announces %u", (unsigned)size,
            (unsigned)(1u + length));
        return;
    }

    switch(type) {
    case CliIntercomMessageTypeSpawn:
    case CliIntercomMessageTypeDisconnect:
        if(length != 0) {
            KELO_LOG_W(TAG, "%s with a payload of %u bytes dropped: it carries none",
                type == CliIntercomMessageTypeSpawn ? "Spawn" : "Disconnect", (unsigned)length);
            return;
        }
        /* Only queued, since opening and closing a connection starts and joins threads and is left
           to the loop. */
        cli_intercom_send_simple_event(instance, type == CliIntercomMessageTypeSpawn ?
                                                     CliIntercomInternalEventTypeProtocolSpawn :
                                                     CliIntercomInternalEventTypeProtocolDisconnect);
        return;
    case CliIntercomMessageTypeData: {
        if(length == 0) {
            KELO_LOG_W(TAG, "Empty Data message dropped");
            return;
        }
        /* With a terminal connected the shell consumes the stream, so waiting for room only
         * holds the host back. Without one nothing would ever make room, and waiting would
         * stall the whole link (the Spawn that opens the terminal comes through this very
         * thread): what does not fit then is dropped. */
        size_t sent = 0;
        while(sent < length) {
            /* Looked at again in every round. When a connection ends,
               cli_intercom_handle_disconnect clears own_pipe first and then empties the stream, so
               a send held up by a full stream gets room and the next round no longer waits. */
            KeloWait wait = instance->own_pipe ? KeloWaitForever : 0;
            /* The stream may take just a part: if 3 of 5 bytes go in, the next round starts at
               bytes + 4 with 2 left. */
            size_t n = kelo_stream_buffer_send(instance->intercom_rx_stream, bytes + 1 + sent, length - sent, wait);
            if(n == 0 && wait == 0) {
                KELO_LOG_W(TAG, "%u keyboard bytes dropped: no terminal is open and %u bytes already wait for one",
                    (unsigned)(length - sent), (unsigned)CLI_INTERCOM_RX_STREAM_SIZE);
                break;
            }
            sent += n;
        }
        return;
    }
    default:
        KELO_LOG_W(TAG, "Message of unknown type %u dropped", (unsigned)type);
        return;
    }
}

/* Ends the connection when the link reports a status other than Ok or Unknown. The event takes the
   same path as a Disconnect from the host, which may no longer be able to send one. */
static void cli_intercom_intercom_state_callback(const void* data, void* context) {
    CliIntercom* instance = context;
    IntercomStatus status = *(const IntercomStatus*)data;
    if(status != IntercomStatusOk && status != IntercomStatusUnknown) {
        KELO_LOG_W(TAG, "Intercom lost sync, signaling death");
        cli_intercom_send_simple_event(instance, CliIntercomInternalEventTypeIntercomDesync);
    }
}

/* Transmit worker. */

/* Sends up to `limit` bytes the pipe holds as Data messages; false once a send failed. */
static bool cli_intercom_tx_pipe_bytes(CliIntercom* instance, size_t limit, bool stop_on_shutdown, uint32_t timeout) {
    uint8_t buffer[CLI_INTERCOM_PAYLOAD_MAX];
    /* The running worker stops between two messages once the connection is ending. The final flush
       passes false for stop_on_shutdown, because tx_shutdown is already set by then and the loop
       would not send anything. */
    while(limit > 0 && !(stop_on_shutdown && instance->tx_shutdown)) {
        size_t available = pipe_bytes_available(instance->own_pipe);
        if(available == 0) break;
        /* The smallest of three limits: what the pipe holds, one payload, and what is left of
           `limit`. The worker alone reads this side, so the bytes counted are still there and the
           receive returns all n without waiting. */
        size_t n = available < sizeof(buffer) ? available : sizeof(buffer);
        if(n > limit) n = limit;
        kelo_check(pipe_receive(instance->own_pipe, buffer, n) == n);
        limit -= n;
        /* The bytes have left the pipe by now, so a failed send loses them. Both callers give up
           on the connection in that case and don't try again. */
        if(!cli_intercom_send_protocol_payload(instance, CliIntercomMessageTypeData, buffer, n, timeout)) return false;
    }
    return true;
}

static int32_t cli_intercom_tx_thread(void* context) {
    CliIntercom* instance = context;
    while(!instance->tx_shutdown) {
        /* The result doesn't matter: after a token or a timeout alike, the flag and the pipe are
           looked at. The semaphore holds a single token, so several arrivals may show up as one;
           the call below therefore empties the pipe instead of taking one piece. */
        kelo_semaphore_acquire(instance->tx_data_available, CLI_INTERCOM_TX_WAKE_MS);
        if(instance->tx_shutdown) break;
        if(!cli_intercom_tx_pipe_bytes(instance, SIZE_MAX, true, CLI_INTERCOM_TX_DATA_TIMEOUT_MS)) {
            /* No event is needed here, as the loop is already ending the connection and waiting in
               the join for this thread. */
            if(instance->tx_shutdown) return 0;
            KELO_LOG_E(TAG, "TX failed, disconnecting");
            /* The worker can't close the connection itself: cli_intercom_handle_disconnect joins
               this very thread. It asks the loop to do it and returns. */
            cli_intercom_worker_send_event(instance, CliIntercomInternalEventTypeProtocolDisconnect);
            return 0;
        }
    }
    /* The shell's last output (for example the reply to a command pasted together with
     * "exit") goes out before the Disconnect. Only what is there now, and with the short
     * timeout of the Disconnect: neither a command still printing nor a dead link can hold
     * the end of the connection up. */
    if(!cli_intercom_tx_pipe_bytes(
           instance, pipe_bytes_available(instance->own_pipe), false, CLI_INTERCOM_TX_DISCONNECT_TIMEOUT_MS)) {
        /* After a failed flush the Disconnect is left out too; on a link that takes no data it
           would just wait out another timeout. */
        return 0;
    }
    cli_intercom_send_protocol_status(instance, CliIntercomMessageTypeDisconnect, CLI_INTERCOM_TX_DISCONNECT_TIMEOUT_MS);
    return 0;
}

/* Event loop. */

static void cli_intercom_drain(CliIntercom* instance) {
    /* Without a connection the bytes stay in the stream until cli_intercom_handle_spawn calls this
       function again. */
    if(!instance->own_pipe) return;
    uint8_t buffer[CLI_INTERCOM_DRAIN_CHUNK];
    while(true) {
        size_t n = kelo_stream_buffer_bytes_available(instance->intercom_rx_stream);
        /* Never sends more than the pipe has room for, so the loop isn't held up by a shell that
           doesn't read. With 20 bytes waiting and room for 5, 5 are moved; the other 15 follow
           when cli_intercom_pipe_space_freed reports room. */
        size_t space = pipe_spaces_available(instance->own_pipe);
        if(space < n) n = space;
        if(n > sizeof(buffer)) n = sizeof(buffer);
        if(n == 0) break;
        /* The host-link thread only adds to the stream, so the n bytes counted above can't have
           gone. */
        kelo_check(kelo_stream_buffer_receive(instance->intercom_rx_stream, buffer, n, 0) == n);
        pipe_send(instance->own_pipe, buffer, n);
    }
}

static void cli_intercom_rx_stream_callback(void* object, void* context) {
    (void)object;
    cli_intercom_drain(context);
}

static void cli_intercom_pipe_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    CliIntercom* instance = context;
    /* Just wakes the worker. Sending from here would block the loop for as long as the link takes,
       and with it keyboard input and disconnects. */
    kelo_semaphore_release(instance->tx_data_available);
}

static void cli_intercom_pipe_space_freed(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_intercom_drain(context);
}

static void cli_intercom_handle_disconnect(CliIntercom* instance);

static void cli_intercom_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    /* The shell has let go of its side, for example after "exit". The worker's last act in this
       disconnect tells the host about it. */
    cli_intercom_handle_disconnect(context);
}

static void cli_intercom_handle_spawn(CliIntercom* instance) {
    KELO_LOG_D(TAG, "ProtocolSpawn");
    if(instance->own_pipe || instance->cli_shell) {
        KELO_LOG_W(TAG, "Spawn while a connection exists dropped: the host must send Disconnect first");
        return;
    }

    PipeSideBundle bundle = pipe_alloc(CLI_INTERCOM_PIPE_SIZE, 1);
    /* One side stays here for the worker and the drain; the other goes to the shell, which is told
       below to free it on exit. Accordingly, cli_intercom_handle_disconnect frees own_pipe and
       nothing else of the pair. */
    instance->own_pipe = bundle.alices_side;
    pipe_attach_to_event_loop(instance->own_pipe, instance->event_loop);
    pipe_set_callback_context(instance->own_pipe, instance);
    pipe_set_data_arrived_callback(instance->own_pipe, cli_intercom_pipe_data_arrived, KeloEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(instance->own_pipe, cli_intercom_pipe_space_freed, KeloEventLoopEventFlagEdge);
    pipe_set_broken_callback(instance->own_pipe, cli_intercom_pipe_broken, KeloEventLoopEventFlagEdge);

    /* Still true from the previous connection if there was one. It has to be cleared before the
       thread starts, or the new worker would go straight to its flush and send Disconnect. */
    instance->tx_shutdown = false;
    instance->tx_thread =
        kelo_thread_alloc_ex("CliIntercomTx", CLI_INTERCOM_TX_STACK_SIZE, cli_intercom_tx_thread, instance);
    kelo_thread_start(instance->tx_thread);
    /* Hands over keys that came before the Spawn. Their stream event found no pipe and did
       nothing, and being edge-triggered it doesn't come again for bytes that are already there. */
    cli_intercom_drain(instance);
    kelo_semaphore_release(instance->tx_data_available);

    instance->cli_shell = cli_shell_alloc(cli_main_motd, NULL, bundle.bobs_side, instance->registry, NULL, CliShellFlagNone);
    cli_shell_free_pipe_on_exit(instance->cli_shell);
    cli_shell_set_prompt(instance->cli_shell, "917");
    cli_shell_start(instance->cli_shell);
}

/* Takes a connection down from the worker to the shell. Each step tests its pointer and clears it
   afterwards, so a Disconnect from the host, a lost link and a broken pipe may follow one another:
   the later ones find nothing left to close. */
static void cli_intercom_handle_disconnect(CliIntercom* instance) {
    if(instance->tx_thread) {
        /* The flag is set before the token is given. In the other order the worker could wake,
           miss the flag and sleep for another CLI_INTERCOM_TX_WAKE_MS. */
        instance->tx_shutdown = true;
        kelo_semaphore_release(instance->tx_data_available);
        /* The worker reads own_pipe right up to its final flush, so it must have ended before the
           pipe is freed. */
        kelo_thread_join(instance->tx_thread);
        kelo_thread_free(instance->tx_thread);
        instance->tx_thread = NULL;
    }
    if(instance->own_pipe) {
        pipe_detach_from_event_loop(instance->own_pipe);
        /* Freed ahead of the join below: losing its terminal is what makes a shell that waits for
           input, or a command still running in it, come to an end. */
        pipe_free(instance->own_pipe);
        instance->own_pipe = NULL;
    }
    uint8_t discard[CLI_INTERCOM_DRAIN_CHUNK];
    /* Keys meant for this shell must not reach the next one, which the drain in
       cli_intercom_handle_spawn would otherwise hand them to. */
    while(kelo_stream_buffer_receive(instance->intercom_rx_stream, discard, sizeof(discard), 0) > 0) {
    }
    if(instance->join_lock) {
        kelo_event_flag_set(instance->join_lock, CLI_INTERCOM_JOIN_LOCK_DONE);
        instance->join_lock = NULL;
    }
    if(instance->cli_shell) {
        /* Blocks the loop until the shell has ended. Events that arrive meanwhile stay queued, so
           a Spawn right behind a Disconnect finds the old connection fully closed. */
        cli_shell_join(instance->cli_shell);
        cli_shell_free(instance->cli_shell);
        instance->cli_shell = NULL;
    }
}

static void cli_intercom_msg_handler(void* object, void* context) {
    (void)object;
    CliIntercom* instance = context;
    CliIntercomInternalEvent event;
    /* Takes one event per call without waiting, as this runs on the loop itself. */
    if(kelo_message_queue_get(instance->msg_queue, &event, 0) != KeloStatusOk) return;
    switch(event.type) {
    case CliIntercomInternalEventTypeProtocolSpawn:
        cli_intercom_handle_spawn(instance);
        break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
        KELO_LOG_D(TAG, "ProtocolDisconnect");
        cli_intercom_handle_disconnect(instance);
        break;
    case CliIntercomInternalEventTypeIntercomDesync:
        cli_intercom_handle_disconnect(instance);
        break;
    default:
        kelo_crash("unexpected command-line event");
    }
}

/* Life cycle. */

void cli_main_motd(void* context) {
    (void)context;
    printf("\033[38;2;255;130;0m\r\n\033[97mWelcome to TAVO Bar \033[93m917\033[97m Command Line Interface!\r\n"
           "Read the manual: " CLI_SHELL_MANUAL_URL "\r\nRun `help` or `?` to list available commands\r\n\r\n\033[0m");
    const Version* version = version_get();
    if(version) {
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
            version_get_version(version), version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}

CliIntercom* cli_intercom_alloc(void) {
    CliIntercom* instance = malloc(sizeof(CliIntercom));
    instance->registry = kelo_record_open(RECORD_CLI);
    Intercom* intercom = kelo_record_open(RECORD_INTERCOM);

    /* Everything the receive callback and the status subscription use exists before the
     * channel goes live: the host may send Spawn and keys as soon as it sees the channel. */
    instance->event_loop = kelo_event_loop_alloc();
    instance->msg_queue = kelo_message_queue_alloc(CLI_INTERCOM_EVENT_QUEUE_SIZE, sizeof(CliIntercomInternalEvent));
    kelo_event_loop_subscribe_message_queue(
        instance->event_loop, instance->msg_queue, KeloEventLoopEventIn, cli_intercom_msg_handler, instance);
    /* A trigger level of 1 lets a single key wake the loop. */
    instance->intercom_rx_stream = kelo_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    kelo_event_loop_subscribe_stream_buffer(instance->event_loop, instance->intercom_rx_stream,
        (KeloEventLoopEvent)(KeloEventLoopEventIn | KeloEventLoopEventFlagEdge), cli_intercom_rx_stream_callback,
        instance);
    /* At most one token and none at the start: it says "look at the pipe" and doesn't count bytes
       or arrivals. */
    instance->tx_data_available = kelo_semaphore_alloc(1, 0);

    instance->intercom_state_sub =
        kelo_state_subscribe(intercom_get_state(intercom), cli_intercom_intercom_state_callback, instance);
    instance->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_intercom_rx_callback, instance);

    /* Published last, so whoever opens the record gets a fully built instance. */
    kelo_record_create(RECORD_CLI_INTERCOM, instance);
    return instance;
}

void cli_intercom_free(CliIntercom* instance) {
    kelo_check(instance);
    /* Comes first because the worker it joins still uses the semaphore, and the stream is emptied
       on the way. */
    cli_intercom_handle_disconnect(instance);
    kelo_state_unsubscribe(instance->intercom_state_sub);
    /* Subscriptions are removed before the objects they watch are freed, and the loop goes after
       both. */
    kelo_event_loop_unsubscribe(instance->event_loop, instance->intercom_rx_stream);
    kelo_event_loop_unsubscribe(instance->event_loop, instance->msg_queue);
    kelo_semaphore_free(instance->tx_data_available);
    kelo_stream_buffer_free(instance->intercom_rx_stream);
    kelo_message_queue_free(instance->msg_queue);
    kelo_event_loop_free(instance->event_loop);
    kelo_record_close(RECORD_INTERCOM);
    kelo_record_close(RECORD_CLI);
    free(instance);
}

KeloEventLoop* cli_intercom_get_event_loop(CliIntercom* instance) {
    kelo_check(instance);
    return instance->event_loop;
}

bool cli_intercom_is_connected(const CliIntercom* instance) {
    kelo_check(instance);
    /* Any remaining part counts, so the answer stays true until a disconnect has cleared all
       three. */
    return instance->cli_shell || instance->own_pipe || instance->tx_thread;
}

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* instance = cli_intercom_alloc();
    kelo_event_loop_run(instance->event_loop);
    /* The loop is meant to run for good. Were it to return, the record and the channel would
       remain with nobody handling their events, so the firmware stops here instead. */
    kelo_crash("CliIntercom event loop stopped");
}
