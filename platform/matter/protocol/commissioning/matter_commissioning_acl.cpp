/* Access control: the entries per fabric (persisted as their TLV list under "f/<idx>/ac"), the
 * ACL attribute, and the privilege check. */
#include <stdio.h>
#include <string.h>

#include "app-common/zap-generated/cluster-ids.h"
#include "app/util/attribute-storage.h"
#include "kelo/core/check.h"
#include "lib/support/logging/CHIPLogging.h"
#include "matter_commissioning_i.h"

using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::Access::SubjectDescriptor;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;

namespace mc {

namespace {

constexpr uint64_t kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;
constexpr uint64_t kCatPrefix = 0xFFFFFFFD00000000ull;
constexpr size_t kStoredMax = kAclEntriesPerFabric * 96 + 8;

enum : uint8_t {
    kFieldPrivilege = 1,
    kFieldAuthMode = 2,
    kFieldSubjects = 3,
    kFieldTargets = 4,
    kFieldFabricIndex = 0xFE,
};
enum : uint8_t { kTargetCluster = 0, kTargetEndpoint = 1, kTargetDeviceType = 2 };

void storage_key(char out[chip::PersistentStorageDelegate::kKeyLengthMax], uint8_t fabric) {
    snprintf(out, chip::PersistentStorageDelegate::kKeyLengthMax, "f/%x/ac", fabric);
}

Privilege to_privilege(uint8_t p) {
    switch(p) {
    case kAclView: return Privilege::kView;
    case kAclProxyView: return Privilege::kProxyView;
    case kAclOperate: return Privilege::kOperate;
    case kAclManage: return Privilege::kManage;
    case kAclAdminister: return Privilege::kAdminister;
    }
    return static_cast<Privilege>(0);
}

bool subject_matches(const AclEntry& e, const SubjectDescriptor& subject) {
    if(e.subject_count == 0) return true;
    for(size_t i = 0; i < e.subject_count; i++) {
        const uint64_t s = e.subjects[i];
        if(e.auth_mode == kAuthGroup || is_operational_node_id(s)) {
            if(s == subject.subject) return true;
            continue;
        }
        /* A CASE Authenticated Tag: same identifier, at least the entry's version. */
        for(uint32_t cat : subject.cats) {
            if(cat == 0) continue;
            if((cat >> 16) == ((s >> 16) & 0xFFFF) && (cat & 0xFFFF) >= (s & 0xFFFF)) return true;
        }
    }
    return false;
}

bool device_type_on(chip::EndpointId endpoint, uint32_t device_type) {
    CHIP_ERROR err;
    for(const chip::app::EmberAfDeviceType& t : chip::app::emberAfDeviceTypeListFromEndpoint(endpoint, err)) {
        if(t.deviceId == device_type) return true;
    }
    return false;
}

bool target_matches(const AclEntry& e, chip::EndpointId endpoint, chip::ClusterId cluster) {
    if(e.target_count == 0) return true;
    for(size_t i = 0; i < e.target_count; i++) {
        const AclTarget& t = e.targets[i];
        if(t.has_cluster && t.cluster != cluster) continue;
        if(t.has_endpoint && t.endpoint != endpoint) continue;
        if(t.has_device_type && !device_type_on(endpoint, t.device_type)) continue;
        return true;
    }
    return false;
}

bool store(MatterCommissioning* c, uint8_t fabric, const AclEntry* entries, size_t count) {
    char key[chip::PersistentStorageDelegate::kKeyLengthMax];
    storage_key(key, fabric);
    if(count == 0) {
        CHIP_ERROR err = c->config.storage->SyncDeleteKeyValue(key);
        return err.IsSuccess() || err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    uint8_t buf[kStoredMax];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf, sizeof buf);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeArray);
    for(size_t i = 0; i < count; i++) acl_encode(&w, matter_tlv_tag_anonymous(), entries[i], true);
    matter_tlv_end_container(&w);
    size_t len = 0;
    kelo_check(matter_tlv_writer_finish(&w, &len) == MatterTlvStatusOk, "ACL record larger than its buffer");
    return c->config.storage->SyncSetKeyValue(key, buf, static_cast<uint16_t>(len)).IsSuccess();
}

}  // namespace

