/* What the command-line service offers its tests beyond its public face: building and freeing
 * it in a thread of the test's own, its loop, whether a session is attached, and the size of
 * its receive buffer. */
#pragma once

#include "cli_intercom/cli_intercom.h"
#include "kelo/core/event_loop.h"

KELO_EXTERN_C_BEGIN

/* Keys buffered from the host while no terminal takes them. */
#define CLI_INTERCOM_RX_STREAM_SIZE 4096

/* Builds the service: opens the records "cli" and "intercom", the channel (waits for the
 * link) and creates the record "cli_intercom". The calling thread then runs its loop. */
CliIntercom* cli_intercom_alloc(void);
/* Ends a connection and frees everything (the service itself never ends). The record stays
 * published, so a freed instance must not be opened again. */
void cli_intercom_free(CliIntercom* instance);
KeloEventLoop* cli_intercom_get_event_loop(CliIntercom* instance);
/* True while a terminal session is attached: a shell, its pipe or the transmit thread. */
bool cli_intercom_is_connected(const CliIntercom* instance);

KELO_EXTERN_C_END
