/* Matter operational certificates (root, intermediate and node operational certificates) in
 * their compact TLV form: decoding, conversion to the X.509 DER form they were signed in, and
 * signature verification.
 *
 * A Matter certificate is the TLV image of an X.509 v3 certificate with P-256 and
 * ECDSA-with-SHA-256; its signature is over the DER encoding of the TBSCertificate, so
 * checking it means rebuilding that DER exactly (names, Matter's own name attributes as
 * 16-digit hexadecimal text, the validity times, the extensions in their order).
 *
 * Certificates come from commissioners (AddNOC, AddTrustedRootCertificate) and peers (CASE):
 * outside input. Anything malformed or unsupported is a returned status, never a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MatterCertStatusOk = 0,
    MatterCertStatusErrorMalformed,     /* not a Matter certificate */
    MatterCertStatusErrorUnsupported,   /* another algorithm or curve, too many names */
    MatterCertStatusErrorBufferTooSmall,
    MatterCertStatusErrorSignature,     /* the signature does not verify */
} MatterCertStatus;

/* The largest certificate either form may have. */
#define MATTER_CERT_TLV_MAX 400
#define MATTER_CERT_DER_MAX 600
#define MATTER_CERT_MAX_NAMES 10

/* Name attributes by their TLV tag (the X.509 attribute they stand for). */
enum {
    MatterCertDnCommonName = 1,
    MatterCertDnSurname = 2,
    MatterCertDnSerialNumber = 3,
    MatterCertDnCountry = 4,
    MatterCertDnLocality = 5,
    MatterCertDnState = 6,
    MatterCertDnOrganization = 7,
    MatterCertDnOrganizationalUnit = 8,
    MatterCertDnTitle = 9,
    MatterCertDnName = 10,
    MatterCertDnGivenName = 11,
    MatterCertDnInitials = 12,
    MatterCertDnGenerationQualifier = 13,
    MatterCertDnQualifier = 14,
    MatterCertDnPseudonym = 15,
    MatterCertDnDomainComponent = 16,
    MatterCertDnNodeId = 17,
    MatterCertDnFirmwareSigningId = 18,
    MatterCertDnIcacId = 19,
    MatterCertDnRcacId = 20,
    MatterCertDnFabricId = 21,
    MatterCertDnNocCat = 22,
};

typedef struct {
    uint8_t tag;         /* one of the above; text attributes with 0x80 added are PrintableString */
    uint64_t value;      /* Matter's numeric attributes (17 to 22) */
    const uint8_t* text; /* the others: points into the certificate */
    size_t text_len;
} MatterCertName;

typedef struct {
    size_t count;
    MatterCertName names[MATTER_CERT_MAX_NAMES];
} MatterCertDn;

typedef struct {
    const uint8_t* serial;
    size_t serial_len;
    MatterCertDn issuer;
    uint32_t not_before; /* seconds since 2000-01-01T00:00:00Z */
    uint32_t not_after;  /* 0: no expiry */
    MatterCertDn subject;
    uint8_t public_key[65];
    bool is_ca;
    bool has_path_len;
    uint8_t path_len;
    uint16_t key_usage;  /* bit 0 digitalSignature ... bit 8 decipherOnly */
    uint8_t signature[64];
    /* The certificate's TLV, to rebuild the extensions in their order. */
    const uint8_t* tlv;
    size_t tlv_len;
} MatterCert;

/* Decodes a TLV certificate; `cert` points into `tlv`, which must outlive it. */
MatterCertStatus matter_cert_decode(const uint8_t* tlv, size_t len, MatterCert* cert);
/* The DER of the TBSCertificate (what the signature covers). */
MatterCertStatus matter_cert_tbs_der(const MatterCert* cert, uint8_t* out, size_t size, size_t* len);
/* The whole X.509 certificate in DER. */
MatterCertStatus matter_cert_to_der(const MatterCert* cert, uint8_t* out, size_t size, size_t* len);
/* Verifies the signature with the issuer's public key (65 bytes, uncompressed). */
MatterCertStatus matter_cert_verify(const MatterCert* cert, const uint8_t issuer_public_key[65]);
/* Verifies an ECDSA P-256 / SHA-256 signature (raw r ‖ s) of `msg` with a public key (65 bytes,
 * uncompressed): what certificates and CASE's signed data are signed with. */
MatterCertStatus matter_cert_signature_verify(const uint8_t public_key[65], const uint8_t* msg, size_t len,
                                              const uint8_t signature[64]);
/* The TLV form of an X.509 DER certificate (P-256, ECDSA with SHA-256, names and extensions
 * that the TLV form can hold; any other extension is carried as it is). */
MatterCertStatus matter_cert_from_der(const uint8_t* der, size_t len, uint8_t* out, size_t size, size_t* out_len);
/* A numeric name attribute of a name (node id, fabric id, ...); false when absent. */
bool matter_cert_dn_get(const MatterCertDn* dn, uint8_t tag, uint64_t* value);

#ifdef __cplusplus
}
#endif