bool is_operational_node_id(uint64_t id) {
    return id != 0 && id <= kMaxOperationalNodeId;
}

bool is_valid_cat_subject(uint64_t id) {
    return (id & 0xFFFFFFFF00000000ull) == kCatPrefix && (id & 0xFFFF) != 0;
}

size_t acl_count(const MatterCommissioning* c, uint8_t fabric) {
    size_t n = 0;
    for(const AclEntry& e : c->acl) n += e.fabric == fabric && fabric != 0;
    return n;
}

bool acl_set_fabric(MatterCommissioning* c, uint8_t fabric, const AclEntry* entries, size_t count) {
    kelo_check(fabric != 0 && count <= kAclEntriesPerFabric);
    if(!store(c, fabric, entries, count)) {
        ChipLogError(Commissioning, "Access control entries of fabric %u could not be stored", fabric);
        return false;
    }
    for(AclEntry& e : c->acl) {
        if(e.fabric == fabric) e = AclEntry();
    }
    size_t next = 0;
    for(AclEntry& e : c->acl) {
        if(next == count) break;
        if(e.fabric != 0) continue;
        e = entries[next++];
        e.fabric = fabric;
    }
    return true;
}

void acl_forget(MatterCommissioning* c, uint8_t fabric) {
    for(AclEntry& e : c->acl) {
        if(e.fabric == fabric) e = AclEntry();
    }
    char key[chip::PersistentStorageDelegate::kKeyLengthMax];
    storage_key(key, fabric);
    c->config.storage->SyncDeleteKeyValue(key);
}

void acl_load(MatterCommissioning* c, uint8_t fabric) {
    char key[chip::PersistentStorageDelegate::kKeyLengthMax];
    storage_key(key, fabric);
    uint8_t buf[kStoredMax];
    uint16_t size = sizeof buf;
    if(!c->config.storage->SyncGetKeyValue(key, buf, size).IsSuccess()) return;
    AclEntry entries[kAclEntriesPerFabric];
    size_t count = 0;
    MatterTlvReader r;
    matter_tlv_reader_init(&r, buf, size);
    bool ok = matter_tlv_next(&r) == MatterTlvStatusOk && matter_tlv_reader_type(&r) == MatterTlvTypeArray &&
              matter_tlv_enter_container(&r) == MatterTlvStatusOk;
    MatterTlvStatus s = MatterTlvStatusOk;
    while(ok && (s = matter_tlv_next(&r)) == MatterTlvStatusOk) {
        if(count == kAclEntriesPerFabric || acl_decode(&r, &entries[count]) != Status::Success) {
            ok = false;
            break;
        }
        count++;
    }
    if(!ok || s != MatterTlvStatusEnd) {
        ChipLogError(Commissioning, "Access control entries of fabric %u damaged; skipped", fabric);
        return;
    }
    size_t next = 0;
    for(AclEntry& e : c->acl) {
        if(next == count) break;
        if(e.fabric != 0) continue;
        e = entries[next++];
        e.fabric = fabric;
    }
}

