/* The backup server: the receive callback queues each command; a short-lived thread runs the
 * queued commands one after another on the network processor's common flash and ends when
 * none is left, so the link keeps serving other channels while a 40-chunk Read goes out. */
#include <string.h>

#include "crypto_backup_i.h"
#include "crypto_backup_verify.h"
#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_info.h"
#include "sl_si91x_common_flash.h"
#include "wifi/wifi.h"

#define TAG "CryptoBackupServer"

static CryptoBackupServer crypto_backup_server;

void crypto_backup_server_tx(CryptoBackupServer* server, const CryptoBackupEvent* event) {
    if(intercom_tx(server->intercom_ch, event, sizeof(*event), KeloWaitForever) != sizeof(*event)) {
        kelo_crash("Failed to send data");
    }
}

static void crypto_backup_reply(CryptoBackupServer* server, uint32_t cmd) {
    memset(&server->reply, 0, sizeof(server->reply));
    server->reply.cmd = cmd;
    crypto_backup_server_tx(server, &server->reply);
}

static void crypto_backup_read(CryptoBackupServer* server) {
    KELO_LOG_I(TAG, "Get command received");
    crypto_backup_reply(server, CryptoBackupCmdAsk);
    kelo_delay_ms(CRYPTO_BACKUP_CHUNK_INTERVAL_MS);
    CryptoBackupEvent* chunk = &server->reply;
    for(uint32_t i = 0; i < CRYPTO_BACKUP_CHUNK_COUNT; i++) {
        uint32_t offset = i * CRYPTO_BACKUP_CHUNK_SIZE;
        memset(chunk, 0, sizeof(*chunk));
        sl_status_t status = sl_si91x_command_to_read_common_flash(offset, CRYPTO_BACKUP_CHUNK_SIZE, chunk->data);
        if(status != SL_STATUS_OK) {
            KELO_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx", (unsigned long)status);
            break;
        }
        chunk->cmd = CryptoBackupCmdRead;
        chunk->address = offset;
        chunk->data_size = CRYPTO_BACKUP_CHUNK_SIZE;
        crypto_backup_server_tx(server, chunk);
        KELO_LOG_T(TAG, "Transmitted %d packets, %ld  bytes", (int)(i + 1), (long)(offset + CRYPTO_BACKUP_CHUNK_SIZE));
        kelo_delay_ms(CRYPTO_BACKUP_CHUNK_INTERVAL_MS);
    }
    /* the image holds every key in the clear: none of it stays in memory */
    memset(chunk, 0, sizeof(*chunk));
}

static void crypto_backup_write(CryptoBackupServer* server, const CryptoBackupEvent* event) {
    KELO_LOG_I(TAG, "Set command received");
    /* Both come from the host: the range must lie inside the area, counted without wrapping. */
    uint64_t end = (uint64_t)event->address + event->data_size;
    if(event->data_size > CRYPTO_BACKUP_CHUNK_SIZE || end > CRYPTO_BACKUP_AREA_SIZE) {
        KELO_LOG_E(TAG, "Write of %lu bytes at 0x%08lx refused: at most %u bytes inside 0x0000 to 0x%04X",
                   (unsigned long)event->data_size, (unsigned long)event->address, (unsigned)CRYPTO_BACKUP_CHUNK_SIZE,
                   (unsigned)(CRYPTO_BACKUP_AREA_SIZE - 1));
        crypto_backup_reply(server, CryptoBackupCmdNack);
        return;
    }
    if(event->data_size > 0) {
        sl_status_t status =
            sl_si91x_command_to_write_common_flash(event->address, event->data, event->data_size, 0);
        if(status != SL_STATUS_OK) {
            KELO_LOG_E(TAG, "Failed to write to NWP flash: 0x%08lx", (unsigned long)status);
            crypto_backup_reply(server, CryptoBackupCmdNack);
            return;
        }
    }
    crypto_backup_reply(server, CryptoBackupCmdAsk);
}

static void crypto_backup_wipe(CryptoBackupServer* server) {
    KELO_LOG_I(TAG, "User Data Wipe command received");
    sl_status_t status = sl_si91x_command_to_write_common_flash(0, NULL, CRYPTO_BACKUP_AREA_SIZE, 1);
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to wipe NWP flash: 0x%08lx", (unsigned long)status);
        crypto_backup_reply(server, CryptoBackupCmdNack);
        return;
    }
    KELO_LOG_I(TAG, "Wiped NWP flash");
    crypto_backup_reply(server, CryptoBackupCmdAsk);
}

