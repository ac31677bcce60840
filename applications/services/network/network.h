/* The network service: starts the IP stack (lwIP, thread "LwipWorker") once at boot from a
 * start-up hook and announces it with the record "network"; the command "netstat" shows the
 * stack's connections or its buffer pools.
 *
 *   void* network = kelo_record_open(RECORD_NETWORK);   // lwIP's thread runs
 *   network_init_current_thread(network);
 *   ... use lwIP under its core lock ...
 *   network_deinit_current_thread(network);
 *
 * The record carries no object, only a fixed marker that the two calls check. */
#pragma once

#include <stdint.h>

#include "containers/pipe.h"
#include "kelo/core/base.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

#define RECORD_NETWORK "network"

struct netif;

/* The start-up hook: lwIP's thread, then the record "network". */
void network_on_system_start(void);

/* Names the interface after entry `index` of the interface names: 0 "WL" (the Wi-Fi
 * station), 1 "EX". Any other index is a check failure. */
void network_netif_assign_name(struct netif* netif, uint32_t index);

/* Around a thread's use of the stack; `instance` must be the record's marker. */
void network_init_current_thread(void* instance);
void network_deinit_current_thread(void* instance);

/* The command "netstat [-c|--continuous] [-s|--stats] [-h|--help]". */
void netstat_cli_command_entry(PipeSide* pipe, KeloString* args, void* context);

KELO_EXTERN_C_END