void acl_encode(MatterTlvWriter* w, MatterTlvTag tag, const AclEntry& e, bool sensitive) {
    matter_tlv_start_container(w, tag, MatterTlvTypeStructure);
    if(sensitive) {
        matter_tlv_put_uint(w, matter_tlv_tag_context(kFieldPrivilege), e.privilege);
        matter_tlv_put_uint(w, matter_tlv_tag_context(kFieldAuthMode), e.auth_mode);
        if(e.subject_count == 0) {
            matter_tlv_put_null(w, matter_tlv_tag_context(kFieldSubjects));
        } else {
            matter_tlv_start_container(w, matter_tlv_tag_context(kFieldSubjects), MatterTlvTypeArray);
            for(size_t i = 0; i < e.subject_count; i++) matter_tlv_put_uint(w, matter_tlv_tag_anonymous(), e.subjects[i]);
            matter_tlv_end_container(w);
        }
        if(e.target_count == 0) {
            matter_tlv_put_null(w, matter_tlv_tag_context(kFieldTargets));
        } else {
            matter_tlv_start_container(w, matter_tlv_tag_context(kFieldTargets), MatterTlvTypeArray);
            for(size_t i = 0; i < e.target_count; i++) {
                const AclTarget& t = e.targets[i];
                matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
                if(t.has_cluster) {
                    matter_tlv_put_uint(w, matter_tlv_tag_context(kTargetCluster), t.cluster);
                } else {
                    matter_tlv_put_null(w, matter_tlv_tag_context(kTargetCluster));
                }
                if(t.has_endpoint) {
                    matter_tlv_put_uint(w, matter_tlv_tag_context(kTargetEndpoint), t.endpoint);
                } else {
                    matter_tlv_put_null(w, matter_tlv_tag_context(kTargetEndpoint));
                }
                if(t.has_device_type) {
                    matter_tlv_put_uint(w, matter_tlv_tag_context(kTargetDeviceType), t.device_type);
                } else {
                    matter_tlv_put_null(w, matter_tlv_tag_context(kTargetDeviceType));
                }
                matter_tlv_end_container(w);
            }
            matter_tlv_end_container(w);
        }
    }
    matter_tlv_put_uint(w, matter_tlv_tag_context(kFieldFabricIndex), e.fabric);
    matter_tlv_end_container(w);
}

namespace {

/* An optional nullable unsigned field of a target. */
Status target_field(MatterTlvReader* r, uint64_t max, bool* has, uint64_t* value) {
    if(matter_tlv_reader_type(r) == MatterTlvTypeNull) {
        *has = false;
        return Status::Success;
    }
    if(matter_tlv_get_uint_max(r, max, value) != MatterTlvStatusOk) return Status::ConstraintError;
    *has = true;
    return Status::Success;
}

Status decode_target(MatterTlvReader* r, AclTarget* t) {
    *t = AclTarget();
    if(matter_tlv_reader_type(r) != MatterTlvTypeStructure || matter_tlv_enter_container(r) != MatterTlvStatusOk) {
        return Status::InvalidDataType;
    }
    MatterTlvStatus s;
    while((s = matter_tlv_next(r)) == MatterTlvStatusOk) {
        MatterTlvTag tag = matter_tlv_reader_tag(r);
        if(tag.kind != MatterTlvTagKindContext) continue;
        uint64_t v = 0;
        bool has = false;
        Status st = Status::Success;
        switch(tag.number) {
        case kTargetCluster:
            st = target_field(r, 0xFFFFFFFF, &has, &v);
            t->has_cluster = has;
            t->cluster = static_cast<uint32_t>(v);
            break;
        case kTargetEndpoint:
            st = target_field(r, 0xFFFE, &has, &v);
            t->has_endpoint = has;
            t->endpoint = static_cast<uint16_t>(v);
            break;
        case kTargetDeviceType:
            st = target_field(r, 0xFFFFFFFF, &has, &v);
            t->has_device_type = has;
            t->device_type = static_cast<uint32_t>(v);
            break;
        }
        if(st != Status::Success) return st;
    }
    if(s != MatterTlvStatusEnd || matter_tlv_exit_container(r) != MatterTlvStatusOk) return Status::InvalidDataType;
    /* A target names something, and an endpoint or a device type, not both. */
    if(!t->has_cluster && !t->has_endpoint && !t->has_device_type) return Status::ConstraintError;
    if(t->has_endpoint && t->has_device_type) return Status::ConstraintError;
    return Status::Success;
}

}  // namespace