static void crypto_backup_run(CryptoBackupServer* server, const CryptoBackupRequest* request) {
    if(request->received_size != CRYPTO_BACKUP_EVENT_SIZE) {
        KELO_LOG_E(TAG, "Frame of %lu bytes refused: a backup frame is %u bytes", (unsigned long)request->received_size,
                   (unsigned)CRYPTO_BACKUP_EVENT_SIZE);
        crypto_backup_reply(server, CryptoBackupCmdNack);
        return;
    }
    const CryptoBackupEvent* event = &request->event;
    KELO_LOG_D(TAG, "Cmd: %d", (int)event->cmd);
    switch(event->cmd) {
    case CryptoBackupCmdRead:
        crypto_backup_read(server);
        break;
    case CryptoBackupCmdWrite:
        crypto_backup_write(server, event);
        break;
    case CryptoBackupCmdNwpInit:
        KELO_LOG_I(TAG, "NWP Init command received");
        crypto_backup_reply(server, CryptoBackupCmdAsk);
        break;
    case CryptoBackupCmdNwpDeinit:
        KELO_LOG_I(TAG, "NWP Deinit command received");
        crypto_backup_reply(server, CryptoBackupCmdAsk);
        break;
    case CryptoBackupCmdUserDataWipe:
        crypto_backup_wipe(server);
        break;
    default:
        KELO_LOG_E(TAG, "Unknown command: %d", (int)event->cmd);
        crypto_backup_reply(server, CryptoBackupCmdError);
        break;
    }
}

static void crypto_backup_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context) {
    (void)context;
    if(state == KeloThreadStateStopped) {
        kelo_thread_free(thread);
        KELO_LOG_D(TAG, "Stop");
    }
}

static int32_t crypto_backup_thread(void* context) {
    CryptoBackupServer* server = context;
    KELO_LOG_D(TAG, "Start");
    /* the flash commands need the network processor up */
    kelo_record_open(RECORD_WIFI);
    for(;;) {
        while(kelo_message_queue_get(server->queue, &server->request, 0) == KeloStatusOk) {
            crypto_backup_run(server, &server->request);
            /* a Write carries key material */
            memset(&server->request, 0, sizeof(server->request));
        }
        kelo_check(kelo_semaphore_release(server->access_semaphore) == KeloStatusOk);
        /* A command queued after the loop looked, whose sender found the semaphore still
         * taken, is run here rather than left waiting for the next one. */
        if(kelo_message_queue_get_count(server->queue) == 0 ||
           kelo_semaphore_acquire(server->access_semaphore, 0) != KeloStatusOk) {
            break;
        }
    }
    KELO_LOG_D(TAG, "Stopping thread");
    kelo_record_close(RECORD_WIFI);
    return 0;
}

static void crypto_backup_start_thread(CryptoBackupServer* server) {
    KeloThread* thread = kelo_thread_alloc_ex("CryptoBackup", CRYPTO_BACKUP_THREAD_STACK, crypto_backup_thread, server);
    kelo_thread_set_state_callback(thread, crypto_backup_thread_state_callback);
    KELO_LOG_T(TAG, "Starting thread");
    kelo_thread_start(thread);
}

void crypto_backup_server_rx_callback(const void* data, size_t size, void* context) {
    CryptoBackupServer* server = context;
    kelo_assert(data && server);
    CryptoBackupRequest request;
    memset(&request, 0, sizeof(request));
    request.received_size = (uint32_t)size;
    if(size == CRYPTO_BACKUP_EVENT_SIZE) memcpy(&request.event, data, sizeof(request.event));
    kelo_check(kelo_message_queue_put(server->queue, &request, KeloWaitForever) == KeloStatusOk);
    memset(&request, 0, sizeof(request));
    /* taken: a thread runs (or the channel is still being opened), and it takes this one too */
    if(kelo_semaphore_acquire(server->access_semaphore, 0) != KeloStatusOk) return;
    crypto_backup_start_thread(server);
}

static bool crypto_backup_enclave_check(void* context) {
    (void)context;
    return crypto_backup_verify_enclave();
}

static const KeloHalInfoEnclaveCheck crypto_backup_enclave = {.check = crypto_backup_enclave_check, .context = NULL};

void crypto_backup_server_init(void) {
    CryptoBackupServer* server = &crypto_backup_server;
    KELO_LOG_I(TAG, "Server Init");
    /* the device information reports the check as sl_enclave_valid */
    kelo_record_create(KELO_HAL_INFO_RECORD_ENCLAVE, (void*)&crypto_backup_enclave);
    /* Held until the channel is known: the host may send as soon as the channel is open, before
     * intercom_channel_open has returned it, and the replies need it. */
    server->access_semaphore = kelo_semaphore_alloc(1, 0);
    server->queue = kelo_message_queue_alloc(CRYPTO_BACKUP_QUEUE_DEPTH, sizeof(CryptoBackupRequest));
    memset(&server->request, 0, sizeof(server->request));
    Intercom* intercom = kelo_record_open(RECORD_INTERCOM);
    server->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, crypto_backup_server_rx_callback, server);
    kelo_record_close(RECORD_INTERCOM);
    kelo_check(kelo_semaphore_release(server->access_semaphore) == KeloStatusOk);
    /* what came meanwhile, unless a newer frame already started the thread */
    if(kelo_message_queue_get_count(server->queue) > 0 &&
       kelo_semaphore_acquire(server->access_semaphore, 0) == KeloStatusOk) {
        crypto_backup_start_thread(server);
    }
}
