/* General Commissioning, Operational Credentials and Group Key Management: the commands of a
 * commissioner and the attributes it reads, over the server's fail-safe, window and fabric
 * table. */
#include <string.h>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "app/server/Server.h"
#include "credentials/DeviceAttestationCredsProvider.h"
#include "kelo/core/check.h"
#include "lib/support/logging/CHIPLogging.h"
#include "matter_commissioning_i.h"
#include "platform/CHIPDeviceEvent.h"
#include "platform/ConfigurationManager.h"
#include "platform/PlatformManager.h"

using chip::FabricIndex;
using chip::FabricInfo;
using chip::Server;
using chip::Access::AuthMode;
using chip::Access::SubjectDescriptor;
using chip::app::ConcreteAttributePath;
using chip::app::ConcreteCommandPath;
using chip::app::ConcreteDataAttributePath;
using chip::app::FailSafeContext;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;
namespace GeneralCommissioning = chip::app::Clusters::GeneralCommissioning;
namespace OperationalCredentials = chip::app::Clusters::OperationalCredentials;
namespace GroupKeyManagement = chip::app::Clusters::GroupKeyManagement;

namespace mc {

namespace {

/* CommissioningErrorEnum */
enum : uint8_t {
    kCommissioningOk = 0,
    kValueOutsideRange = 1,
    kInvalidAuthentication = 2,
    kNoFailSafe = 3,
    kBusyWithOtherAdmin = 4,
};
/* NodeOperationalCertStatusEnum */
enum : uint8_t {
    kNocOk = 0,
    kInvalidPublicKey = 1,
    kInvalidNodeOpId = 2,
    kInvalidNoc = 3,
    kMissingCsr = 4,
    kTableFull = 5,
    kInvalidAdminSubject = 6,
    kFabricConflict = 9,
    kLabelConflict = 10,
    kInvalidFabricIndex = 11,
};

constexpr uint16_t kMaxCumulativeFailSafeSeconds = 900;
constexpr size_t kNonceSize = 32;
constexpr size_t kChallengeSize = 16;
constexpr size_t kAttestationElementsMax = 900;
constexpr size_t kCsrMax = 400;
constexpr size_t kDacMax = 600;
constexpr uint8_t kIndoorOutdoor = 2;

/* ---- command fields ---- */

/* The reader on field `tag` of the command's fields (a structure). */
MatterTlvStatus field(const uint8_t* fields, size_t len, uint8_t tag, MatterTlvReader* r) {
    matter_tlv_reader_init_element(r, fields, len);
    if(matter_tlv_next(r) != MatterTlvStatusOk || matter_tlv_reader_type(r) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(r) != MatterTlvStatusOk) {
        return MatterTlvStatusErrorMalformed;
    }
    return matter_tlv_find(r, matter_tlv_tag_context(tag));
}

bool field_uint(const uint8_t* fields, size_t len, uint8_t tag, uint64_t max, uint64_t* out) {
    MatterTlvReader r;
    return field(fields, len, tag, &r) == MatterTlvStatusOk && matter_tlv_get_uint_max(&r, max, out) == MatterTlvStatusOk;
}

bool field_bytes(const uint8_t* fields, size_t len, uint8_t tag, const uint8_t** data, size_t* n) {
    MatterTlvReader r;
    return field(fields, len, tag, &r) == MatterTlvStatusOk && matter_tlv_get_bytes(&r, data, n) == MatterTlvStatusOk;
}

bool field_present(const uint8_t* fields, size_t len, uint8_t tag) {
    MatterTlvReader r;
    return field(fields, len, tag, &r) == MatterTlvStatusOk;
}

/* ---- replies ---- */

struct Response {
    MatterTlvWriter w;
    MatterImCommandReply* reply;
};

void response_begin(Response* out, MatterImCommandReply* reply, chip::CommandId command) {
    out->reply = reply;
    reply->has_response = true;
    reply->response_command = command;
    matter_tlv_writer_init(&out->w, reply->fields, reply->fields_cap);
    matter_tlv_start_container(&out->w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
}

bool response_end(Response* out) {
    matter_tlv_end_container(&out->w);
    if(matter_tlv_writer_finish(&out->w, &out->reply->fields_len) != MatterTlvStatusOk) {
        out->reply->has_response = false;
        out->reply->fields_len = 0;
        out->reply->status = Status::ResourceExhausted;
        return false;
    }
    return true;
}

bool status_reply(MatterImCommandReply* reply, Status status) {
    reply->has_response = false;
    reply->status = status;
    return true;
}

/* ArmFailSafeResponse, SetRegulatoryConfigResponse, CommissioningCompleteResponse. */
bool commissioning_reply(MatterImCommandReply* reply, chip::CommandId command, uint8_t error, const char* text) {
    Response r;
    response_begin(&r, reply, command);
    matter_tlv_put_uint(&r.w, matter_tlv_tag_context(0), error);
    matter_tlv_put_utf8(&r.w, matter_tlv_tag_context(1), text, strlen(text));
    response_end(&r);
    return true;
}

bool noc_reply(MatterImCommandReply* reply, uint8_t status, FabricIndex index, const char* text) {
    Response r;
    response_begin(&r, reply, OperationalCredentials::Commands::NOCResponse::Id);
    matter_tlv_put_uint(&r.w, matter_tlv_tag_context(0), status);
    if(index != chip::kUndefinedFabricIndex) matter_tlv_put_uint(&r.w, matter_tlv_tag_context(1), index);
    if(text != nullptr) matter_tlv_put_utf8(&r.w, matter_tlv_tag_context(2), text, strlen(text));
    response_end(&r);
    if(status != kNocOk) ChipLogError(Commissioning, "NOCResponse %u: %s", status, text != nullptr ? text : "");
    return true;
}

FailSafeContext& failsafe() {
    return Server::GetInstance().GetFailSafeContext();
}

/* The fabric the subject acts for, the PASE session's one included. */
FabricIndex accessing_fabric(MatterCommissioning* c, const SubjectDescriptor& subject) {
    if(subject.authMode == AuthMode::kPase && subject.fabricIndex == chip::kUndefinedFabricIndex) {
        return matter_commissioning_pase_fabric(c);
    }
    return subject.fabricIndex;
}

/* ---- General Commissioning ---- */

bool arm_fail_safe(MatterCommissioning* c, const SubjectDescriptor& subject, const uint8_t* fields, size_t len,
                   MatterImCommandReply* reply) {
    uint64_t expiry = 0, breadcrumb = 0;
    if(!field_uint(fields, len, 0, 0xFFFF, &expiry) || !field_uint(fields, len, 1, UINT64_MAX, &breadcrumb)) {
        return status_reply(reply, Status::InvalidCommand);
    }
    constexpr chip::CommandId kResponse = GeneralCommissioning::Commands::ArmFailSafeResponse::Id;
    FailSafeContext& fs = failsafe();
    const FabricIndex fabric = accessing_fabric(c, subject);
    chip::CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
    /* One commissioner at a time: a fail-safe armed for another fabric; and while the window is
     * open the first arming is left to the commissioner that pairs over it. */
    if(fs.IsFailSafeArmed() ? fs.GetFabricIndex() != fabric
                            : (subject.authMode == AuthMode::kCase && window.IsCommissioningWindowOpen())) {
        return commissioning_reply(reply, kResponse, kBusyWithOtherAdmin, "fail-safe held by another administrator");
    }
    if(expiry == 0) {
        if(fs.IsFailSafeArmed()) fs.ForceFailSafeTimerExpiry();
        GeneralCommissioning::Attributes::Breadcrumb::Set(chip::kRootEndpointId, breadcrumb);
        return commissioning_reply(reply, kResponse, kCommissioningOk, "");
    }
    const bool fresh = !fs.IsFailSafeArmed();
    if(expiry > kMaxCumulativeFailSafeSeconds) expiry = kMaxCumulativeFailSafeSeconds;
    CHIP_ERROR err = fs.ArmFailSafe(fabric, chip::System::Clock::Seconds16(static_cast<uint16_t>(expiry)));
    if(!err.IsSuccess()) {
        ChipLogError(Commissioning, "Fail-safe could not be armed: %s", err.Format());
        return status_reply(reply, Status::Failure);
    }
    if(fresh) pending_clear(c);
    GeneralCommissioning::Attributes::Breadcrumb::Set(chip::kRootEndpointId, breadcrumb);
    return commissioning_reply(reply, kResponse, kCommissioningOk, "");
}

bool set_regulatory_config(const uint8_t* fields, size_t len, MatterImCommandReply* reply) {
    uint64_t config = 0, breadcrumb = 0;
    MatterTlvReader r;
    const char* country = nullptr;
    size_t country_len = 0;
    if(!field_uint(fields, len, 0, 0xFF, &config) || !field_uint(fields, len, 2, UINT64_MAX, &breadcrumb) ||
       field(fields, len, 1, &r) != MatterTlvStatusOk || matter_tlv_get_utf8(&r, &country, &country_len) != MatterTlvStatusOk) {
        return status_reply(reply, Status::InvalidCommand);
    }
    if(country_len != 2) return status_reply(reply, Status::ConstraintError);
    constexpr chip::CommandId kResponse = GeneralCommissioning::Commands::SetRegulatoryConfigResponse::Id;
    if(config > kIndoorOutdoor) return commissioning_reply(reply, kResponse, kValueOutsideRange, "no such location");
    uint8_t capability = 0;
    if(!chip::DeviceLayer::ConfigurationMgr().GetLocationCapability(capability).IsSuccess()) {
        return status_reply(reply, Status::Failure);
    }
    if(capability != kIndoorOutdoor && config != capability) {
        return commissioning_reply(reply, kResponse, kValueOutsideRange, "location not supported by this device");
    }
    if(!chip::DeviceLayer::ConfigurationMgr().StoreRegulatoryLocation(static_cast<uint8_t>(config)).IsSuccess() ||
       !chip::DeviceLayer::ConfigurationMgr().StoreCountryCode(country, country_len).IsSuccess()) {
        return status_reply(reply, Status::Failure);
    }
    GeneralCommissioning::Attributes::Breadcrumb::Set(chip::kRootEndpointId, breadcrumb);
    return commissioning_reply(reply, kResponse, kCommissioningOk, "");
}

bool commissioning_complete(MatterCommissioning* c, const SubjectDescriptor& subject, MatterImCommandReply* reply) {
    constexpr chip::CommandId kResponse = GeneralCommissioning::Commands::CommissioningCompleteResponse::Id;
    FailSafeContext& fs = failsafe();
    if(!fs.IsFailSafeArmed()) return commissioning_reply(reply, kResponse, kNoFailSafe, "fail-safe not armed");
    const FabricIndex fabric = accessing_fabric(c, subject);
    if(fabric != fs.GetFabricIndex() ||
       ((c->noc_invoked || fs.AddNocCommandHasBeenInvoked()) && subject.authMode != AuthMode::kCase)) {
        return commissioning_reply(reply, kResponse, kInvalidAuthentication,
                                   "complete commissioning over CASE of the new fabric");
    }
    /* Commit: an updated NOC reaches storage now; a new fabric loses its roll-back marker. */
    Creds* creds = creds_find(c, fabric);
    if(c->update_backup != nullptr && creds != nullptr) {
        CHIP_ERROR err = creds_store(c, creds);
        if(err.IsSuccess()) err = Server::GetInstance().GetFabricTable().SetFabricNodeId(fabric, creds->node_id);
        if(!err.IsSuccess()) {
            ChipLogError(Commissioning, "Updated credentials of fabric %u not stored: %s", fabric, err.Format());
            return status_reply(reply, Status::Failure);
        }
    }
    commit_marker_clear(c);
    pending_clear(c);
    fs.DisarmFailSafe();
    GeneralCommissioning::Attributes::Breadcrumb::Set(chip::kRootEndpointId, 0);
    Server::GetInstance().GetCommissioningWindowManager().OnCommissioningEnded(true);
    chip::DeviceLayer::ChipDeviceEvent event{};
    event.Type = chip::DeviceLayer::DeviceEventType::kCommissioningComplete;
    event.CommissioningComplete.nodeId = subject.subject;
    event.CommissioningComplete.fabricIndex = fabric;
    CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().PostEvent(&event);
    if(!err.IsSuccess()) ChipLogError(Commissioning, "Commissioning complete not posted: %s", err.Format());
    ChipLogProgress(Commissioning, "Fabric %u commissioned", fabric);
    return commissioning_reply(reply, kResponse, kCommissioningOk, "");
}

bool general_read(void*, const SubjectDescriptor&, const ConcreteAttributePath&, bool, MatterTlvWriter*, MatterTlvTag,
                  Status*) {
    return false;
}

bool general_write(void*, const SubjectDescriptor&, const ConcreteDataAttributePath&, const uint8_t*, size_t, Status*) {
    return false;
}

bool general_invoke(void* ctx, const SubjectDescriptor& subject, const ConcreteCommandPath& path, const uint8_t* fields,
                    size_t len, MatterImCommandReply* reply) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    switch(path.mCommandId) {
    case GeneralCommissioning::Commands::ArmFailSafe::Id:
        return arm_fail_safe(c, subject, fields, len, reply);
    case GeneralCommissioning::Commands::SetRegulatoryConfig::Id:
        return set_regulatory_config(fields, len, reply);
    case GeneralCommissioning::Commands::CommissioningComplete::Id:
        return commissioning_complete(c, subject, reply);
    }
    return false;
}

/* ---- Operational Credentials ---- */

/* Signs `elements` || the session's attestation challenge with the attestation key. */
bool attestation_sign(MatterCommissioning* c, const uint8_t* elements, size_t len, uint8_t signature[64]) {
    uint8_t challenge[kChallengeSize];
    if(c->config.attestation_challenge == nullptr ||
       !c->config.attestation_challenge(c->config.attestation_challenge_context, challenge)) {
        ChipLogError(Commissioning, "No attestation challenge for this session");
        return false;
    }
    uint8_t* message = new uint8_t[len + kChallengeSize];
    memcpy(message, elements, len);
    memcpy(message + len, challenge, kChallengeSize);
    chip::MutableByteSpan out(signature, 64);
    CHIP_ERROR err = chip::Credentials::GetDeviceAttestationCredentialsProvider()->SignWithDeviceAttestationKey(
        chip::ByteSpan(message, len + kChallengeSize), out);
    delete[] message;
    matter_secure_zero(challenge, sizeof challenge);
    if(!err.IsSuccess() || out.size() != 64) {
        ChipLogError(Commissioning, "Attestation signature failed: %s", err.Format());
        return false;
    }
    return true;
}

/* AttestationResponse / CSRResponse: the elements and their attestation signature. */
bool signed_reply(MatterCommissioning* c, MatterImCommandReply* reply, chip::CommandId command, const uint8_t* elements,
                  size_t len) {
    uint8_t signature[64];
    if(!attestation_sign(c, elements, len, signature)) return false;
    Response r;
    response_begin(&r, reply, command);
    matter_tlv_put_bytes(&r.w, matter_tlv_tag_context(0), elements, len);
    matter_tlv_put_bytes(&r.w, matter_tlv_tag_context(1), signature, sizeof signature);
    response_end(&r);
    return true;
}

bool attestation_request(MatterCommissioning* c, const uint8_t* fields, size_t len, MatterImCommandReply* reply) {
    const uint8_t* nonce = nullptr;
    size_t nonce_len = 0;
    if(!field_bytes(fields, len, 0, &nonce, &nonce_len) || nonce_len != kNonceSize) {
        return status_reply(reply, Status::InvalidCommand);
    }
    chip::Credentials::DeviceAttestationCredentialsProvider* dac = chip::Credentials::GetDeviceAttestationCredentialsProvider();
    uint8_t* cd = new uint8_t[kAttestationElementsMax];
    uint8_t* elements = new uint8_t[kAttestationElementsMax];
    chip::MutableByteSpan cd_span(cd, kAttestationElementsMax - 64);
    chip::MutableByteSpan firmware(elements, kAttestationElementsMax);
    bool ok = true;
    CHIP_ERROR err = dac->GetCertificationDeclaration(cd_span);
    if(!err.IsSuccess()) {
        ChipLogError(Commissioning, "No certification declaration: %s", err.Format());
        ok = false;
    }
    size_t firmware_len = 0;
    if(ok && dac->GetFirmwareInformation(firmware).IsSuccess()) firmware_len = firmware.size();
    uint8_t firmware_copy[64];
    if(firmware_len > sizeof firmware_copy) firmware_len = 0;
    if(firmware_len) memcpy(firmware_copy, firmware.data(), firmware_len);
    size_t elements_len = 0;
    if(ok) {
        MatterTlvWriter w;
        matter_tlv_writer_init(&w, elements, kAttestationElementsMax);
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), cd_span.data(), cd_span.size());
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), nonce, nonce_len);
        matter_tlv_put_uint(&w, matter_tlv_tag_context(3), 0);
        if(firmware_len) matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), firmware_copy, firmware_len);
        matter_tlv_end_container(&w);
        ok = matter_tlv_writer_finish(&w, &elements_len) == MatterTlvStatusOk;
    }
    if(!ok || !signed_reply(c, reply, OperationalCredentials::Commands::AttestationResponse::Id, elements, elements_len)) {
        status_reply(reply, Status::Failure);
    }
    delete[] cd;
    delete[] elements;
    return true;
}

