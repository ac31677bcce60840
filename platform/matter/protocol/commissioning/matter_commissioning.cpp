/* The commissioning module: life cycle, the fabrics' credentials in storage, the fabric lookup
 * and signature CASE needs, and the roll-back of what the fail-safe held. */
#include "matter_commissioning.h"

#include <stdio.h>
#include <string.h>

#include "app-common/zap-generated/cluster-ids.h"
#include "app/server/Server.h"
#include "app/util/attribute-storage.h"
#include "kelo/core/check.h"
#include "lib/support/DefaultStorageKeyAllocator.h"
#include "lib/support/logging/CHIPLogging.h"
#include "matter_case.h"
#include "matter_commissioning_i.h"

using chip::FabricIndex;
using chip::FabricInfo;
using chip::Server;

namespace mc {

namespace {

/* Records of one fabric: r RCAC, i ICAC, n NOC, k IPK epoch key, o operational key pair. */
void record_key(char out[chip::PersistentStorageDelegate::kKeyLengthMax], uint8_t index, const char* what) {
    // The index is written in hexadecimal: the NOC of fabric 10 is "f/a/n". Storing, loading and
    // deleting all build their keys here, so changing the format would orphan the records already
    // stored.
    snprintf(out, chip::PersistentStorageDelegate::kKeyLengthMax, "f/%x/%s", index, what);
}

// The storage interface takes a 16-bit length, so len must not exceed 65535; the cast would
// silently cut a larger one.
CHIP_ERROR put(MatterCommissioning* c, uint8_t index, const char* what, const uint8_t* data, size_t len) {
    char key[chip::PersistentStorageDelegate::kKeyLengthMax];
    record_key(key, index, what);
    return c->config.storage->SyncSetKeyValue(key, data, static_cast<uint16_t>(len));
}

// The result is ignored on purpose: deleting a record that does not exist, such as the ICAC of a
// fabric without one, is an ordinary case.
void drop(MatterCommissioning* c, uint8_t index, const char* what) {
    char key[chip::PersistentStorageDelegate::kKeyLengthMax];
    record_key(key, index, what);
    c->config.storage->SyncDeleteKeyValue(key);
}

/* Exactly `want` bytes, or up to `size` when `want` is 0. */
bool get(MatterCommissioning* c, uint8_t index, const char* what, uint8_t* out, size_t size, size_t want,
         uint16_t* len) {
    char key[chip::PersistentStorageDelegate::kKeyLengthMax];
    record_key(key, index, what);
    // Goes in as the room in out and comes back as the length read.
    uint16_t got = static_cast<uint16_t>(size);
    CHIP_ERROR err = c->config.storage->SyncGetKeyValue(key, out, got);
    if(!err.IsSuccess()) return false;
    // A record of fixed size with another length counts as damaged and is reported just like a
    // missing one. Callers that pass want can leave len null, since they know the length already.
    if(want != 0 && got != want) return false;
    if(len) *len = got;
    return true;
}

// The list creds_forget deletes by. A new kind of record must be added here as well, or it would
// outlive its fabric.
const char* const kRecords[] = {"r", "i", "n", "k", "o"};

}  // namespace

// The zero fill matters: it leaves the lengths 0, the key not valid and the index undefined until
// a caller sets them. It also requires Creds to remain a plain struct without members that have
// constructors.
Creds* creds_alloc() {
    Creds* creds = new Creds;
    memset(creds, 0, sizeof *creds);
    return creds;
}

void creds_free(Creds* creds) {
    if(creds == nullptr) return;
    // The record holds the operational private key and the IPK, so it is wiped before the memory
    // goes back to the heap.
    matter_secure_zero(creds, sizeof *creds);
    delete creds;
}

// The returned pointer still belongs to the table and dangles once creds_forget runs for that
// fabric.
Creds* creds_find(MatterCommissioning* c, uint8_t index) {
    if(index == chip::kUndefinedFabricIndex) return nullptr;
    for(Creds* creds : c->creds) {
        if(creds != nullptr && creds->index == index) return creds;
    }
    return nullptr;
}

// On true the table owns creds. On false every slot is taken and creds still belongs to the
// caller. Duplicates are not looked for, and creds_find would return the first of two records with
// the same index.
bool creds_insert(MatterCommissioning* c, Creds* creds) {
    for(Creds*& slot : c->creds) {
        if(slot == nullptr) {
            slot = creds;
            return true;
        }
    }
    return false;
}

// Derives the fields that are not stored (node id, fabric id, root public key, operational IPK)
// from the certificates and the epoch key. On false some of them may already be set, so the record
// must not be used.
bool creds_prepare(Creds* creds) {
    MatterCert rcac, noc;
    if(matter_cert_decode(creds->rcac, creds->rcac_len, &rcac) != MatterCertStatusOk) return false;
    if(matter_cert_decode(creds->noc, creds->noc_len, &noc) != MatterCertStatusOk) return false;
    // The NOC must certify the very key pair held here; with another one, peers would reject each
    // CASE signature made with it.
    if(!creds->key.valid || memcmp(noc.public_key, creds->key.pub, sizeof creds->key.pub) != 0) return false;
    uint64_t node = 0, fabric = 0;
    if(!matter_cert_dn_get(&noc.subject, MatterCertDnNodeId, &node) ||
       !matter_cert_dn_get(&noc.subject, MatterCertDnFabricId, &fabric)) {
        return false;
    }
    creds->node_id = node;
    creds->fabric_id = fabric;
    memcpy(creds->root_public_key, rcac.public_key, sizeof creds->root_public_key);
    uint64_t compressed = 0;
    // The order is fixed: the compressed fabric id comes from the root key and the fabric id, and
    // the operational IPK is then derived from the epoch key and that compressed id.
    if(matter_case_compressed_fabric_id(creds->root_public_key, fabric, &compressed) != MatterCryptoStatusOk) return false;
    return matter_case_operational_ipk(creds->epoch_key, compressed, creds->ipk) == MatterCryptoStatusOk;
}

// Writes the records one by one and stops at the first error, returning it; those written before
// stay in storage. The key pair goes last, and creds_load insists on it, so a new fabric whose
// storing was cut short does not load.
CHIP_ERROR creds_store(MatterCommissioning* c, const Creds* creds) {
    uint8_t key[sizeof creds->key.pub + sizeof creds->key.priv];
    memcpy(key, creds->key.pub, sizeof creds->key.pub);
    memcpy(key + sizeof creds->key.pub, creds->key.priv, sizeof creds->key.priv);
    CHIP_ERROR err = put(c, creds->index, "r", creds->rcac, creds->rcac_len);
    if(err.IsSuccess()) {
        err = creds->icac_len ? put(c, creds->index, "i", creds->icac, creds->icac_len) : CHIP_NO_ERROR;
        // Removes the ICAC of an earlier chain. Otherwise, after an update to a NOC signed
        // directly by the root, the next start would load the old intermediate with the new NOC.
        if(!creds->icac_len) drop(c, creds->index, "i");
    }
    if(err.IsSuccess()) err = put(c, creds->index, "n", creds->noc, creds->noc_len);
    if(err.IsSuccess()) err = put(c, creds->index, "k", creds->epoch_key, sizeof creds->epoch_key);
    if(err.IsSuccess()) err = put(c, creds->index, "o", key, sizeof key);
    // Reached on success and failure alike, so the private key does not stay on the stack.
    matter_secure_zero(key, sizeof key);
    return err;
}

void creds_forget(MatterCommissioning* c, uint8_t index) {
    for(Creds*& slot : c->creds) {
        if(slot != nullptr && slot->index == index) {
            creds_free(slot);
            slot = nullptr;
        }
    }
    // Runs even if no slot matched, because a fabric whose credentials failed to load can still
    // have records in storage.
    for(const char* what : kRecords) drop(c, index, what);
}

namespace {

// Returns a record the caller owns, or null if a required record is missing, has the wrong size or
// does not fit the others.
Creds* creds_load(MatterCommissioning* c, uint8_t index) {
    Creds* creds = creds_alloc();
    creds->index = index;
    uint8_t key[sizeof creds->key.pub + sizeof creds->key.priv];
    bool ok = get(c, index, "r", creds->rcac, sizeof creds->rcac, 0, &creds->rcac_len) &&
              get(c, index, "n", creds->noc, sizeof creds->noc, 0, &creds->noc_len) &&
              get(c, index, "k", creds->epoch_key, sizeof creds->epoch_key, sizeof creds->epoch_key, nullptr) &&
              get(c, index, "o", key, sizeof key, sizeof key, nullptr);
    if(ok) {
        // A missing ICAC is no error: the NOC may be signed by the root itself, and length 0
        // stands for that everywhere else.
        if(!get(c, index, "i", creds->icac, sizeof creds->icac, 0, &creds->icac_len)) creds->icac_len = 0;
        memcpy(creds->key.pub, key, sizeof creds->key.pub);
        memcpy(creds->key.priv, key + sizeof creds->key.pub, sizeof creds->key.priv);
        // Has to come before creds_prepare, which refuses a key that is not marked valid.
        creds->key.valid = true;
        ok = creds_prepare(creds);
    }
    matter_secure_zero(key, sizeof key);
    if(!ok) {
        creds_free(creds);
        return nullptr;
    }
    return creds;
}

}  // namespace

void report_changed(chip::ClusterId cluster, chip::AttributeId attribute) {
    chip::app::MatterReportingAttributeChangeCallback(chip::kRootEndpointId, cluster, attribute);
}

// Marks the attributes that depend on the set of fabrics as changed, then tells the application
// through its optional callback. Callers should have finished changing the state by then, since
// the callback may read it.
void notify(MatterCommissioning* c, uint8_t index, MatterCommissioningChange change) {
    namespace OperationalCredentials = chip::app::Clusters::OperationalCredentials;
    for(chip::AttributeId a : {OperationalCredentials::Attributes::NOCs::Id, OperationalCredentials::Attributes::Fabrics::Id,
                               OperationalCredentials::Attributes::CommissionedFabrics::Id,
                               OperationalCredentials::Attributes::TrustedRootCertificates::Id}) {
        report_changed(OperationalCredentials::Id, a);
    }
    report_changed(chip::app::Clusters::AccessControl::Id, chip::app::Clusters::AccessControl::Attributes::Acl::Id);
    if(c->config.fabric_changed) c->config.fabric_changed(c->config.fabric_changed_context, index, change);
}

// Forgets everything held for a commissioning in progress. It frees the backup of an update too,
// so a roll-back that wants to restore the old credentials must take the backup out first.
void pending_clear(MatterCommissioning* c) {
    key_wipe(&c->pending_key);
    c->pending_key_for_update = false;
    matter_secure_zero(c->pending_root, sizeof c->pending_root);
    c->pending_root_len = 0;
    c->root_added = false;
    c->noc_invoked = false;
    creds_free(c->update_backup);
    c->update_backup = nullptr;
}

/* While present, the fabric it names was added under a fail-safe that has not completed. */
CHIP_ERROR commit_marker_set(MatterCommissioning* c, uint8_t index) {
    // The value is a single byte, the fabric index. Its key lies outside the per-fabric records,
    // so creds_forget leaves it alone and it has to be cleared separately.
    return c->config.storage->SyncSetKeyValue(chip::DefaultStorageKeyAllocator::FailSafeCommitMarkerKey().KeyName(),
                                              &index, 1);
}

void commit_marker_clear(MatterCommissioning* c) {
    c->config.storage->SyncDeleteKeyValue(chip::DefaultStorageKeyAllocator::FailSafeCommitMarkerKey().KeyName());
}

void FabricDelegate::OnFabricRemoved(const chip::FabricTable&, FabricIndex index) {
    MatterCommissioning* c = owner;
    // Worked out before the two calls below, which erase what it looks at.
    const bool had = creds_find(c, index) != nullptr || acl_count(c, index) != 0;
    creds_forget(c, index);
    acl_forget(c, index);
    // A backup of the removed fabric must go as well, or a later roll-back could bring its
    // credentials back.
    if(c->update_backup != nullptr && c->update_backup->index == index) {
        creds_free(c->update_backup);
        c->update_backup = nullptr;
    }
    uint8_t marker = 0;
    uint16_t size = 1;
    // The marker is cleared only if it names this fabric; one that names another fabric still has
    // to trigger that fabric's roll-back.
    if(c->config.storage->SyncGetKeyValue(chip::DefaultStorageKeyAllocator::FailSafeCommitMarkerKey().KeyName(), &marker,
                                          size)
           .IsSuccess() &&
       marker == index) {
        commit_marker_clear(c);
    }
    if(had) ChipLogProgress(Commissioning, "Credentials of fabric %u removed", index);
    notify(c, index, MatterCommissioningChangeRemoved);
}

}  // namespace mc

