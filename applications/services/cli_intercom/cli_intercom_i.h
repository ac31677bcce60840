/* Internals of the command line over the host link. */
#pragma once

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "cli_intercom/cli_intercom.h"
#include "containers/pipe.h"
#include "intercom/intercom.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/state.h"
#include "kelo/core/stream_buffer.h"
#include "kelo/core/thread.h"
#include "testing/cli_intercom_testing.h"

KELO_EXTERN_C_BEGIN

#define CLI_INTERCOM_EVENT_QUEUE_SIZE 4
#define CLI_INTERCOM_PIPE_SIZE 1024
#define CLI_INTERCOM_DRAIN_CHUNK 126
#define CLI_INTERCOM_TX_STACK_SIZE 1024
#define CLI_INTERCOM_TX_WAKE_MS 100
#define CLI_INTERCOM_TX_DATA_TIMEOUT_MS 2000
#define CLI_INTERCOM_TX_DISCONNECT_TIMEOUT_MS 100

typedef enum {
    /* These numbers stay inside the device and differ from the wire types: 2 is ApiSpawn here but
       Data in CliIntercomMessageType, so a parsed message type must be mapped, not cast. */
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    KeloEventFlag* api_lock;
} CliIntercomInternalEvent;

/* The public header declares this type without its fields, so its users hold only pointers. A
   session counts as attached while a shell, its pipe or the transmit thread exists, so one of the
   three being gone does not yet mean the connection has ended. */
struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    KeloMessageQueue* msg_queue;
    /* Keys may arrive before a Spawn, so this buffer has to exist once the channel is open and
       cannot belong to a single session. */
    KeloStreamBuffer* intercom_rx_stream;
    KeloEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    KeloThread* tx_thread;
    KeloSemaphore* tx_data_available;
    volatile bool tx_shutdown;
    KeloEventFlag* join_lock;
    KeloStateSub* intercom_state_sub;
};


/* Receive callback of the channel (host-link receive thread). */
void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context);

KELO_EXTERN_C_END
