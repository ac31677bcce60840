/* The TLS crypto service: the receive callback copies each request into a queue, the service's
 * loop answers it with a certificate or a signature from key storage. */
#include "tls_crypto_i.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "wifi/wifi.h"

/* Answers a host's certificate and signing requests, so that the private keys themselves stay on
   the device. Two threads share the work: the receive callback checks the size and queues a copy,
   then raises a custom event, and the service thread drains the queue, picks a handler by request
   type and sends the response. The request and response buffers in the instance belong to the
   service thread, so they need no lock. Handlers fill the response body and return a status;
   tls_crypto_handle_request owns the header, the sending and the wiping. */
#define TAG TLS_CRYPTO_TAG

/* Indexed by the request's type byte, which tls_crypto_handle_request bounds first. A new type
   needs an entry here and in request_type_names, or the lookup yields NULL. */
static const TlsCryptoRequestHandler tls_crypto_request_handlers[TlsCryptoRequestTypeMax] = {
    [TlsCryptoRequestTypeGetCertificate] = tls_crypto_get_certificate_request_handler,
    [TlsCryptoRequestTypeSignMessage] = tls_crypto_sign_message_request_handler,
};

static const char* const request_type_names[TlsCryptoRequestTypeMax] = {
    [TlsCryptoRequestTypeGetCertificate] = "GetCertificate",
    [TlsCryptoRequestTypeSignMessage] = "SignMessage",
};

/* Both ids come from the host: only 0 and 1 name a key. */
static bool tls_crypto_storage_id(const TlsCryptoRequest* request, uint32_t* id) {
    /* The bound comes before the addition, so the id handed to storage is 0x10 or 0x11: key id 1
       gives 0x11, and key id 2 stops here with id left unset. */
    if(request->key_id >= TlsCryptoKeyIdMax) {
        KELO_LOG_E(TAG, "Key id %u refused: the keys are 0 (intermediate) and 1 (device)", (unsigned)request->key_id);
        return false;
    }
    *id = TLS_CRYPTO_STORAGE_ID_BASE + request->key_id;
    return true;
}

/* A successful read hands over a key object that this handler must free, whether or not the
   certificate fits. The response is written only when it does. */
TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response) {
    uint32_t id;
    if(!tls_crypto_storage_id(request, &id)) return TlsCryptoStatusErrorInternal;
    KeloHalCryptoKey* certificate = NULL;
    KeloHalCryptoStatus status =
        kelo_hal_crypto_storage_read(&certificate, KeloHalCryptoPartitionMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, id);
    if(status != KeloHalCryptoStatusOk) {
        KELO_LOG_E(TAG, "Certificate 0x%02lX not read: storage status %u", (unsigned long)id, (unsigned)status);
        return TlsCryptoStatusErrorInternal;
    }
    TlsCryptoStatus result = TlsCryptoStatusOk;
    /* The stored length is checked against the 800-byte field before the copy: 800 bytes fit
       exactly, 801 are refused and not truncated, since a cut DER certificate would not parse. */
    if(certificate->length > sizeof(response->certificate.bytes)) {
        KELO_LOG_E(TAG, "Certificate 0x%02lX of %u bytes does not fit the answer's %u", (unsigned long)id,
                   (unsigned)certificate->length, (unsigned)sizeof(response->certificate.bytes));
        result = TlsCryptoStatusErrorInternal;
    } else {
        memcpy(response->certificate.bytes, certificate->data, certificate->length);
        response->certificate.length = certificate->length;
    }
    kelo_hal_crypto_key_free(certificate);
    return result;
}

TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request, TlsCryptoResponse* response) {
    uint32_t id;
    if(!tls_crypto_storage_id(request, &id)) return TlsCryptoStatusErrorInternal;
    /* Only the low 16 bits count, as the wire format states: a length field of 0x00010020 is taken
       as 32. The check below and the signing call both use this reduced value. */
    uint16_t length = (uint16_t)request->message.length;
    if(length > sizeof(request->message.bytes)) {
        KELO_LOG_E(TAG, "Message of %u bytes refused: at most %u", (unsigned)length,
                   (unsigned)sizeof(request->message.bytes));
        return TlsCryptoStatusErrorInternal;
    }
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoStatus status =
        kelo_hal_crypto_storage_read(&key, KeloHalCryptoPartitionMain, KeloHalCryptoKeyTypeEcdsaPriv256, id);
    if(status != KeloHalCryptoStatusOk) {
        KELO_LOG_E(TAG, "Key 0x%02lX not read: storage status %u", (unsigned long)id, (unsigned)status);
        return TlsCryptoStatusErrorInternal;
    }
    /* An unwrapped key only earns a warning; signing goes on with it. */
    if(!kelo_hal_crypto_key_is_wrapped(key)) KELO_LOG_W(TAG, "Using unwrapped private key");

    /* Starts as an error and turns to Ok at one place, so a failed start and a failed signature
       both fall through to the release of the key. */
    TlsCryptoStatus result = TlsCryptoStatusErrorInternal;
    KeloHalCryptoEcdsaSign* sign = NULL;
    status = kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, key);
    if(status != KeloHalCryptoStatusOk) {
        KELO_LOG_E(TAG, "Signing with key 0x%02lX not started: status %u", (unsigned long)id, (unsigned)status);
    } else {
        /* Goes in as the room available, 80 bytes, and comes back as the signature's real length.
           A DER-encoded P-256 signature varies in size, up to 72 bytes, so the host needs that
           length. */
        size_t signature_length = sizeof(response->signature.bytes);
        status = kelo_hal_crypto_ecdsa_sign(sign, request->message.bytes, length, response->signature.bytes,
                                            &signature_length);
        if(status == KeloHalCryptoStatusOk && signature_length <= sizeof(response->signature.bytes)) {
            response->signature.length = (uint32_t)signature_length;
            result = TlsCryptoStatusOk;
        } else {
            KELO_LOG_E(TAG, "Signing with key 0x%02lX failed: status %u", (unsigned long)id, (unsigned)status);
            /* Removes whatever a failed signing may have written. The length is still 0 from the
               clearing in tls_crypto_handle_request. */
            memset(response->signature.bytes, 0, sizeof(response->signature.bytes));
        }
        /* Reached only when the init succeeded. The signing handle goes before the key it was set
           up with. */
        kelo_hal_crypto_ecdsa_sign_deinit(sign);
    }
    kelo_hal_crypto_key_free(key);
    return result;
}