bool certificate_chain_request(const uint8_t* fields, size_t len, MatterImCommandReply* reply) {
    uint64_t type = 0;
    if(!field_uint(fields, len, 0, 0xFF, &type)) return status_reply(reply, Status::InvalidCommand);
    if(type != 1 && type != 2) return status_reply(reply, Status::InvalidCommand);
    chip::Credentials::DeviceAttestationCredentialsProvider* dac = chip::Credentials::GetDeviceAttestationCredentialsProvider();
    uint8_t* cert = new uint8_t[kDacMax];
    chip::MutableByteSpan span(cert, kDacMax);
    CHIP_ERROR err = type == 1 ? dac->GetDeviceAttestationCert(span) : dac->GetProductAttestationIntermediateCert(span);
    if(err.IsSuccess()) {
        Response r;
        response_begin(&r, reply, OperationalCredentials::Commands::CertificateChainResponse::Id);
        matter_tlv_put_bytes(&r.w, matter_tlv_tag_context(0), span.data(), span.size());
        response_end(&r);
    } else {
        ChipLogError(Commissioning, "Attestation certificate %u unavailable: %s", (unsigned)type, err.Format());
        status_reply(reply, Status::Failure);
    }
    delete[] cert;
    return true;
}

bool csr_request(MatterCommissioning* c, const SubjectDescriptor& subject, const uint8_t* fields, size_t len,
                 MatterImCommandReply* reply) {
    const uint8_t* nonce = nullptr;
    size_t nonce_len = 0;
    if(!field_bytes(fields, len, 0, &nonce, &nonce_len) || nonce_len != kNonceSize) {
        return status_reply(reply, Status::InvalidCommand);
    }
    bool for_update = false;
    MatterTlvReader r;
    if(field(fields, len, 1, &r) == MatterTlvStatusOk && matter_tlv_get_bool(&r, &for_update) != MatterTlvStatusOk) {
        return status_reply(reply, Status::InvalidCommand);
    }
    if(!failsafe().IsFailSafeArmed()) return status_reply(reply, Status::FailsafeRequired);
    if(c->noc_invoked) return status_reply(reply, Status::ConstraintError);
    /* An update is for the fabric of an operational session. */
    if(for_update && subject.authMode != AuthMode::kCase) return status_reply(reply, Status::InvalidCommand);
    /* The copy: the nonce points into the request, which the reply may share. */
    uint8_t nonce_copy[kNonceSize];
    memcpy(nonce_copy, nonce, kNonceSize);
    key_wipe(&c->pending_key);
    if(!key_generate(&c->pending_key, c->config.random, c->config.random_context)) {
        return status_reply(reply, Status::Failure);
    }
    c->pending_key_for_update = for_update;
    uint8_t* buf = new uint8_t[kCsrMax + kCsrMax + 64];
    uint8_t* csr = buf;
    uint8_t* elements = buf + kCsrMax;
    size_t csr_len = 0, elements_len = 0;
    bool ok = csr_write(c->pending_key, c->config.random, c->config.random_context, csr, kCsrMax, &csr_len);
    if(ok) {
        MatterTlvWriter w;
        matter_tlv_writer_init(&w, elements, kCsrMax + 64);
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), csr, csr_len);
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), nonce_copy, kNonceSize);
        matter_tlv_end_container(&w);
        ok = matter_tlv_writer_finish(&w, &elements_len) == MatterTlvStatusOk;
    }
    if(!ok || !signed_reply(c, reply, OperationalCredentials::Commands::CSRResponse::Id, elements, elements_len)) {
        key_wipe(&c->pending_key);
        status_reply(reply, Status::Failure);
    }
    delete[] buf;
    return true;
}

