/* The TLS crypto service ("TlsCryptoSrv"): the host's TLS stack gets the device's
 * certificates and signatures with its private keys over host-link channel 7 without ever
 * holding a key (tls_crypto_protocol.h has the wire format). Keys and certificates come from
 * key storage's Main partition, under the request's key id + 0x10; signing runs on the
 * network processor's crypto engine. One request at a time, answered in arrival order. */
#pragma once

#include <stdint.h>

#include "kelo/core/base.h"
#include "tls_crypto/tls_crypto_protocol.h"

KELO_EXTERN_C_BEGIN

/* The service of the services table: serves the host for ever. */
int32_t tls_crypto_srv(void* context);

KELO_EXTERN_C_END
