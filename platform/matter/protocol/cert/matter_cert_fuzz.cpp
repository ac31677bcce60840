// Matter TLV certificates as commissioners (AddNOC, AddTrustedRootCertificate) and CASE peers
// send them: decoded, rebuilt as X.509 DER and checked against their own key; and the same
// bytes as an X.509 DER certificate to convert into the TLV form.
#include <cstdint>
#include <cstring>

#include "kelo_fuzz.h"
#include "matter_cert.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x66, len);
    *olen = len;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t tlv[MATTER_CERT_TLV_MAX];
    size_t tlv_len = 0;
    matter_cert_from_der(data, size, tlv, sizeof tlv, &tlv_len);
    MatterCert cert;
    if(matter_cert_decode(data, size, &cert) != MatterCertStatusOk) return 0;
    uint8_t der[MATTER_CERT_DER_MAX];
    size_t len = 0;
    matter_cert_to_der(&cert, der, sizeof der, &len);
    matter_cert_verify(&cert, cert.public_key);
    uint64_t v;
    matter_cert_dn_get(&cert.subject, MatterCertDnNodeId, &v);
    return 0;
}
