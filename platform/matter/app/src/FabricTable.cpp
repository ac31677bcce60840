/* The fabric table and its records: "g/fidx" holds the count, the indices and the next index
 * to give; "f/<index>/m" one fabric (version, fabric id, node id, vendor, label, root key). */
#include "credentials/FabricTable.h"

#include <string.h>

#include "lib/support/CodeUtils.h"
#include "lib/support/DefaultStorageKeyAllocator.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/PlatformManager.h"

namespace chip {

namespace {

// First byte of each stored record. LoadFabric refuses a record with another value here, so a
// change of layout needs a new number, and records saved under the old one then fail to load.
constexpr uint8_t kRecordVersion = 1;
// Largest record, in stored order: version, fabric id, node id, vendor id, label length, label,
// key length, root key. StoreFabric and LoadFabric both size their buffers by it, so a new field
// must be added here too.
constexpr size_t kRecordMax = 1 + 8 + 8 + 2 + 1 + kMaxFabricLabelLength + 1 + kP256PublicKeyLength;
// Count byte, one index for each possible fabric, then the next index to give.
constexpr size_t kIndexListMax = 1 + kMaxFabrics + 1;

// Lowest byte first, whatever the byte order of the CPU: 0x0102 is stored as 02 01 and six zero
// bytes.
void put_u64(uint8_t* p, uint64_t v) {
    for(int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reverses put_u64. Each byte is widened before the shift, since shifting a plain int by 32 or
// more is undefined.
uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for(int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

// Rebuilds the table from storage. Only a null storage pointer is an error to the caller: an
// absent or damaged index list gives an empty table, and a bad record costs just that one fabric.
CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;
    // The slots must be blank before loading, because the duplicate check below searches them.
    for(FabricInfo& f : mStates) f = FabricInfo();
    mNextAvailableFabricIndex = kMinValidFabricIndex;

    uint8_t list[kIndexListMax];
    uint16_t size = sizeof(list);
    CHIP_ERROR err = mStorage->SyncGetKeyValue(DefaultStorageKeyAllocator::FabricIndexInfo().KeyName(), list, size);
    // No list has been saved yet, as on a first start, so there is nothing to log.
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    // The size must agree with the count. Fabrics 1 and 3 with next index 4 are stored as 02 01 03
    // 04: count 2, size 4. The test for size < 2 comes before the count is trusted as a length.
    if(!err.IsSuccess() || size < 2 || list[0] > kMaxFabrics || size != list[0] + 2) {
        ChipLogError(FabricProvisioning, "Fabric index list unreadable (%s); starting without fabrics", err.Format());
        return CHIP_NO_ERROR;
    }
    uint8_t slot = 0;
    for(uint8_t i = 0; i < list[0]; i++) {
        FabricIndex index = list[1 + i];
        // The search covers the slots filled so far, so an index listed twice is loaded once and
        // its second entry skipped.
        if(index < kMinValidFabricIndex || index > kMaxValidFabricIndex || FindFabricWithIndex(index) != nullptr) {
            ChipLogError(FabricProvisioning, "Fabric index %u in the list is invalid; skipped", index);
            continue;
        }
        // The slot moves on only after a successful load, so loaded fabrics sit at the front
        // without gaps and a failed one leaves its slot to the next.
        FabricInfo& fabric = mStates[slot];
        CHIP_ERROR load = LoadFabric(index, fabric);
        if(!load.IsSuccess()) {
            ChipLogError(FabricProvisioning, "Fabric %u could not be loaded (%s); skipped", index, load.Format());
            // LoadFabric sets the index and ids before its later checks, so a failed load can
            // leave a half-filled slot that would pass for a real fabric.
            fabric = FabricInfo();
            continue;
        }
        slot++;
    }
    FabricIndex next = list[1 + list[0]];
    // An out-of-range value falls back to the lowest index. That may be in use already;
    // AddNewFabric steps past taken indices.
    mNextAvailableFabricIndex = (next >= kMinValidFabricIndex && next <= kMaxValidFabricIndex) ? next : kMinValidFabricIndex;
    return CHIP_NO_ERROR;
}

// Empties memory and leaves storage as it is, so a later Init loads the same fabrics. Until then
// AddNewFabric and Delete answer CHIP_ERROR_INCORRECT_STATE, and the setters find no fabric to
// change.
void FabricTable::Shutdown() {
    for(FabricInfo& f : mStates) f = FabricInfo();
    mStorage = nullptr;
    mDelegateListRoot = nullptr;
}

uint8_t FabricTable::FabricCount() const {
    uint8_t count = 0;
    for(const FabricInfo& f : mStates) {
        if(f.IsInitialized()) count++;
    }
    return count;
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) const {
    // The undefined index names no fabric, so it is answered before any slot is compared.
    if(index == kUndefinedFabricIndex) return nullptr;
    for(const FabricInfo& f : mStates) {
        if(f.mFabricIndex == index) return &f;
    }
    return nullptr;
}

// Fabric ids are unique only under one root key. With an empty key the id alone decides, and the
// first match in slot order is returned.
const FabricInfo* FabricTable::FindFabric(ByteSpan rootPublicKey, FabricId fabricId) const {
    for(const FabricInfo& f : mStates) {
        if(!f.IsInitialized() || f.mFabricId != fabricId) continue;
        if(rootPublicKey.empty() || rootPublicKey.data_equal(f.GetRootPublicKey())) return &f;
    }
    return nullptr;
}

// Writes the list from the current slots and counter, so both must be up to date before the call.
// One fabric with index 2 and next index 3 gives 01 02 03.
CHIP_ERROR FabricTable::StoreIndexList() {
    uint8_t list[kIndexListMax];
    uint8_t count = 0;
    for(const FabricInfo& f : mStates) {
        if(f.IsInitialized()) list[1 + count++] = f.mFabricIndex;
    }
    list[0] = count;
    list[1 + count] = mNextAvailableFabricIndex;
    return mStorage->SyncSetKeyValue(DefaultStorageKeyAllocator::FabricIndexInfo().KeyName(), list,
                                     static_cast<uint16_t>(count + 2));
}

// Packs one fabric without padding. The index is not in the record, as it is part of the storage
// key. A 4-character label and no root key take 1 + 8 + 8 + 2 + 1 + 4 + 1 = 25 bytes.
CHIP_ERROR FabricTable::StoreFabric(const FabricInfo& fabric) {
    uint8_t record[kRecordMax];
    size_t at = 0;
    record[at++] = kRecordVersion;
    put_u64(record + at, fabric.mFabricId);
    at += 8;
    put_u64(record + at, fabric.mNodeId);
    at += 8;
    record[at++] = static_cast<uint8_t>(fabric.mVendorId);
    record[at++] = static_cast<uint8_t>(fabric.mVendorId >> 8);
    size_t label = fabric.GetFabricLabel().size();
    record[at++] = static_cast<uint8_t>(label);
    memcpy(record + at, fabric.mFabricLabel, label);
    at += label;
    // A non-zero first byte marks a key as present. This holds because AddNewFabric refuses keys
    // that begin with 0.
    bool has_key = fabric.mRootPublicKey[0] != 0;
    record[at++] = has_key ? kP256PublicKeyLength : 0;
    if(has_key) {
        memcpy(record + at, fabric.mRootPublicKey, kP256PublicKeyLength);
        at += kP256PublicKeyLength;
    }
    return mStorage->SyncSetKeyValue(DefaultStorageKeyAllocator::FabricMetadata(fabric.mFabricIndex).KeyName(), record,
                                     static_cast<uint16_t>(at));
}

// Reads what StoreFabric wrote. On failure `out` may be partly filled, and the caller has to clear
// it.
CHIP_ERROR FabricTable::LoadFabric(FabricIndex index, FabricInfo& out) {
    uint8_t record[kRecordMax];
    uint16_t size = sizeof(record);
    ReturnErrorOnFailure(
        mStorage->SyncGetKeyValue(DefaultStorageKeyAllocator::FabricMetadata(index).KeyName(), record, size));
    /* The record is outside input once stored: every length is checked before use. */
    VerifyOrReturnError(size >= 1 + 8 + 8 + 2 + 1 + 1 && record[0] == kRecordVersion, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    size_t at = 1;
    out = FabricInfo();
    out.mFabricIndex = index;
    out.mFabricId = get_u64(record + at);
    at += 8;
    out.mNodeId = get_u64(record + at);
    at += 8;
    out.mVendorId = static_cast<VendorId>(record[at] | (record[at + 1] << 8));
    at += 2;
    size_t label = record[at++];
    // The extra 1 keeps room for the key length byte read below. A 4-character label starts at
    // offset 20, so the record must have at least 25 bytes.
    VerifyOrReturnError(label <= kMaxFabricLabelLength && at + label + 1 <= size, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    memcpy(out.mFabricLabel, record + at, label);
    at += label;
    size_t key = record[at++];
    // The key must end exactly at the end of the record, so both a cut record and one with
    // trailing bytes are refused.
    VerifyOrReturnError((key == 0 || key == kP256PublicKeyLength) && at + key == size, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    if(key) memcpy(out.mRootPublicKey, record + at, key);
    return CHIP_NO_ERROR;
}

// Checks the descriptor, fills a free slot, saves it and then tells the delegates. They hear of
// the fabric only once it is stored.
CHIP_ERROR FabricTable::AddNewFabric(const FabricDescriptor& fabric, FabricIndex* outIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(fabric.label.size() <= kMaxFabricLabelLength, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(fabric.rootPublicKey.empty() || fabric.rootPublicKey.size() == kP256PublicKeyLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // StoreFabric takes a zero first byte to mean that there is no key, so such a key would be
    // lost on the next load.
    VerifyOrReturnError(fabric.rootPublicKey.empty() || fabric.rootPublicKey[0] != 0, CHIP_ERROR_INVALID_PUBLIC_KEY);
    VerifyOrReturnError(FindFabric(fabric.rootPublicKey, fabric.fabricId) == nullptr, CHIP_ERROR_FABRIC_EXISTS);
    FabricInfo* slot = nullptr;
    for(FabricInfo& f : mStates) {
        if(!f.IsInitialized()) {
            slot = &f;
            break;
        }
    }
    // With a slot free, fewer than kMaxFabrics indices are taken, which also lets the search below
    // come to an end.
    VerifyOrReturnError(slot != nullptr, CHIP_ERROR_NO_MEMORY);

    // Starts at the counter and skips taken indices, wrapping from the highest to the lowest. If
    // the counter is 3 and fabric 3 exists, the new one gets 4. A freed index is thus not given
    // again at once.
    FabricIndex index = mNextAvailableFabricIndex;
    while(FindFabricWithIndex(index) != nullptr) index = index >= kMaxValidFabricIndex ? kMinValidFabricIndex : index + 1;
    FabricInfo& info = *slot;
    info = FabricInfo();
    info.mFabricIndex = index;
    info.mFabricId = fabric.fabricId;
    info.mNodeId = fabric.nodeId;
    info.mVendorId = fabric.vendorId;
    if(!fabric.label.empty()) memcpy(info.mFabricLabel, fabric.label.data(), fabric.label.size());
    if(!fabric.rootPublicKey.empty()) memcpy(info.mRootPublicKey, fabric.rootPublicKey.data(), kP256PublicKeyLength);

    FabricIndex previous_next = mNextAvailableFabricIndex;
    // Advanced before StoreIndexList, which saves the counter along with the indices.
    mNextAvailableFabricIndex = index >= kMaxValidFabricIndex ? kMinValidFabricIndex : index + 1;
    // The record goes first: a power loss between the two writes leaves a record that no list
    // names, rather than a list that names a missing record.
    CHIP_ERROR err = StoreFabric(info);
    if(err.IsSuccess()) err = StoreIndexList();
    if(!err.IsSuccess()) {
        /* Nothing half-added: memory and storage as before. */
        mStorage->SyncDeleteKeyValue(DefaultStorageKeyAllocator::FabricMetadata(index).KeyName());
        info = FabricInfo();
        mNextAvailableFabricIndex = previous_next;
        // Has to follow the two resets above, since the list is built from the slots and the
        // counter.
        StoreIndexList();
        ChipLogError(FabricProvisioning, "Failed to store fabric %u: %s", index, err.Format());
        return err;
    }
    ChipLogProgress(FabricProvisioning, "Fabric %u added", index);
    if(outIndex != nullptr) *outIndex = index;
    for(Delegate* d = mDelegateListRoot; d != nullptr; d = d->next) d->OnFabricCommitted(*this, index);
    return CHIP_NO_ERROR;
}

// Changes the slot in place, saves its record and puts the old copy back if that fails. The index
// list holds no labels and needs no rewrite.
CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex index, CharSpan label) {
    VerifyOrReturnError(label.size() <= kMaxFabricLabelLength, CHIP_ERROR_INVALID_ARGUMENT);
    FabricInfo* fabric = const_cast<FabricInfo*>(FindFabricWithIndex(index));
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_NOT_FOUND);
    FabricInfo before = *fabric;
    // Clears the tail of a longer old label: writing "Hall" over "Kitchen" would otherwise leave
    // "Hallhen".
    memset(fabric->mFabricLabel, 0, sizeof(fabric->mFabricLabel));
    if(!label.empty()) memcpy(fabric->mFabricLabel, label.data(), label.size());
    CHIP_ERROR err = StoreFabric(*fabric);
    if(!err.IsSuccess()) {
        *fabric = before;
        return err;
    }
    for(Delegate* d = mDelegateListRoot; d != nullptr; d = d->next) d->OnFabricUpdated(*this, index);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::SetFabricNodeId(FabricIndex index, NodeId nodeId) {
    FabricInfo* fabric = const_cast<FabricInfo*>(FindFabricWithIndex(index));
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_NOT_FOUND);
    // An unchanged id causes no storage write and no delegate call.
    if(fabric->mNodeId == nodeId) return CHIP_NO_ERROR;
    FabricInfo before = *fabric;
    fabric->mNodeId = nodeId;
    CHIP_ERROR err = StoreFabric(*fabric);
    if(!err.IsSuccess()) {
        *fabric = before;
        return err;
    }
    for(Delegate* d = mDelegateListRoot; d != nullptr; d = d->next) d->OnFabricUpdated(*this, index);
    return CHIP_NO_ERROR;
}

// Removes the fabric from memory first, then from storage. The result reports storage trouble, not
// whether the fabric is still in the table: after a storage error it is gone from there too.
CHIP_ERROR FabricTable::Delete(FabricIndex index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    FabricInfo* fabric = const_cast<FabricInfo*>(FindFabricWithIndex(index));
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_NOT_FOUND);
    // Called while the slot is still filled, so delegates can look the fabric up a last time.
    for(Delegate* d = mDelegateListRoot; d != nullptr; d = d->next) d->FabricWillBeRemoved(*this, index);
    *fabric = FabricInfo();
    /* The fabric is gone from memory whatever storage says: its controllers lose the device. */
    CHIP_ERROR err = StoreIndexList();
    CHIP_ERROR record = mStorage->SyncDeleteKeyValue(DefaultStorageKeyAllocator::FabricMetadata(index).KeyName());
    // A record that was already missing counts as deleted. An error from the index list is kept in
    // preference to one from the record.
    if(err.IsSuccess() && record != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) err = record;
    if(!err.IsSuccess()) ChipLogError(FabricProvisioning, "Fabric %u removed, storage: %s", index, err.Format());
    ChipLogProgress(FabricProvisioning, "Fabric %u removed", index);
    for(Delegate* d = mDelegateListRoot; d != nullptr; d = d->next) d->OnFabricRemoved(*this, index);
    return err;
}

// Delete clears a slot without moving the others, so the loop can go on over the same array. The
// index counter is not reset.
void FabricTable::DeleteAllFabrics() {
    for(FabricInfo& f : mStates) {
        if(f.IsInitialized()) Delete(f.mFabricIndex);
    }
}

// Links the delegate through its own `next` field, newest first. The table does not own it, so it
// must stay alive while listed. Linking one twice would tie the list into a loop, hence the
// search.
CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    for(Delegate* d = mDelegateListRoot; d != nullptr; d = d->next) {
        if(d == delegate) return CHIP_NO_ERROR;
    }
    delegate->next = mDelegateListRoot;
    mDelegateListRoot = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    // `link` points at the pointer that leads to the current entry, so the head and later entries
    // are unlinked the same way. An unknown delegate changes nothing.
    Delegate** link = &mDelegateListRoot;
    while(*link != nullptr) {
        if(*link == delegate) {
            *link = delegate->next;
            delegate->next = nullptr;
            return;
        }
        link = &(*link)->next;
    }
}

}  // namespace chip