bool add_trusted_root(MatterCommissioning* c, const uint8_t* fields, size_t len, MatterImCommandReply* reply) {
    const uint8_t* cert = nullptr;
    size_t cert_len = 0;
    if(!field_bytes(fields, len, 0, &cert, &cert_len)) return status_reply(reply, Status::InvalidCommand);
    if(!failsafe().IsFailSafeArmed()) return status_reply(reply, Status::FailsafeRequired);
    if(c->root_added || c->noc_invoked) return status_reply(reply, Status::ConstraintError);
    MatterCert root;
    if(cert_len > sizeof c->pending_root || matter_cert_decode(cert, cert_len, &root) != MatterCertStatusOk || !root.is_ca ||
       matter_cert_verify(&root, root.public_key) != MatterCertStatusOk) {
        ChipLogError(Commissioning, "Trusted root refused: not a valid self-signed CA certificate");
        return status_reply(reply, Status::InvalidCommand);
    }
    memcpy(c->pending_root, cert, cert_len);
    c->pending_root_len = static_cast<uint16_t>(cert_len);
    c->root_added = true;
    report_changed(OperationalCredentials::Id, OperationalCredentials::Attributes::TrustedRootCertificates::Id);
    return status_reply(reply, Status::Success);
}

/* The NOC (and ICAC) chain to `root`; a NodeOperationalCertStatusEnum. */
uint8_t check_chain(const uint8_t* root_tlv, size_t root_len, const uint8_t* noc_tlv, size_t noc_len,
                    const uint8_t* icac_tlv, size_t icac_len, const KeyPair& key, uint64_t* node_id, uint64_t* fabric_id,
                    const char** why) {
    MatterCert root, icac, noc;
    *why = "NOC does not chain to the trusted root";
    if(matter_cert_decode(root_tlv, root_len, &root) != MatterCertStatusOk) return kInvalidNoc;
    if(noc_len > MATTER_CERT_TLV_MAX || matter_cert_decode(noc_tlv, noc_len, &noc) != MatterCertStatusOk || noc.is_ca) {
        *why = "NOC is not a node certificate";
        return kInvalidNoc;
    }
    const uint8_t* issuer_key = root.public_key;
    if(icac_tlv != nullptr) {
        if(icac_len > MATTER_CERT_TLV_MAX || matter_cert_decode(icac_tlv, icac_len, &icac) != MatterCertStatusOk ||
           !icac.is_ca || matter_cert_verify(&icac, root.public_key) != MatterCertStatusOk) {
            *why = "ICAC is not a CA certificate of the trusted root";
            return kInvalidNoc;
        }
        issuer_key = icac.public_key;
    }
    if(matter_cert_verify(&noc, issuer_key) != MatterCertStatusOk) return kInvalidNoc;
    if(!key.valid || memcmp(noc.public_key, key.pub, sizeof key.pub) != 0) {
        *why = "NOC is not for the key of the CSR";
        return kInvalidPublicKey;
    }
    uint64_t node = 0, fabric = 0, other = 0;
    if(!matter_cert_dn_get(&noc.subject, MatterCertDnNodeId, &node) || !is_operational_node_id(node)) {
        *why = "NOC has no operational node id";
        return kInvalidNodeOpId;
    }
    if(!matter_cert_dn_get(&noc.subject, MatterCertDnFabricId, &fabric) || fabric == 0) {
        *why = "NOC has no fabric id";
        return kInvalidNoc;
    }
    /* Where the issuers name a fabric, it is the NOC's. */
    if((icac_tlv != nullptr && matter_cert_dn_get(&icac.subject, MatterCertDnFabricId, &other) && other != fabric) ||
       (matter_cert_dn_get(&root.subject, MatterCertDnFabricId, &other) && other != fabric)) {
        *why = "certificates name different fabrics";
        return kInvalidNoc;
    }
    *node_id = node;
    *fabric_id = fabric;
    *why = nullptr;
    return kNocOk;
}

