/* Commissioning and operational credentials of the node: the General Commissioning,
 * Operational Credentials, Access Control and Group Key Management clusters as interaction
 * handlers, the fabrics' certificates and operational keys, the access control entries and the
 * check that grants a CASE subject its privilege, and the fabric lookup CASE needs.
 *
 *   MatterCommissioningConfig config = {storage, random, rng_ctx, changed, ctx, challenge, ctx};
 *   MatterCommissioning* c = matter_commissioning_alloc(&config);   // after Server::Init
 *   size_t n;
 *   const MatterImClusterHandler* h = matter_commissioning_handlers(c, &n);
 *   for(size_t i = 0; i < n; i++) matter_interaction_register(im, &h[i]);
 *
 * Fabric records stay in chip::FabricTable (the server's); per fabric this module keeps in the
 * server's persistent storage the root (RCAC), intermediate (ICAC) and node (NOC)
 * certificates in their TLV form, the IPK epoch key, the operational key pair and the access
 * control entries. Changes made under the fail-safe (the key of a CSRRequest, a root, a NOC, a
 * fabric, its entries) go when the fail-safe expires before CommissioningComplete, and at the
 * next start if the node stopped meanwhile.
 *
 * The operational private key is a secret: it is never logged, and memory that held it is
 * wiped when freed.
 *
 * Every call runs on the Matter thread with the Matter stack lock held. Command fields and
 * written values are outside input: anything malformed is answered with a status. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "access/Privilege.h"
#include "app/InteractionModel.h"
#include "lib/core/CHIPPersistentStorageDelegate.h"
#include "lib/core/DataModelTypes.h"
#include "matter_case.h"
#include "matter_interaction.h"
#include "matter_crypto.h"

typedef struct MatterCommissioning MatterCommissioning;

typedef enum {
    MatterCommissioningChangeAdded = 0, /* AddNOC: the fabric exists (pending until CommissioningComplete) */
    MatterCommissioningChangeUpdated,   /* UpdateNOC, UpdateFabricLabel */
    MatterCommissioningChangeRemoved,   /* RemoveFabric, fail-safe roll-back, factory reset */
} MatterCommissioningChange;

typedef struct {
    /* The server's persistent storage; must outlive the module. */
    chip::PersistentStorageDelegate* storage;
    /* Random bytes for operational keys (0 = success). */
    MatterRandomFn random;
    void* random_context;
    /* Told after a fabric changed (may be null). Runs inside the command or the expiry that
     * made the change: the reply of that command is still to be sent. */
    void (*fabric_changed)(void* context, uint8_t fabric_index, MatterCommissioningChange change);
    void* fabric_changed_context;
    /* The attestation challenge of the session whose command is being handled; false when
     * there is none (AttestationRequest and CSRRequest then answer Failure). */
    bool (*attestation_challenge)(void* context, uint8_t out[16]);
    void* attestation_challenge_context;
} MatterCommissioningConfig;

/* Loads every fabric's credentials and access control entries (a damaged record is logged and
 * skipped) and rolls back a fabric whose commissioning had not completed when the node
 * stopped. Needs the server initialised (its fabric table loaded). */
MatterCommissioning* matter_commissioning_alloc(const MatterCommissioningConfig* config);
void matter_commissioning_free(MatterCommissioning* c);

/* Handlers for clusters 0x0030, 0x003E, 0x001F and 0x003F; they live as long as `c`. */
const MatterImClusterHandler* matter_commissioning_handlers(MatterCommissioning* c, size_t* count);

/* The highest privilege the access control entries of the subject's fabric grant it on
 * (endpoint, cluster): CASE entries match the node id or a CASE Authenticated Tag of the
 * subject, group entries the group id. No matching entry: Privilege(0), which covers nothing.
 * PASE subjects (commissioning) hold Administer. */
chip::Access::Privilege matter_commissioning_privilege(MatterCommissioning* c, const chip::Access::SubjectDescriptor& subject,
                                                       chip::EndpointId endpoint, chip::ClusterId cluster);
/* The same with the context as void* (the interaction server's callback). */
chip::Access::Privilege matter_commissioning_privilege_cb(void* c, const chip::Access::SubjectDescriptor& subject,
                                                          chip::EndpointId endpoint, chip::ClusterId cluster);

/* The fabric a Sigma1 destination id names; false when none. */
bool matter_commissioning_case_fabric(void* c, const uint8_t destination_id[32], const uint8_t initiator_random[32],
                                      MatterCaseFabric* out);
/* ECDSA P-256 / SHA-256 of `msg` with the fabric's operational key, raw r||s; false when the
 * fabric has no key. */
bool matter_commissioning_sign(void* c, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]);

/* The fabric a PASE session acts for: the one AddNOC added under the armed fail-safe, else 0. */
uint8_t matter_commissioning_pase_fabric(MatterCommissioning* c);
/* The same with the context as void* (the interaction server's callback). */
uint8_t matter_commissioning_pase_fabric_cb(void* c);
