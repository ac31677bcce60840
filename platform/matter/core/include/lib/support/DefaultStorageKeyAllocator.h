/* The stack's persistent-storage key names. */
#pragma once

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "lib/core/CHIPPersistentStorageDelegate.h"
#include "lib/core/DataModelTypes.h"
#include "lib/support/CodeUtils.h"

namespace chip {

/* One formatted key, at most PersistentStorageDelegate::kKeyLengthMax characters with the
 * terminator; a longer result is a fatal error. */
class StorageKeyName {
public:
    StorageKeyName(const StorageKeyName&) = default;
    StorageKeyName& operator=(const StorageKeyName&) = default;

    const char* KeyName() const { return mKeyNameBuffer; }
    bool IsInitialized() const { return mKeyNameBuffer[0] != 0; }

    static StorageKeyName FromConst(const char* value) {
        StorageKeyName result;
        VerifyOrDie(strlen(value) < sizeof(result.mKeyNameBuffer));
        strcpy(result.mKeyNameBuffer, value);
        return result;
    }
    static StorageKeyName __attribute__((format(printf, 1, 2))) Formatted(const char* format, ...);
    static StorageKeyName Uninitialized() { return StorageKeyName(); }

private:
    StorageKeyName() { mKeyNameBuffer[0] = 0; }
    char mKeyNameBuffer[PersistentStorageDelegate::kKeyLengthMax + 1];
};

class DefaultStorageKeyAllocator {
public:
    /* Fabric table: the list of fabric indices and each fabric's record. */
    static StorageKeyName FabricIndexInfo() { return StorageKeyName::FromConst("g/fidx"); }
    static StorageKeyName FabricMetadata(FabricIndex fabric) { return StorageKeyName::Formatted("f/%x/m", fabric); }
    static StorageKeyName FabricNOC(FabricIndex fabric) { return StorageKeyName::Formatted("f/%x/n", fabric); }
    static StorageKeyName FabricRCAC(FabricIndex fabric) { return StorageKeyName::Formatted("f/%x/r", fabric); }
    static StorageKeyName FailSafeCommitMarkerKey() { return StorageKeyName::FromConst("g/fs/c"); }

    /* Attribute values kept across restarts. */
    static StorageKeyName AttributeValue(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
        return StorageKeyName::Formatted("g/a/%x/%" PRIx32 "/%" PRIx32, endpoint, cluster, attribute);
    }

    /* User labels: the count of endpoint E and its label i. */
    static StorageKeyName UserLabelLengthKey(EndpointId endpoint) { return StorageKeyName::Formatted("g/userlbl/%x", endpoint); }
    static StorageKeyName UserLabelIndexKey(EndpointId endpoint, uint32_t index) {
        return StorageKeyName::Formatted("g/userlbl/%x/%lx", endpoint, (unsigned long)index);
    }

    static StorageKeyName GroupFabricList() { return StorageKeyName::FromConst("g/gfl"); }
    static StorageKeyName AccessControlList() { return StorageKeyName::FromConst("g/acl"); }
};

}  // namespace chip