bool add_noc(MatterCommissioning* c, const uint8_t* fields, size_t len, MatterImCommandReply* reply) {
    const uint8_t *noc = nullptr, *icac = nullptr, *ipk = nullptr;
    size_t noc_len = 0, icac_len = 0, ipk_len = 0;
    uint64_t admin = 0, vendor = 0;
    bool has_icac = field_present(fields, len, 1);
    if(!field_bytes(fields, len, 0, &noc, &noc_len) || (has_icac && !field_bytes(fields, len, 1, &icac, &icac_len)) ||
       !field_bytes(fields, len, 2, &ipk, &ipk_len) || !field_uint(fields, len, 3, UINT64_MAX, &admin) ||
       !field_uint(fields, len, 4, 0xFFFF, &vendor)) {
        return status_reply(reply, Status::InvalidCommand);
    }
    /* Controllers without an intermediate may send it empty. */
    if(has_icac && icac_len == 0) has_icac = false;
    if(ipk_len != kIpkSize) return status_reply(reply, Status::InvalidCommand);
    FailSafeContext& fs = failsafe();
    if(!fs.IsFailSafeArmed()) return status_reply(reply, Status::FailsafeRequired);
    if(c->noc_invoked) return status_reply(reply, Status::ConstraintError);
    if(!c->pending_key.valid || c->pending_key_for_update) return noc_reply(reply, kMissingCsr, 0, "no CSRRequest before AddNOC");
    if(!c->root_added) return noc_reply(reply, kInvalidNoc, 0, "no trusted root added before AddNOC");
    uint64_t node_id = 0, fabric_id = 0;
    const char* why = nullptr;
    const uint8_t status = check_chain(c->pending_root, c->pending_root_len, noc, noc_len, has_icac ? icac : nullptr,
                                       icac_len, c->pending_key, &node_id, &fabric_id, &why);
    if(status != kNocOk) return noc_reply(reply, status, 0, why);
    if(!is_operational_node_id(admin) && !is_valid_cat_subject(admin)) {
        return noc_reply(reply, kInvalidAdminSubject, 0, "CaseAdminSubject is neither a node id nor a CAT");
    }
    chip::FabricTable& table = Server::GetInstance().GetFabricTable();
    if(table.FabricCount() >= chip::kMaxFabrics) return noc_reply(reply, kTableFull, 0, "fabric table full");

    Creds* creds = creds_alloc();
    memcpy(creds->rcac, c->pending_root, c->pending_root_len);
    creds->rcac_len = c->pending_root_len;
    memcpy(creds->noc, noc, noc_len);
    creds->noc_len = static_cast<uint16_t>(noc_len);
    if(has_icac) memcpy(creds->icac, icac, icac_len);
    creds->icac_len = static_cast<uint16_t>(has_icac ? icac_len : 0);
    memcpy(creds->epoch_key, ipk, kIpkSize);
    creds->key = c->pending_key;
    if(!creds_prepare(creds)) {
        creds_free(creds);
        return status_reply(reply, Status::Failure);
    }
    chip::FabricDescriptor descriptor = {fabric_id, node_id, static_cast<chip::VendorId>(vendor), chip::CharSpan(),
                                         chip::ByteSpan(creds->root_public_key, sizeof creds->root_public_key)};
    if(table.FindFabric(descriptor.rootPublicKey, fabric_id) != nullptr) {
        creds_free(creds);
        return noc_reply(reply, kFabricConflict, 0, "fabric already commissioned");
    }
    /* The roll-back marker first: a stop between here and CommissioningComplete undoes it. */
    FabricIndex index = chip::kUndefinedFabricIndex;
    CHIP_ERROR err = table.AddNewFabric(descriptor, &index);
    if(err == CHIP_ERROR_NO_MEMORY) {
        creds_free(creds);
        return noc_reply(reply, kTableFull, 0, "fabric table full");
    }
    if(err.IsSuccess()) {
        creds->index = index;
        err = commit_marker_set(c, index);
        if(err.IsSuccess()) err = creds_store(c, creds);
    }
    AclEntry admin_entry = AclEntry();
    admin_entry.privilege = kAclAdminister;
    admin_entry.auth_mode = kAuthCase;
    admin_entry.subject_count = 1;
    admin_entry.subjects[0] = admin;
    if(err.IsSuccess() && !acl_set_fabric(c, index, &admin_entry, 1)) err = CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    if(!err.IsSuccess() || !creds_insert(c, creds)) {
        ChipLogError(Commissioning, "New fabric not stored: %s", err.Format());
        if(index != chip::kUndefinedFabricIndex) table.Delete(index);
        commit_marker_clear(c);
        creds_free(creds);
        return status_reply(reply, Status::Failure);
    }
    fs.SetAddNocCommandInvoked(index);
    c->noc_invoked = true;
    key_wipe(&c->pending_key);
    ChipLogProgress(Commissioning, "Fabric %u added: fabric id " ChipLogFormatX64 ", node id " ChipLogFormatX64, index,
                    ChipLogValueX64(fabric_id), ChipLogValueX64(node_id));
    notify(c, index, MatterCommissioningChangeAdded);
    return noc_reply(reply, kNocOk, index, nullptr);
}

