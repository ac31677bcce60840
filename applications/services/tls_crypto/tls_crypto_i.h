#pragma once

#include "intercom/intercom.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "tls_crypto.h"

KELO_EXTERN_C_BEGIN

#define TLS_CRYPTO_TAG "TlsCrypto"
/* Requests that may wait while one is served; a host waits for each answer. */
#define TLS_CRYPTO_QUEUE_DEPTH 1u

typedef enum {
    TlsCryptoCustomEventRequest = 1,
} TlsCryptoCustomEvent;

typedef struct {
    KeloEventLoop* event_loop;
    IntercomChannel* intercom_ch;
    /* Requests as received, copied by the receive thread. */
    KeloMessageQueue* requests;
    /* The request being served and its answer; only the service thread touches them. */
    TlsCryptoRequest request;
    TlsCryptoResponse response;
} TlsCrypto;

typedef TlsCryptoStatus (*TlsCryptoRequestHandler)(const TlsCryptoRequest* request, TlsCryptoResponse* response);

TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response);
TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request, TlsCryptoResponse* response);
void tls_crypto_intercom_rx_callback(const void* data, size_t size, void* context);

KELO_EXTERN_C_END
