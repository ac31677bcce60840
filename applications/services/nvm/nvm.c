/*
 * Gives the rest of the firmware a keyed store by passing each call to NVM3's default instance and
 * reducing its status to true or false. The start-up hook makes the mutex, opens the store and
 * then publishes the instance; the power-off call undoes the first two. The instance argument is
 * just checked for null: the operations all reach the same store, and the lock hooks use the
 * global instance.
 */
#include "nvm.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "nvm3.h"
#include "nvm_i.h"
#include "testing/nvm_testing.h"

#define TAG "Nvm"
/* The Wi-Fi service publishes it once the network processor's start was attempted. */
#define NVM_RECORD_WIFI "wifi"

Nvm nvm_instance;

/* A failed acquire stops the system, since going on would leave the store unguarded. */
void nvm3_lockBegin(void) {
    kelo_check(kelo_mutex_acquire(nvm_instance.lock, KeloWaitForever) == KeloStatusOk);
}

void nvm3_lockEnd(void) {
    kelo_check(kelo_mutex_release(nvm_instance.lock) == KeloStatusOk);
}

bool nvm_exists(Nvm* instance, uint32_t key, size_t* len) {
    kelo_check(instance);
    uint32_t type;
    size_t length;
    bool found = nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &length) == ECODE_NVM3_OK;
    /* `*len` stays untouched when the key is not found. */
    if(found && len) *len = length;
    return found;
}

bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len) {
    kelo_check(instance);
    kelo_check(data);
    return nvm3_readData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len) {
    kelo_check(instance);
    kelo_check(data);
    return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, len) == ECODE_NVM3_OK;
}

bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len) {
    kelo_check(instance);
    kelo_check(data);
    return nvm3_writeData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value) {
    kelo_check(instance);
    kelo_check(value);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value) {
    kelo_check(instance);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_increment_counter(Nvm* instance, uint32_t key, uint32_t* value) {
    kelo_check(instance);
    return nvm3_incrementCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_delete(Nvm* instance, uint32_t key) {
    kelo_check(instance);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == ECODE_NVM3_OK;
}

void nvm_on_system_start(void) {
    /* The store's writes go through the network processor: wait until it was started. The
     * record is kept open. */
    kelo_record_open(NVM_RECORD_WIFI);
    /* A second start without a power-off in between stops here. */
    kelo_check(nvm_instance.lock == NULL);
    /* Must exist before the store is opened, because the store's lock hooks use it. */
    nvm_instance.lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    kelo_check(nvm3_initDefault() == ECODE_NVM3_OK);
    kelo_record_create(RECORD_NVM, &nvm_instance);
    KELO_LOG_I(TAG, "Init OK");
}

void nvm_power_off(void) {
    /* Makes a call before start-up, or a repeated one, do nothing. */
    if(!nvm_instance.lock) return;
    /* The store is closed while its mutex still exists; clearing the pointer afterwards permits a
       new start. */
    nvm3_deinitDefault();
    kelo_mutex_free(nvm_instance.lock);
    nvm_instance.lock = NULL;
}