bool update_noc(MatterCommissioning* c, const SubjectDescriptor& subject, const uint8_t* fields, size_t len,
                MatterImCommandReply* reply) {
    const uint8_t *noc = nullptr, *icac = nullptr;
    size_t noc_len = 0, icac_len = 0;
    bool has_icac = field_present(fields, len, 1);
    if(!field_bytes(fields, len, 0, &noc, &noc_len) || (has_icac && !field_bytes(fields, len, 1, &icac, &icac_len))) {
        return status_reply(reply, Status::InvalidCommand);
    }
    if(has_icac && icac_len == 0) has_icac = false;
    FailSafeContext& fs = failsafe();
    if(!fs.IsFailSafeArmed()) return status_reply(reply, Status::FailsafeRequired);
    if(c->noc_invoked) return status_reply(reply, Status::ConstraintError);
    Creds* creds = subject.authMode == AuthMode::kCase ? creds_find(c, subject.fabricIndex) : nullptr;
    if(creds == nullptr || fs.GetFabricIndex() != subject.fabricIndex) return status_reply(reply, Status::InvalidCommand);
    if(!c->pending_key.valid || !c->pending_key_for_update) {
        return noc_reply(reply, kMissingCsr, 0, "no CSRRequest for an update before UpdateNOC");
    }
    uint64_t node_id = 0, fabric_id = 0;
    const char* why = nullptr;
    const uint8_t status = check_chain(creds->rcac, creds->rcac_len, noc, noc_len, has_icac ? icac : nullptr, icac_len,
                                       c->pending_key, &node_id, &fabric_id, &why);
    if(status != kNocOk) return noc_reply(reply, status, 0, why);
    if(fabric_id != creds->fabric_id) return noc_reply(reply, kInvalidNoc, 0, "NOC of another fabric");
    /* Memory only until CommissioningComplete; storage keeps the old credentials meanwhile. */
    Creds* backup = creds_alloc();
    *backup = *creds;
    memcpy(creds->noc, noc, noc_len);
    creds->noc_len = static_cast<uint16_t>(noc_len);
    if(has_icac) memcpy(creds->icac, icac, icac_len);
    creds->icac_len = static_cast<uint16_t>(has_icac ? icac_len : 0);
    creds->key = c->pending_key;
    if(!creds_prepare(creds)) {
        *creds = *backup;
        creds_free(backup);
        return status_reply(reply, Status::Failure);
    }
    c->update_backup = backup;
    c->noc_invoked = true;
    key_wipe(&c->pending_key);
    ChipLogProgress(Commissioning, "Fabric %u: operational certificate updated", creds->index);
    notify(c, creds->index, MatterCommissioningChangeUpdated);
    return noc_reply(reply, kNocOk, creds->index, nullptr);
}