Status acl_decode(MatterTlvReader* r, AclEntry* out) {
    AclEntry e = AclEntry();
    bool has_privilege = false, has_auth = false;
    if(matter_tlv_reader_type(r) != MatterTlvTypeStructure || matter_tlv_enter_container(r) != MatterTlvStatusOk) {
        return Status::InvalidDataType;
    }
    MatterTlvStatus s;
    while((s = matter_tlv_next(r)) == MatterTlvStatusOk) {
        MatterTlvTag tag = matter_tlv_reader_tag(r);
        if(tag.kind != MatterTlvTagKindContext) continue;
        switch(tag.number) {
        case kFieldPrivilege:
            if(matter_tlv_get_u8(r, &e.privilege) != MatterTlvStatusOk) return Status::InvalidDataType;
            has_privilege = true;
            break;
        case kFieldAuthMode:
            if(matter_tlv_get_u8(r, &e.auth_mode) != MatterTlvStatusOk) return Status::InvalidDataType;
            has_auth = true;
            break;
        case kFieldSubjects:
        case kFieldTargets: {
            if(matter_tlv_reader_type(r) == MatterTlvTypeNull) break;
            if(matter_tlv_reader_type(r) != MatterTlvTypeArray || matter_tlv_enter_container(r) != MatterTlvStatusOk) {
                return Status::InvalidDataType;
            }
            MatterTlvStatus is;
            while((is = matter_tlv_next(r)) == MatterTlvStatusOk) {
                if(tag.number == kFieldSubjects) {
                    if(e.subject_count == kAclSubjects) return Status::ResourceExhausted;
                    if(matter_tlv_get_uint(r, &e.subjects[e.subject_count]) != MatterTlvStatusOk) {
                        return Status::InvalidDataType;
                    }
                    e.subject_count++;
                } else {
                    if(e.target_count == kAclTargets) return Status::ResourceExhausted;
                    Status st = decode_target(r, &e.targets[e.target_count]);
                    if(st != Status::Success) return st;
                    e.target_count++;
                }
            }
            if(is != MatterTlvStatusEnd || matter_tlv_exit_container(r) != MatterTlvStatusOk) {
                return Status::InvalidDataType;
            }
            break;
        }
        }
    }
    if(s != MatterTlvStatusEnd || matter_tlv_exit_container(r) != MatterTlvStatusOk) return Status::InvalidDataType;
    if(!has_privilege || !has_auth) return Status::ConstraintError;
    if(e.privilege < kAclView || e.privilege > kAclAdminister) return Status::ConstraintError;
    /* PASE is never granted by an entry; a group may not administer. */
    if(e.auth_mode != kAuthCase && e.auth_mode != kAuthGroup) return Status::ConstraintError;
    if(e.auth_mode == kAuthGroup && e.privilege == kAclAdminister) return Status::ConstraintError;
    for(size_t i = 0; i < e.subject_count; i++) {
        const uint64_t id = e.subjects[i];
        const bool ok = e.auth_mode == kAuthCase ? (is_operational_node_id(id) || is_valid_cat_subject(id))
                                                 : (id >= 1 && id <= 0xFFFF);
        if(!ok) return Status::ConstraintError;
    }
    *out = e;
    return Status::Success;
}

}  // namespace mc

using namespace mc;

Privilege matter_commissioning_privilege(MatterCommissioning* c, const SubjectDescriptor& subject,
                                         chip::EndpointId endpoint, chip::ClusterId cluster) {
    kelo_check(c != nullptr);
    if(subject.authMode == AuthMode::kPase) return Privilege::kAdminister;
    uint8_t mode = subject.authMode == AuthMode::kCase ? kAuthCase : subject.authMode == AuthMode::kGroup ? kAuthGroup : 0;
    uint8_t best = 0;
    if(mode == 0 || subject.fabricIndex == chip::kUndefinedFabricIndex) return static_cast<Privilege>(0);
    for(const AclEntry& e : c->acl) {
        if(e.fabric != subject.fabricIndex || e.auth_mode != mode || e.privilege <= best) continue;
        if(subject_matches(e, subject) && target_matches(e, endpoint, cluster)) best = e.privilege;
    }
    return to_privilege(best);
}

Privilege matter_commissioning_privilege_cb(void* c, const SubjectDescriptor& subject, chip::EndpointId endpoint,
                                            chip::ClusterId cluster) {
    return matter_commissioning_privilege(static_cast<MatterCommissioning*>(c), subject, endpoint, cluster);
}