static void tls_crypto_handle_request(TlsCrypto* instance) {
    const TlsCryptoRequest* request = &instance->request;
    TlsCryptoResponse* response = &instance->response;
    /* Every answer starts cleared: nothing of an earlier one travels with it. */
    memset(response, 0, sizeof(*response));
    /* Type and id are echoed before any check, so the host can match even a refusal to its
       request. */
    response->type = request->type;
    response->id = request->id;

    if(request->type >= TlsCryptoRequestTypeMax) {
        KELO_LOG_E(TAG, "Request (%hu) of unknown type %u refused: 0 GetCertificate, 1 SignMessage", request->id,
                   (unsigned)request->type);
        response->status = TlsCryptoStatusErrorInternal;
    } else {
        TlsCryptoStatus status = tls_crypto_request_handlers[request->type](request, response);
        response->status = (uint8_t)status;
        if(status == TlsCryptoStatusOk) {
            KELO_LOG_D(TAG, "%s OK", request_type_names[request->type]);
        } else {
            KELO_LOG_E(TAG, "%s (%hu) failed with error: %d", request_type_names[request->type], request->id,
                       (int)status);
        }
    }
    /* Waits without limit for the host link, which holds up the service's loop as well. A response
       sent short fails the check below. */
    size_t sent = intercom_tx(instance->intercom_ch, response, sizeof(*response), KeloWaitForever);
    kelo_check(sent == sizeof(*response));
    /* The message may be the host's secret as much as ours. */
    memset(&instance->request, 0, sizeof(instance->request));
}

static void tls_crypto_on_custom_event(uint32_t events, void* context) {
    TlsCrypto* instance = context;
    if(!(events & TlsCryptoCustomEventRequest)) return;
    /* One event flag may stand for several queued requests, so the queue is emptied before
       returning; taking one per event could leave a request waiting. */
    while(kelo_message_queue_get(instance->requests, &instance->request, 0) == KeloStatusOk) {
        tls_crypto_handle_request(instance);
    }
}

void tls_crypto_intercom_rx_callback(const void* data, size_t size, void* context) {
    TlsCrypto* instance = context;
    kelo_assert(data && instance);
    /* The queue copies a whole 812-byte request from data, so a shorter payload must not reach it.
       A payload of the wrong size gets no answer. */
    if(size != TLS_CRYPTO_REQUEST_SIZE) {
        KELO_LOG_W(TAG, "Request dropped: %u bytes received, a request is %u bytes", (unsigned)size,
                   (unsigned)TLS_CRYPTO_REQUEST_SIZE);
        return;
    }
    /* A host in step waits for each answer, so there is room; one that does not is held by
     * flow control until there is, and nothing is lost. */
    kelo_check(kelo_message_queue_put(instance->requests, data, KeloWaitForever) == KeloStatusOk);
    /* Raised after the put, so the loop finds the request when it wakes. */
    kelo_event_loop_set_custom_event(instance->event_loop, TlsCryptoCustomEventRequest);
}

int32_t tls_crypto_srv(void* context) {
    (void)context;
    /* The loop, queue and event callback must exist before the channel is opened, because the
       receive callback uses them and may run from then on. */
    TlsCrypto* instance = malloc(sizeof(TlsCrypto));
    instance->event_loop = kelo_event_loop_alloc();
    instance->requests = kelo_message_queue_alloc(TLS_CRYPTO_QUEUE_DEPTH, sizeof(TlsCryptoRequest));
    kelo_event_loop_set_custom_event_callback(instance->event_loop, tls_crypto_on_custom_event, instance);

    /* Key storage and the engine are the network processor's: wait until it has started. */
    kelo_record_open(RECORD_WIFI);
    Intercom* intercom = kelo_record_open(RECORD_INTERCOM);
    instance->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdTlsCrypto, tls_crypto_intercom_rx_callback, instance);
    kelo_event_loop_run(instance->event_loop);
    /* The loop is meant to run for the life of the device, so its return is treated as fatal. */
    kelo_crash("TlsCrypto event loop returned");
    return 0;
}
