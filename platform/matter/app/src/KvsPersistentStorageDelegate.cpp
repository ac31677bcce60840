/*
 * Checks arguments, then passes storage reads, writes and deletes on to the key-value store
 * manager. A process-wide instance of the adapter becomes the storage in the server's init
 * parameters.
 */
#include "app/server/Server.h"
#include "lib/support/CodeUtils.h"

namespace chip {

CHIP_ERROR KvsPersistentStorageDelegate::SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) {
    VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(buffer != nullptr || size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    size_t read = 0;
    CHIP_ERROR err = mKvsManager->Get(key, buffer, size, &read);
    // Either way the caller's size becomes the count reported by Get. On other errors, such as a
    // missing key, size stays as passed in.
    if(err.IsSuccess() || err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        size = static_cast<uint16_t>(read);
    }
    return err;
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncSetKeyValue(const char* key, const void* value, uint16_t size) {
    VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return mKvsManager->Put(key, value, size);
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncDeleteKeyValue(const char* key) {
    VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return mKvsManager->Delete(key);
}

CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    // Static because the parameters keep only a pointer, which Server::Init copies for use after
    // this call returns. The pointer is set only once Init has succeeded.
    static KvsPersistentStorageDelegate kvs_storage;
    ReturnErrorOnFailure(kvs_storage.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgr()));
    persistentStorageDelegate = &kvs_storage;
    return CHIP_NO_ERROR;
}

}  // namespace chip
