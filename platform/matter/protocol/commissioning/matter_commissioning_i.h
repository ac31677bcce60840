/* The commissioning module's state, shared by its sources. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "credentials/FabricTable.h"
#include "matter_cert.h"
#include "matter_commissioning.h"

namespace mc {

constexpr size_t kAclSubjects = 4;
constexpr size_t kAclTargets = 3;
constexpr size_t kAclEntriesPerFabric = 4;
constexpr size_t kAclEntries = kAclEntriesPerFabric * chip::kMaxFabrics;
constexpr size_t kIpkSize = 16;

/* Access control entry values as the cluster numbers them. */
enum AclPrivilege : uint8_t { kAclView = 1, kAclProxyView = 2, kAclOperate = 3, kAclManage = 4, kAclAdminister = 5 };
enum AclAuthMode : uint8_t { kAuthPase = 1, kAuthCase = 2, kAuthGroup = 3 };

/* An operational P-256 key pair: the SDK's serialised form (public point, then the scalar). */
struct KeyPair {
    uint8_t pub[MATTER_P256_POINT_SIZE];
    uint8_t priv[MATTER_P256_SCALAR_SIZE];
    bool valid;
};

/* One fabric's credentials, in memory from load or AddNOC until the fabric goes. */
struct Creds {
    uint8_t index;
    uint8_t rcac[MATTER_CERT_TLV_MAX];
    uint16_t rcac_len;
    uint8_t icac[MATTER_CERT_TLV_MAX];
    uint16_t icac_len;
    uint8_t noc[MATTER_CERT_TLV_MAX];
    uint16_t noc_len;
    uint8_t epoch_key[kIpkSize];
    uint8_t ipk[kIpkSize]; /* operational IPK derived from the epoch key */
    uint8_t root_public_key[MATTER_P256_POINT_SIZE];
    uint64_t fabric_id;
    uint64_t node_id;
    KeyPair key;
};

struct AclTarget {
    bool has_cluster, has_endpoint, has_device_type;
    uint32_t cluster;
    uint16_t endpoint;
    uint32_t device_type;
};

struct AclEntry {
    uint8_t fabric; /* 0: unused slot */
    uint8_t privilege;
    uint8_t auth_mode;
    uint8_t subject_count; /* 0: any subject */
    uint64_t subjects[kAclSubjects];
    uint8_t target_count; /* 0: every target */
    AclTarget targets[kAclTargets];
};

class FabricDelegate : public chip::FabricTable::Delegate {
public:
    void OnFabricRemoved(const chip::FabricTable& table, chip::FabricIndex index) override;
    MatterCommissioning* owner = nullptr;
};

}  // namespace mc

struct MatterCommissioning {
    MatterCommissioningConfig config;
    mc::FabricDelegate delegate;
    MatterImClusterHandler handlers[4];
    mc::Creds* creds[chip::kMaxFabrics];
    mc::AclEntry acl[mc::kAclEntries];
    /* What the armed fail-safe holds. */
    mc::KeyPair pending_key;
    bool pending_key_for_update;
    uint8_t pending_root[MATTER_CERT_TLV_MAX];
    uint16_t pending_root_len;
    bool root_added;
    bool noc_invoked; /* AddNOC or UpdateNOC */
    /* UpdateNOC: the fabric's credentials before it, restored when the fail-safe expires. */
    mc::Creds* update_backup;
    uint64_t update_node_id_before;
};

namespace mc {

/* ---- storage and credentials (matter_commissioning.cpp) ---- */
Creds* creds_find(MatterCommissioning* c, uint8_t index);
/* Derives the operational IPK and the root key and checks the records fit together. */
bool creds_prepare(Creds* creds);
CHIP_ERROR creds_store(MatterCommissioning* c, const Creds* creds);
void creds_forget(MatterCommissioning* c, uint8_t index);
/* Puts `creds` in a free slot (it must be heap-allocated; the module owns it then). */
bool creds_insert(MatterCommissioning* c, Creds* creds);
Creds* creds_alloc();
void creds_free(Creds* creds);
/* Tells subscriptions (through the attribute store) and the owner that a fabric changed. */
void notify(MatterCommissioning* c, uint8_t index, MatterCommissioningChange change);
/* An attribute this module serves changed. */
void report_changed(chip::ClusterId cluster, chip::AttributeId attribute);
void pending_clear(MatterCommissioning* c);
CHIP_ERROR commit_marker_set(MatterCommissioning* c, uint8_t index);
void commit_marker_clear(MatterCommissioning* c);

/* ---- access control (matter_commissioning_acl.cpp) ---- */
size_t acl_count(const MatterCommissioning* c, uint8_t fabric);
/* Replaces the fabric's entries, persisted; false when storage failed (memory as before). */
bool acl_set_fabric(MatterCommissioning* c, uint8_t fabric, const AclEntry* entries, size_t count);
void acl_forget(MatterCommissioning* c, uint8_t fabric);
void acl_load(MatterCommissioning* c, uint8_t fabric);
/* Encodes one entry as AccessControlEntryStruct; `sensitive` false leaves only the fabric. */
void acl_encode(MatterTlvWriter* w, MatterTlvTag tag, const AclEntry& e, bool sensitive);
/* Decodes one written entry (its fabric index field is ignored); a status otherwise. */
chip::Protocols::InteractionModel::Status acl_decode(MatterTlvReader* r, AclEntry* out);
bool is_operational_node_id(uint64_t id);
bool is_valid_cat_subject(uint64_t id);
extern const MatterImClusterHandler kAccessControlHandler;

/* ---- crypto (matter_commissioning_crypto.cpp) ---- */
bool key_generate(KeyPair* key, MatterRandomFn random, void* ctx);
bool key_sign(const KeyPair& key, const uint8_t* msg, size_t len, uint8_t signature[64]);
/* A PKCS#10 request for the key, DER. */
bool csr_write(const KeyPair& key, MatterRandomFn random, void* ctx, uint8_t* out, size_t size, size_t* len);
void key_wipe(KeyPair* key);

/* ---- clusters (matter_commissioning_clusters.cpp) ---- */
extern const MatterImClusterHandler kGeneralCommissioningHandler;
extern const MatterImClusterHandler kOperationalCredentialsHandler;
extern const MatterImClusterHandler kGroupKeyManagementHandler;
/* The fail-safe expired: what was made under it goes. */
void on_fail_safe_expired(void* context, chip::FabricIndex fabric);

}  // namespace mc