using namespace mc;

// Loads every fabric's credentials and access control entries, hooks into the server, and last
// rolls back a fabric whose commissioning was cut off. The config is copied, but the storage it
// points to must outlive the module.
MatterCommissioning* matter_commissioning_alloc(const MatterCommissioningConfig* config) {
    kelo_check(config != nullptr && config->storage != nullptr && config->random != nullptr);
    kelo_check(Server::GetInstance().IsInitialized(), "Matter commissioning needs the server running");
    MatterCommissioning* c = new MatterCommissioning();
    c->delegate.owner = c;
    c->config = *config;
    c->handlers[0] = kGeneralCommissioningHandler;
    c->handlers[1] = kOperationalCredentialsHandler;
    c->handlers[2] = kAccessControlHandler;
    c->handlers[3] = kGroupKeyManagementHandler;
    // The handler tables are shared constants; the copies get this instance as context so that
    // their callbacks can find it.
    for(MatterImClusterHandler& h : c->handlers) h.context = c;

    chip::FabricTable& fabrics = Server::GetInstance().GetFabricTable();
    for(const FabricInfo& fabric : fabrics) {
        if(!fabric.IsInitialized()) continue;
        Creds* creds = creds_load(c, fabric.GetFabricIndex());
        if(creds == nullptr) {
            // Damaged credentials do not stop the start: the fabric stays in the table, and its
            // access control entries are still loaded below.
            ChipLogError(Commissioning, "Credentials of fabric %u missing or damaged; it cannot be reached over CASE",
                         fabric.GetFabricIndex());
        } else {
            creds_insert(c, creds);
        }
        acl_load(c, fabric.GetFabricIndex());
    }
    // Must come before the roll-back below: deleting the fabric there relies on this delegate to
    // drop its credentials, access control entries and marker.
    fabrics.AddFabricDelegate(&c->delegate);
    Server::GetInstance().GetFailSafeContext().SetExpiryHandler(on_fail_safe_expired, c);

    /* A fabric whose commissioning never completed (the node stopped under the fail-safe). */
    uint8_t marker = 0;
    uint16_t size = 1;
    if(config->storage->SyncGetKeyValue(chip::DefaultStorageKeyAllocator::FailSafeCommitMarkerKey().KeyName(), &marker,
                                        size)
           .IsSuccess()) {
        ChipLogProgress(Commissioning, "Fabric %u was not committed before the restart: rolled back", marker);
        // If the fabric table still knows the fabric, deleting it there does the clean-up through
        // OnFabricRemoved. If not, only records without a fabric can be left, and they are removed
        // directly.
        if(fabrics.FindFabricWithIndex(marker) != nullptr) {
            fabrics.Delete(marker);
        } else {
            creds_forget(c, marker);
            acl_forget(c, marker);
        }
        // Cleared last, so that a restart in the middle of the roll-back finds the marker again
        // and repeats it.
        commit_marker_clear(c);
    }
    return c;
}

