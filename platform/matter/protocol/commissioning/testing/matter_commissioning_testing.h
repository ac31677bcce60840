/* What a commissioner brings, for tests of the commissioning clusters and of the whole
 * device: a certificate authority that makes Matter TLV root, intermediate and node
 * certificates (P-256, signed with mbedTLS), an attestation provider with its own key,
 * command fields as TLV, and readers of the replies and attributes.
 *
 *   TestCa ca(0x1122334455667788);
 *   std::vector<uint8_t> rcac = ca.rcac();
 *   std::vector<uint8_t> noc = ca.noc(csr_public_key, node_id);
 *
 * Use it inside a firmware run: mbedTLS allocates from the firmware heap, and everything is
 * freed before each call returns. */
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "credentials/DeviceAttestationCredsProvider.h"
#include "lib/core/DataModelTypes.h"
#include "matter_tlv.h"
#include "tlv/testing/matter_tlv_testing.h"
#include "protocols/interaction_model/StatusCode.h"

namespace matter_commissioning_testing {

using Bytes = std::vector<uint8_t>;

/* A P-256 key pair made from a seed. */
struct TestKey {
    explicit TestKey(uint32_t seed);
    Bytes pub;  /* 65 bytes */
    Bytes priv; /* 32 bytes */
    /* Raw r||s over SHA-256 of `msg`. */
    Bytes sign(const Bytes& msg) const;
};

/* ECDSA P-256 / SHA-256, raw r||s, checked against an uncompressed public key. */
bool verify_raw(const Bytes& public_key, const Bytes& msg, const Bytes& signature);
/* A PKCS#10 request in DER: parsed, its signature checked with its own key (ECDSA P-256 with
 * SHA-256); `public_key` receives the key (65 bytes). */
bool verify_csr(const Bytes& der, Bytes* public_key);

class TestCa {
public:
    /* Keys come from the fabric id and `seed`: two authorities of one fabric id differ by seed. */
    explicit TestCa(uint64_t fabric_id, uint32_t seed = 0);
    Bytes rcac() const;
    Bytes icac() const;
    /* A node certificate for `public_key`, signed by the root / by the intermediate. */
    Bytes noc(const Bytes& public_key, uint64_t node_id) const;
    Bytes noc_from_icac(const Bytes& public_key, uint64_t node_id) const;
    /* A key that no CSR of the device has. */
    Bytes node_key_public() const { return mOther.pub; }
    Bytes root_public_key() const { return mRoot.pub; }
    uint64_t fabric_id() const { return mFabricId; }
    /* The destination id a controller puts in Sigma1 for `node_id` with IPK epoch key `epoch`. */
    Bytes destination_id(const Bytes& initiator_random, uint64_t node_id, const Bytes& epoch) const;

private:
    uint64_t mFabricId;
    TestKey mRoot, mIntermediate, mOther;
};

/* The device's attestation: a key of its own, placeholder certificates and declaration. */
class TestAttestation : public chip::Credentials::DeviceAttestationCredentialsProvider {
public:
    TestAttestation();
    CHIP_ERROR GetCertificationDeclaration(chip::MutableByteSpan& out) override;
    CHIP_ERROR GetFirmwareInformation(chip::MutableByteSpan& out) override;
    CHIP_ERROR GetDeviceAttestationCert(chip::MutableByteSpan& out) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(chip::MutableByteSpan& out) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const chip::ByteSpan& message, chip::MutableByteSpan& out) override;
    bool verify(const Bytes& msg, const Bytes& signature) const { return verify_raw(key.pub, msg, signature); }

    TestKey key;
    Bytes dac, pai, cd;
};

/* Command fields: an anonymous structure whose members `body` writes. */
inline Bytes fields(const std::function<void(MatterTlvWriter*)>& body) { return matter_testing::tlv_struct(body); }
Bytes empty_list();

/* A handler's answer to a command. */
struct Reply {
    bool handled = false;
    chip::Protocols::InteractionModel::Status status = chip::Protocols::InteractionModel::Status::Failure;
    bool has_response = false;
    chip::CommandId command = 0;
    Bytes fields;
    uint64_t uint(uint8_t tag) const;
    Bytes bytes(uint8_t tag) const;
    bool has_field(uint8_t tag) const;
};

/* Members of an anonymous structure. */
uint64_t struct_uint(const Bytes& tlv, uint8_t tag);
Bytes struct_bytes(const Bytes& tlv, uint8_t tag);
/* The elements of a list that are octet strings / of each structure its octet string `tag`. */
std::vector<Bytes> list_bytes(const Bytes& tlv);
std::vector<Bytes> list_struct_bytes(const Bytes& tlv, uint8_t tag);

struct FabricRow {
    Bytes root_key;
    uint16_t vendor;
    uint64_t fabric_id, node_id;
    uint8_t index;
};
std::vector<FabricRow> fabric_rows(const Bytes& tlv);

/* Access control entries as a controller writes them (`fabric` 0: no FabricIndex field). */
struct AclTargetSpec {
    bool has_cluster;
    uint32_t cluster;
    bool has_endpoint;
    uint16_t endpoint;
    bool has_device_type;
    uint32_t device_type;
};
struct AclSpec {
    uint8_t privilege;
    uint8_t auth_mode;
    std::vector<uint64_t> subjects;
    std::vector<AclTargetSpec> targets;
};
Bytes entries(const std::vector<AclSpec>& list, uint8_t fabric = 0);

}  // namespace matter_commissioning_testing
