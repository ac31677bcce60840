/* The fabric table: the fabrics this node belongs to, persisted in the server's storage
 * ("g/fidx": the list of fabric indices; "f/<index>/m": each fabric's record). Delegates learn
 * of changes. Every call requires the Matter stack lock. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/core/CHIPError.h"
#include "lib/core/CHIPPersistentStorageDelegate.h"
#include "lib/core/DataModelTypes.h"
#include "lib/support/Span.h"

namespace chip {

constexpr size_t kMaxFabricLabelLength = 32;
/* Fabrics this device holds at most. */
constexpr uint8_t kMaxFabrics = 5;
constexpr size_t kP256PublicKeyLength = 65;

class FabricInfo {
public:
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    FabricId GetFabricId() const { return mFabricId; }
    NodeId GetNodeId() const { return mNodeId; }
    VendorId GetVendorId() const { return mVendorId; }
    CharSpan GetFabricLabel() const {
        size_t length = 0;
        while(length < kMaxFabricLabelLength && mFabricLabel[length] != 0) length++;
        return CharSpan(mFabricLabel, length);
    }
    ByteSpan GetRootPublicKey() const { return ByteSpan(mRootPublicKey, sizeof(mRootPublicKey)); }
    bool IsInitialized() const { return mFabricIndex != kUndefinedFabricIndex; }

private:
    friend class FabricTable;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    FabricId mFabricId = 0;
    NodeId mNodeId = kUndefinedNodeId;
    VendorId mVendorId = 0;
    char mFabricLabel[kMaxFabricLabelLength + 1] = {};
    uint8_t mRootPublicKey[kP256PublicKeyLength] = {};
};

/* What a commissioner gives the device for a new fabric (from its operational certificate). */
struct FabricDescriptor {
    FabricId fabricId;
    NodeId nodeId;
    VendorId vendorId;
    CharSpan label;
    ByteSpan rootPublicKey; /* 65 bytes, or empty */
};

class FabricTable {
public:
    /* Told of fabric changes, on the Matter thread; the table may not be changed during the
     * call. */
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void FabricWillBeRemoved(const FabricTable&, FabricIndex) {}
        virtual void OnFabricRemoved(const FabricTable&, FabricIndex) {}
        virtual void OnFabricCommitted(const FabricTable&, FabricIndex) {}
        virtual void OnFabricUpdated(const FabricTable&, FabricIndex) {}

    private:
        friend class FabricTable;
        Delegate* next = nullptr;
    };

    /* Loads the persisted fabrics; a damaged record is logged and skipped. */
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    void Shutdown();

    uint8_t FabricCount() const;
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    const FabricInfo* FindFabric(ByteSpan rootPublicKey, FabricId fabricId) const;

    /* Adds and persists a fabric; `outIndex` receives its index. CHIP_ERROR_NO_MEMORY when the
     * table is full, CHIP_ERROR_FABRIC_EXISTS for a fabric it already holds,
     * CHIP_ERROR_INVALID_ARGUMENT for a label over 32 characters or a key that is neither
     * empty nor 65 bytes. */
    CHIP_ERROR AddNewFabric(const FabricDescriptor& fabric, FabricIndex* outIndex);
    CHIP_ERROR SetFabricLabel(FabricIndex index, CharSpan label);
    /* A new node id for the fabric (its node operational certificate was updated). */
    CHIP_ERROR SetFabricNodeId(FabricIndex index, NodeId nodeId);
    /* Removes a fabric from memory and storage; CHIP_ERROR_NOT_FOUND when absent. */
    CHIP_ERROR Delete(FabricIndex index);
    /* Removes every fabric (factory reset): memory and storage, delegates told. */
    void DeleteAllFabrics();

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    /* Walk over the fabrics in index order. */
    const FabricInfo* begin() const { return &mStates[0]; }
    const FabricInfo* end() const { return &mStates[kMaxFabrics]; }

private:
    CHIP_ERROR StoreIndexList();
    CHIP_ERROR StoreFabric(const FabricInfo& fabric);
    CHIP_ERROR LoadFabric(FabricIndex index, FabricInfo& out);

    PersistentStorageDelegate* mStorage = nullptr;
    FabricInfo mStates[kMaxFabrics];
    FabricIndex mNextAvailableFabricIndex = kMinValidFabricIndex;
    Delegate* mDelegateListRoot = nullptr;
};

}  // namespace chip
