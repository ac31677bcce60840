#pragma once

#include "crypto_backup.h"
#include "intercom/intercom.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/semaphore.h"

KELO_EXTERN_C_BEGIN

#define CRYPTO_BACKUP_THREAD_STACK 2048u
/* Commands that wait while one runs. The host waits for each answer, so these are never all
 * taken by a host in step; one beyond them holds the receive path until there is room, so
 * nothing is lost. */
#define CRYPTO_BACKUP_QUEUE_DEPTH 2u

/* A command as received: the event, and the payload size when it was not an event's. */
typedef struct {
    CryptoBackupEvent event;
    uint32_t received_size;
} CryptoBackupRequest;

typedef struct {
    IntercomChannel* intercom_ch;
    /* Held by the command thread while it runs: one at a time. */
    KeloSemaphore* access_semaphore;
    /* Commands received and not yet run, copied by the receive thread. */
    KeloMessageQueue* queue;
    /* The command being run and its answer; only the command thread touches them. */
    CryptoBackupRequest request;
    CryptoBackupEvent reply;
} CryptoBackupServer;

void crypto_backup_server_rx_callback(const void* data, size_t size, void* context);
void crypto_backup_server_tx(CryptoBackupServer* server, const CryptoBackupEvent* event);

KELO_EXTERN_C_END
