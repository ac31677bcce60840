/*
 * Runs a table of health checks from a periodic timer and crashes the firmware when too many
 * failures gather. Each failing poll adds to the instance's error count and starts a one-shot
 * cooldown, whose callback sets the count back to zero. Both timers belong to the same event loop,
 * and the count is changed only in their callbacks once that loop runs. The thread body builds the
 * instance, stays in the loop, and frees everything if the loop is ever stopped.
 */
#include "supervisor/supervisor.h"

#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "kelo_hal/kelo_hal_random.h"
#include "supervisor/testing/supervisor_testing.h"

#define TAG "Supervisor"
/* The Wi-Fi service creates it once the network processor, which holds the keys, started. */
#define SUPERVISOR_RECORD_WIFI "wifi"

/* The TLS device key: what the TLS crypto service signs the host's handshakes with. */
#define SUPERVISOR_TLS_KEY_ID 0x11u
#define SUPERVISOR_TLS_PROBE_SIZE 256u

/* A new check needs only a row here, since the count below follows the table's size. The handler
   returns true for healthy, and the name is what the warning prints. */
const SupervisorPolledHealthCheck supervisor_polled_health_checks[] = {
    {.name = "TlsCrypto", .handler = supervisor_is_tls_crypto_healthy},
};
const size_t supervisor_polled_health_checks_count =
    sizeof(supervisor_polled_health_checks) / sizeof(supervisor_polled_health_checks[0]);

/* Proves the key usable by really signing with it. Past the two early returns the key object is
   held, so the remaining paths must reach the free at the end. */
bool supervisor_is_tls_crypto_healthy(void) {
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoStatus status = kelo_hal_crypto_storage_read(&key, KeloHalCryptoPartitionMain,
                                                              KeloHalCryptoKeyTypeEcdsaPriv256, SUPERVISOR_TLS_KEY_ID);
    /* a device not yet provisioned has nothing to sign with */
    if(status == KeloHalCryptoStatusNotFound) return true;
    if(status != KeloHalCryptoStatusOk) return false;

    bool healthy = false;
    KeloHalCryptoEcdsaSign* handle = NULL;
    /* If this fails there is no handle to release and the result stays false, so a key the engine
       rejects at this point counts as unhealthy. */
    if(kelo_hal_crypto_ecdsa_sign_init(&handle, KeloHalCryptoEcdsaModeSha256, key) == KeloHalCryptoStatusOk) {
        uint8_t* probe = malloc(SUPERVISOR_TLS_PROBE_SIZE);
        uint8_t signature[KELO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX];
        /* Starts as the buffer's full size. The signature is discarded afterwards; the verdict
           rests on the returned status alone. */
        size_t signature_length = sizeof(signature);
        kelo_hal_random_fill_buf(probe, SUPERVISOR_TLS_PROBE_SIZE);
        healthy = kelo_hal_crypto_ecdsa_sign(handle, probe, SUPERVISOR_TLS_PROBE_SIZE, signature,
                                             &signature_length) == KeloHalCryptoStatusOk;
        free(probe);
        kelo_hal_crypto_ecdsa_sign_deinit(handle);
    }
    kelo_hal_crypto_key_free(key);
    return healthy;
}

static void supervisor_poll(void* context) {
    Supervisor* instance = context;
    uint32_t failures = 0;
    for(size_t i = 0; i < supervisor_polled_health_checks_count; i++) {
        const SupervisorPolledHealthCheck* check = &supervisor_polled_health_checks[i];
        if(!check->handler()) {
            KELO_LOG_W(TAG, "Health check failed: %s", check->name);
            failures++;
        }
    }
    if(failures) {
        instance->error_count += failures;
        /* Starting the timer again while it runs begins the wait anew, so the count is cleared
           only after a full cooldown without a failing poll. Failures with shorter gaps between
           them add up. */
        kelo_event_loop_timer_start(instance->cooldown_timer, SUPERVISOR_COOLDOWN_MS);
    }
    /* The comparison is strict: with one check, each failing poll adds 1, so ten are tolerated and
       the eleventh crashes. A second check failing in the same polls would reach the limit in
       about half the time. */
    if(instance->error_count > SUPERVISOR_ERROR_THRESHOLD) kelo_crash("Error threshold exceeded");
}

static void supervisor_cooldown(void* context) {
    Supervisor* instance = context;
    instance->error_count = 0;
    KELO_LOG_D(TAG, "Resetting error count");
}

Supervisor* supervisor_alloc(void) {
    Supervisor* instance = malloc(sizeof(Supervisor));
    instance->event_loop = kelo_event_loop_alloc();
    instance->poll_timer =
        kelo_event_loop_timer_alloc(instance->event_loop, supervisor_poll, KeloEventLoopTimerTypePeriodic, instance);
    instance->cooldown_timer =
        kelo_event_loop_timer_alloc(instance->event_loop, supervisor_cooldown, KeloEventLoopTimerTypeOnce, instance);
    instance->error_count = 0;
    /* only a wait: the key storage needs the network processor started */
    kelo_record_open(SUPERVISOR_RECORD_WIFI);
    kelo_record_close(SUPERVISOR_RECORD_WIFI);
    /* Started last, so no check can touch the key storage before the wait above is over; the first
       poll comes one full period later. */
    kelo_event_loop_timer_start(instance->poll_timer, SUPERVISOR_POLL_PERIOD_MS);
    return instance;
}

void supervisor_free(Supervisor* instance) {
    kelo_check(instance);
    /* The timers were allocated on the loop, so they are freed before it. */
    kelo_event_loop_timer_free(instance->poll_timer);
    kelo_event_loop_timer_free(instance->cooldown_timer);
    kelo_event_loop_free(instance->event_loop);
    free(instance);
}

int32_t supervisor_srv(void* arg) {
    (void)arg;
    Supervisor* instance = supervisor_alloc();
    /* Blocks here for the service's whole life; the lines below run only after the loop is
       stopped. */
    kelo_event_loop_run(instance->event_loop);
    supervisor_free(instance);
    return 0;
}