bool update_fabric_label(MatterCommissioning* c, const SubjectDescriptor& subject, const uint8_t* fields, size_t len,
                         MatterImCommandReply* reply) {
    MatterTlvReader r;
    const char* label = nullptr;
    size_t label_len = 0;
    if(field(fields, len, 0, &r) != MatterTlvStatusOk || matter_tlv_get_utf8(&r, &label, &label_len) != MatterTlvStatusOk) {
        return status_reply(reply, Status::InvalidCommand);
    }
    if(label_len > chip::kMaxFabricLabelLength) return status_reply(reply, Status::ConstraintError);
    const FabricIndex index = accessing_fabric(c, subject);
    chip::FabricTable& table = Server::GetInstance().GetFabricTable();
    if(table.FindFabricWithIndex(index) == nullptr) return status_reply(reply, Status::InvalidCommand);
    for(const FabricInfo& f : table) {
        if(!f.IsInitialized() || f.GetFabricIndex() == index || label_len == 0) continue;
        if(f.GetFabricLabel().size() == label_len && memcmp(f.GetFabricLabel().data(), label, label_len) == 0) {
            return noc_reply(reply, kLabelConflict, 0, "another fabric has this label");
        }
    }
    char copy[chip::kMaxFabricLabelLength];
    memcpy(copy, label, label_len);
    CHIP_ERROR err = table.SetFabricLabel(index, chip::CharSpan(copy, label_len));
    if(!err.IsSuccess()) return status_reply(reply, Status::Failure);
    notify(c, index, MatterCommissioningChangeUpdated);
    return noc_reply(reply, kNocOk, index, nullptr);
}