void matter_commissioning_free(MatterCommissioning* c) {
    if(c == nullptr) return;
    Server& server = Server::GetInstance();
    // The server lives on after this object, so both hooks are taken out before anything they
    // would use is freed. Stored records are kept for the next start.
    server.GetFabricTable().RemoveFabricDelegate(&c->delegate);
    server.GetFailSafeContext().SetExpiryHandler(nullptr, nullptr);
    pending_clear(c);
    for(Creds*& slot : c->creds) {
        creds_free(slot);
        slot = nullptr;
    }
    delete c;
}

const MatterImClusterHandler* matter_commissioning_handlers(MatterCommissioning* c, size_t* count) {
    kelo_check(c != nullptr && count != nullptr);
    *count = sizeof c->handlers / sizeof c->handlers[0];
    // The array is part of the module, so the pointer is good only until
    // matter_commissioning_free.
    return c->handlers;
}

// The destination id is a keyed hash over the initiator's random, the root key, the fabric id and
// the node id. It cannot be turned back into a fabric, so each fabric's values are tried until one
// matches. On false, out is left untouched.
bool matter_commissioning_case_fabric(void* ctx, const uint8_t destination_id[32], const uint8_t initiator_random[32],
                                      MatterCaseFabric* out) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    kelo_check(c != nullptr && destination_id != nullptr && initiator_random != nullptr && out != nullptr);
    for(const Creds* creds : c->creds) {
        if(creds == nullptr) continue;
        if(!matter_case_destination_matches(destination_id, creds->ipk, initiator_random, creds->root_public_key,
                                            creds->fabric_id, creds->node_id)) {
            continue;
        }
        memset(out, 0, sizeof *out);
        out->fabric_index = creds->index;
        out->fabric_id = creds->fabric_id;
        out->node_id = creds->node_id;
        memcpy(out->ipk, creds->ipk, sizeof out->ipk);
        memcpy(out->root_public_key, creds->root_public_key, sizeof out->root_public_key);
        // The certificates are lent, not copied: these pointers hold only as long as the fabric's
        // credentials stay in the table.
        out->noc = creds->noc;
        out->noc_len = creds->noc_len;
        out->icac = creds->icac_len ? creds->icac : nullptr;
        out->icac_len = creds->icac_len;
        out->rcac = creds->rcac;
        out->rcac_len = creds->rcac_len;
        return true;
    }
    return false;
}

// Signs with the fabric's operational key without handing the key out. False also covers an index
// that has no loaded credentials.
bool matter_commissioning_sign(void* ctx, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    kelo_check(c != nullptr && (msg != nullptr || len == 0) && signature != nullptr);
    const Creds* creds = creds_find(c, fabric_index);
    if(creds == nullptr) return false;
    return key_sign(creds->key, msg, len, signature);
}

// A PASE session starts without a fabric. Once AddNOC has run under the armed fail-safe it acts
// for the new fabric; before that, or when the fail-safe is no longer armed, the answer is the
// undefined index.
uint8_t matter_commissioning_pase_fabric(MatterCommissioning* c) {
    kelo_check(c != nullptr);
    chip::app::FailSafeContext& failsafe = Server::GetInstance().GetFailSafeContext();
    if(!failsafe.IsFailSafeArmed() || !failsafe.AddNocCommandHasBeenInvoked()) return chip::kUndefinedFabricIndex;
    return failsafe.GetFabricIndex();
}

// The same lookup with an untyped context, for use as a callback; c must be the module itself.
uint8_t matter_commissioning_pase_fabric_cb(void* c) {
    return matter_commissioning_pase_fabric(static_cast<MatterCommissioning*>(c));
}
