/* The TLS crypto channel's wire format (host-link channel 7), shared by the firmware's TLS
 * crypto service and the host tool: an 812-byte request from the host (a certificate, or a
 * signature over a message), an 808-byte answer from the device.
 *
 * Little-endian and packed. Pure data only, so host code uses it as is. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_REQUEST_SIZE 812u
#define TLS_CRYPTO_RESPONSE_SIZE 808u
#define TLS_CRYPTO_MESSAGE_MAX 800u
#define TLS_CRYPTO_CERTIFICATE_MAX 800u
#define TLS_CRYPTO_SIGNATURE_FIELD_SIZE 80u
/* Storage id of a request's key: key id + 0x10, in the Main partition. */
#define TLS_CRYPTO_STORAGE_ID_BASE 0x10u

typedef enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeMax = 2,
} TlsCryptoRequestType;

typedef enum {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
    TlsCryptoKeyIdMax = 2,
} TlsCryptoKeyId;

typedef enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1, /* the host's own; the device never answers it */
    TlsCryptoStatusErrorInternal = 2,
    TlsCryptoStatusMax = 3,
} TlsCryptoStatus;

typedef struct __attribute__((packed)) {
    uint8_t type; /* TlsCryptoRequestType */
    uint8_t reserved;
    uint16_t id;    /* chosen by the host, echoed */
    uint8_t key_id; /* TlsCryptoKeyId */
    uint8_t reserved1[3];
    struct __attribute__((packed)) {
        uint8_t bytes[TLS_CRYPTO_MESSAGE_MAX];
        uint32_t length; /* SignMessage: bytes to sign, at most 800 (low 16 bits used) */
    } message;
} TlsCryptoRequest;

typedef struct __attribute__((packed)) {
    uint8_t type;   /* copied from the request */
    uint8_t status; /* TlsCryptoStatus */
    uint16_t id;    /* copied from the request */
    union {
        struct __attribute__((packed)) {
            uint8_t bytes[TLS_CRYPTO_CERTIFICATE_MAX]; /* DER */
            uint32_t length;
        } certificate;
        struct __attribute__((packed)) {
            uint8_t bytes[TLS_CRYPTO_SIGNATURE_FIELD_SIZE]; /* DER SEQUENCE of r and s */
            uint32_t length;
        } signature;
    };
} TlsCryptoResponse;

#ifdef __cplusplus
static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "request is 812 bytes");
static_assert(offsetof(TlsCryptoRequest, message.length) == 808, "message length at 808");
static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "response is 808 bytes");
static_assert(offsetof(TlsCryptoResponse, certificate.length) == 804, "certificate length at 804");
static_assert(offsetof(TlsCryptoResponse, signature.length) == 84, "signature length at 84");
#else
_Static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "request is 812 bytes");
_Static_assert(offsetof(TlsCryptoRequest, message.length) == 808, "message length at 808");
_Static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "response is 808 bytes");
_Static_assert(offsetof(TlsCryptoResponse, certificate.length) == 804, "certificate length at 804");
_Static_assert(offsetof(TlsCryptoResponse, signature.length) == 84, "signature length at 84");
#endif

#ifdef __cplusplus
}
#endif