bool remove_fabric(const uint8_t* fields, size_t len, MatterImCommandReply* reply) {
    uint64_t index = 0;
    if(!field_uint(fields, len, 0, 0xFF, &index)) return status_reply(reply, Status::InvalidCommand);
    chip::FabricTable& table = Server::GetInstance().GetFabricTable();
    if(index == chip::kUndefinedFabricIndex || table.FindFabricWithIndex(static_cast<FabricIndex>(index)) == nullptr) {
        return noc_reply(reply, kInvalidFabricIndex, 0, "no such fabric");
    }
    /* The fabric table's delegate (this module's) drops credentials and entries. */
    CHIP_ERROR err = table.Delete(static_cast<FabricIndex>(index));
    if(!err.IsSuccess()) ChipLogError(Commissioning, "Fabric %u removed; storage: %s", (unsigned)index, err.Format());
    return noc_reply(reply, kNocOk, static_cast<FabricIndex>(index), nullptr);
}

bool opcreds_invoke(void* ctx, const SubjectDescriptor& subject, const ConcreteCommandPath& path, const uint8_t* fields,
                    size_t len, MatterImCommandReply* reply) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    switch(path.mCommandId) {
    case OperationalCredentials::Commands::AttestationRequest::Id:
        return attestation_request(c, fields, len, reply);
    case OperationalCredentials::Commands::CertificateChainRequest::Id:
        return certificate_chain_request(fields, len, reply);
    case OperationalCredentials::Commands::CSRRequest::Id:
        return csr_request(c, subject, fields, len, reply);
    case OperationalCredentials::Commands::AddTrustedRootCertificate::Id:
        return add_trusted_root(c, fields, len, reply);
    case OperationalCredentials::Commands::AddNOC::Id:
        return add_noc(c, fields, len, reply);
    case OperationalCredentials::Commands::UpdateNOC::Id:
        return update_noc(c, subject, fields, len, reply);
    case OperationalCredentials::Commands::UpdateFabricLabel::Id:
        return update_fabric_label(c, subject, fields, len, reply);
    case OperationalCredentials::Commands::RemoveFabric::Id:
        return remove_fabric(fields, len, reply);
    }
    return false;
}