/* ---- the Access Control cluster ---- */

namespace mc {

namespace {

using chip::app::ConcreteAttributePath;
using chip::app::ConcreteDataAttributePath;
using chip::app::ConcreteCommandPath;

bool acl_read(void* ctx, const SubjectDescriptor& subject, const ConcreteAttributePath& path, bool fabric_filtered,
              MatterTlvWriter* w, MatterTlvTag tag, Status* status) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    *status = Status::Success;
    switch(path.mAttributeId) {
    case Clusters::AccessControl::Attributes::Acl::Id:
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        for(const AclEntry& e : c->acl) {
            if(e.fabric == 0) continue;
            const bool own = e.fabric == subject.fabricIndex;
            if(fabric_filtered && !own) continue;
            acl_encode(w, matter_tlv_tag_anonymous(), e, own);
        }
        matter_tlv_end_container(w);
        return true;
    case Clusters::AccessControl::Attributes::Extension::Id:
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        matter_tlv_end_container(w);
        return true;
    }
    return false;
}

bool acl_write(void* ctx, const SubjectDescriptor& subject, const ConcreteDataAttributePath& path, const uint8_t* tlv,
               size_t len, Status* status) {
    MatterCommissioning* c = static_cast<MatterCommissioning*>(ctx);
    if(path.mAttributeId == Clusters::AccessControl::Attributes::Extension::Id) {
        *status = Status::UnsupportedWrite;
        return true;
    }
    if(path.mAttributeId != Clusters::AccessControl::Attributes::Acl::Id) return false;
    const uint8_t fabric = subject.fabricIndex;
    if(fabric == chip::kUndefinedFabricIndex) {
        *status = Status::UnsupportedAccess;
        return true;
    }
    AclEntry entries[kAclEntriesPerFabric];
    size_t count = 0;
    MatterTlvReader r;
    matter_tlv_reader_init_element(&r, tlv, len);
    if(matter_tlv_next(&r) != MatterTlvStatusOk) {
        *status = Status::InvalidDataType;
        return true;
    }
    using Op = ConcreteDataAttributePath::ListOperation;
    if(path.mListOp == Op::AppendItem) {
        for(const AclEntry& e : c->acl) {
            if(e.fabric == fabric) entries[count++] = e;
        }
        if(count == kAclEntriesPerFabric) {
            *status = Status::ResourceExhausted;
            return true;
        }
        *status = acl_decode(&r, &entries[count]);
        if(*status != Status::Success) return true;
        count++;
    } else if(path.mListOp == Op::NotList || path.mListOp == Op::ReplaceAll) {
        if(matter_tlv_reader_type(&r) != MatterTlvTypeArray || matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
            *status = Status::InvalidDataType;
            return true;
        }
        MatterTlvStatus s;
        while((s = matter_tlv_next(&r)) == MatterTlvStatusOk) {
            if(count == kAclEntriesPerFabric) {
                *status = Status::ResourceExhausted;
                return true;
            }
            *status = acl_decode(&r, &entries[count]);
            if(*status != Status::Success) return true;
            count++;
        }
        if(s != MatterTlvStatusEnd) {
            *status = Status::InvalidDataType;
            return true;
        }
    } else {
        *status = Status::UnsupportedWrite;
        return true;
    }
    *status = acl_set_fabric(c, fabric, entries, count) ? Status::Success : Status::Failure;
    if(*status == Status::Success) {
        ChipLogProgress(Commissioning, "Fabric %u: %u access control entries", fabric, (unsigned)count);
        report_changed(Clusters::AccessControl::Id, Clusters::AccessControl::Attributes::Acl::Id);
    }
    return true;
}

bool acl_invoke(void*, const SubjectDescriptor&, const ConcreteCommandPath&, const uint8_t*, size_t,
                MatterImCommandReply*) {
    return false;
}

}  // namespace

const MatterImClusterHandler kAccessControlHandler = {Clusters::AccessControl::Id, nullptr, acl_read, acl_write,
                                                      acl_invoke};

}  // namespace mc
