/* For the tests of CASE: fabrics a matter.js certificate authority issued (root, optional
 * intermediate, a device's and a controller's operational certificates with their private
 * keys), the device side's fabric lookup and signing over them, and a CASE initiator written
 * from the protocol (the controller's side of Sigma1, Sigma2, Sigma3) with faults to inject.
 * Test code: it uses mbedTLS directly and never runs in the firmware. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "matter_case.h"
#include "tlv/testing/matter_tlv_testing.h"

namespace matter_testing {

/* One fabric: certificates in Matter TLV, keys as 32-byte private scalars. */
struct CaseTestFabric {
    const char* name;
    Bytes rcac;
    Bytes icac; /* empty: none */
    Bytes device_noc;
    Bytes device_key;
    Bytes controller_noc;
    Bytes controller_key;
    uint64_t fabric_id;
    uint64_t device_node_id;
    uint64_t controller_node_id;
    uint64_t controller_cats[2];
    Bytes ipk;              /* the operational IPK both sides use */
    Bytes root_public_key;
};

/* A: root only. B: root and intermediate. C: another root, the same fabric id as A. */
const CaseTestFabric& case_fabric_a();
const CaseTestFabric& case_fabric_b();
const CaseTestFabric& case_fabric_c();

/* The device's side: the fabrics it belongs to, as the node's delegate sees them. */
struct CaseDeviceFabrics {
    std::vector<const CaseTestFabric*> fabrics; /* fabric index = position + 1 */
    bool refuse_to_sign = false;
    int lookups = 0;
    int signatures = 0;
};
/* MatterCaseFabricFn and MatterCaseSignFn over a CaseDeviceFabrics (the context). */
bool case_device_fabric(void* context, const uint8_t destination_id[32], const uint8_t initiator_random[32],
                        MatterCaseFabric* out);
bool case_device_sign(void* context, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]);

/* ECDSA P-256 / SHA-256 with a raw r ‖ s result, and its check. */
Bytes case_ecdsa_sign(const Bytes& private_key, const uint8_t* msg, size_t len);
bool case_ecdsa_verify(const Bytes& public_key, const uint8_t* msg, size_t len, const Bytes& signature);

/* The controller's side of one CASE attempt. */
class CaseInitiator {
public:
    enum class Fault {
        None,
        WrongDestination, /* Sigma1 names a node that is not the device */
        TamperedSigma3,   /* one bit of the encrypted TBEData3 flipped */
        BadSignature,     /* TBSData3 signed by another key */
        ForeignNoc,       /* the NOC (and key) of another fabric's root sent as ours */
        NoIcac,           /* the intermediate certificate left out of Sigma3 */
    };

    /* `controller`: whose credentials this side presents (ForeignNoc takes `foreign`'s). */
    CaseInitiator(const CaseTestFabric& fabric, uint16_t session_id, uint32_t seed = 1,
                  const CaseTestFabric* foreign = nullptr);
    ~CaseInitiator();
    CaseInitiator(const CaseInitiator&) = delete;
    CaseInitiator& operator=(const CaseInitiator&) = delete;

    Fault fault = Fault::None;
    bool ask_resumption = false; /* Sigma1 carries a resumption id and a MIC (made up, unless resume()) */
    /* Resume the session of `shared_secret` and `resumption_id` (from an earlier attempt). */
    void resume(const Bytes& shared_secret, const Bytes& resumption_id);
    /* A MIC of the caller's in Sigma1 (for a peer that computes it); empty: this side's. */
    Bytes resume_mic_override;

    Bytes sigma1();
    /* Checks Sigma2 (decrypts TBEData2, the device's chain and signature); false with `why`. */
    bool sigma2(const Bytes& payload, std::string* why);
    Bytes sigma3();
    /* Sigma3 around a TBEData3 of the caller's (encrypted with the right key): fuzzing. */
    Bytes sigma3_around(const Bytes& tbe_plain);
    /* The session keys after the device's success report. */
    MatterSessionKeys keys() const;
    /* Checks Sigma2_Resume (the responder's MIC); false with `why`. */
    bool sigma2_resume(const Bytes& payload, std::string* why);
    /* The session keys of the resumed session. */
    MatterSessionKeys resumed_keys() const;
    Bytes shared_secret() const { return shared_; }
    Bytes initiator_random() const { return random_; }

    /* The ephemeral private key (after sigma1), for a peer that is to play this side on. */
    Bytes eph_private() const;
    uint16_t session_id() const { return session_id_; }
    uint16_t peer_session_id() const { return peer_session_id_; }
    uint32_t peer_idle_interval_ms() const { return peer_idle_; }
    /* The resumption id the responder gave (TBEData2 or Sigma2_Resume). */
    Bytes responder_resumption_id() const { return resumption_id_; }

private:
    const CaseTestFabric& fabric_;
    const CaseTestFabric* foreign_;
    uint16_t session_id_;
    uint32_t seed_;
    struct Ecdh;
    Ecdh* ecdh_;
    Bytes eph_public_;
    Bytes peer_eph_public_;
    Bytes shared_;
    Bytes sigma1_, sigma2_, sigma3_;
    uint16_t peer_session_id_ = 0;
    uint32_t peer_idle_ = 0;
    Bytes resumption_id_;
    Bytes random_;
    Bytes resume_id_; /* the one Sigma1 resumes */
};

}  // namespace matter_testing