bool opcreds_read(void* ctx, const SubjectDescriptor& subject, const ConcreteAttributePath& path, bool fabric_filtered,
                  MatterTlvWriter* w, MatterTlvTag tag, Status* status) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    const FabricIndex own = accessing_fabric(c, subject);
    chip::FabricTable& table = Server::GetInstance().GetFabricTable();
    *status = Status::Success;
    switch(path.mAttributeId) {
    case OperationalCredentials::Attributes::NOCs::Id:
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        for(const Creds* creds : c->creds) {
            if(creds == nullptr || (fabric_filtered && creds->index != own)) continue;
            matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
            if(creds->index == own) {
                matter_tlv_put_bytes(w, matter_tlv_tag_context(1), creds->noc, creds->noc_len);
                if(creds->icac_len) {
                    matter_tlv_put_bytes(w, matter_tlv_tag_context(2), creds->icac, creds->icac_len);
                } else {
                    matter_tlv_put_null(w, matter_tlv_tag_context(2));
                }
            }
            matter_tlv_put_uint(w, matter_tlv_tag_context(0xFE), creds->index);
            matter_tlv_end_container(w);
        }
        matter_tlv_end_container(w);
        return true;
    case OperationalCredentials::Attributes::Fabrics::Id:
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        for(const FabricInfo& f : table) {
            if(!f.IsInitialized() || (fabric_filtered && f.GetFabricIndex() != own)) continue;
            matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
            matter_tlv_put_bytes(w, matter_tlv_tag_context(1), f.GetRootPublicKey().data(), f.GetRootPublicKey().size());
            matter_tlv_put_uint(w, matter_tlv_tag_context(2), f.GetVendorId());
            matter_tlv_put_uint(w, matter_tlv_tag_context(3), f.GetFabricId());
            matter_tlv_put_uint(w, matter_tlv_tag_context(4), f.GetNodeId());
            matter_tlv_put_utf8(w, matter_tlv_tag_context(5), f.GetFabricLabel().data(), f.GetFabricLabel().size());
            matter_tlv_put_uint(w, matter_tlv_tag_context(0xFE), f.GetFabricIndex());
            matter_tlv_end_container(w);
        }
        matter_tlv_end_container(w);
        return true;
    case OperationalCredentials::Attributes::TrustedRootCertificates::Id:
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        for(const Creds* creds : c->creds) {
            if(creds != nullptr) matter_tlv_put_bytes(w, matter_tlv_tag_anonymous(), creds->rcac, creds->rcac_len);
        }
        /* A root added under the fail-safe counts until it is rolled back. */
        if(c->root_added && !c->noc_invoked && failsafe().IsFailSafeArmed()) {
            matter_tlv_put_bytes(w, matter_tlv_tag_anonymous(), c->pending_root, c->pending_root_len);
        }
        matter_tlv_end_container(w);
        return true;
    case OperationalCredentials::Attributes::SupportedFabrics::Id:
        matter_tlv_put_uint(w, tag, chip::kMaxFabrics);
        return true;
    case OperationalCredentials::Attributes::CommissionedFabrics::Id:
        matter_tlv_put_uint(w, tag, table.FabricCount());
        return true;
    case OperationalCredentials::Attributes::CurrentFabricIndex::Id:
        matter_tlv_put_uint(w, tag, own);
        return true;
    }
    return false;
}

bool opcreds_write(void*, const SubjectDescriptor&, const ConcreteDataAttributePath&, const uint8_t*, size_t, Status*) {
    return false;
}

/* ---- Group Key Management: only the IPK, which AddNOC brings; no group keys are kept ---- */

bool groups_read(void*, const SubjectDescriptor&, const ConcreteAttributePath& path, bool, MatterTlvWriter* w,
                 MatterTlvTag tag, Status* status) {
    *status = Status::Success;
    switch(path.mAttributeId) {
    case GroupKeyManagement::Attributes::GroupKeyMap::Id:
    case GroupKeyManagement::Attributes::GroupTable::Id:
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        matter_tlv_end_container(w);
        return true;
    }
    return false;
}

bool groups_write(void*, const SubjectDescriptor&, const ConcreteDataAttributePath& path, const uint8_t* tlv, size_t len,
                  Status* status) {
    if(path.mAttributeId != GroupKeyManagement::Attributes::GroupKeyMap::Id) return false;
    /* An empty map is what the device holds; a mapping would name a key set it does not have. */
    MatterTlvReader r;
    matter_tlv_reader_init_element(&r, tlv, len);
    using Op = ConcreteDataAttributePath::ListOperation;
    if(matter_tlv_next(&r) != MatterTlvStatusOk) {
        *status = Status::InvalidDataType;
    } else if(path.mListOp == Op::AppendItem) {
        *status = Status::ConstraintError;
    } else if(matter_tlv_reader_type(&r) != MatterTlvTypeArray || matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        *status = Status::InvalidDataType;
    } else {
        *status = matter_tlv_next(&r) == MatterTlvStatusEnd ? Status::Success : Status::ConstraintError;
    }
    return true;
}

bool groups_invoke(void*, const SubjectDescriptor&, const ConcreteCommandPath& path, const uint8_t*, size_t,
                   MatterImCommandReply* reply) {
    switch(path.mCommandId) {
    case GroupKeyManagement::Commands::KeySetWrite::Id:
        /* No room for group key sets: the device takes part in no group communication. */
        return status_reply(reply, Status::ResourceExhausted);
    case GroupKeyManagement::Commands::KeySetRead::Id:
    case GroupKeyManagement::Commands::KeySetRemove::Id:
        return status_reply(reply, Status::NotFound);
    case GroupKeyManagement::Commands::KeySetReadAllIndices::Id: {
        Response r;
        response_begin(&r, reply, GroupKeyManagement::Commands::KeySetReadAllIndicesResponse::Id);
        matter_tlv_start_container(&r.w, matter_tlv_tag_context(0), MatterTlvTypeArray);
        matter_tlv_end_container(&r.w);
        response_end(&r);
        return true;
    }
    }
    return false;
}

}  // namespace

void on_fail_safe_expired(void* context, FabricIndex fabric) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(context);
    if(c->update_backup != nullptr) {
        Creds* creds = creds_find(c, c->update_backup->index);
        if(creds != nullptr) *creds = *c->update_backup;
        ChipLogProgress(Commissioning, "Fail-safe expired: fabric %u keeps its previous certificate",
                        c->update_backup->index);
    }
    pending_clear(c);
    /* A fabric added under it is removed by the fail-safe through the fabric table, whose
     * delegate takes its credentials and entries with it. */
    (void)fabric;
}

const MatterImClusterHandler kGeneralCommissioningHandler = {GeneralCommissioning::Id, nullptr, general_read,
                                                             general_write, general_invoke};
const MatterImClusterHandler kOperationalCredentialsHandler = {OperationalCredentials::Id, nullptr, opcreds_read,
                                                               opcreds_write, opcreds_invoke};
const MatterImClusterHandler kGroupKeyManagementHandler = {GroupKeyManagement::Id, nullptr, groups_read, groups_write,
                                                           groups_invoke};

}  // namespace mc
