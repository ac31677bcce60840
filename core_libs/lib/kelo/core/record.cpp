#include "kelo/core/record.h"

#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/containers.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/kernel.h"
#include "kelo/core/mutex.h"
#include "kelo/core/thread.h"
#include "kelo/core/testing/core_testing.h"

/* Counters stop short of their 16-bit limit: more is a check failure. */
#define KELO_RECORD_COUNTER_MAX 65535u

struct KeloRecordData {
    KeloThreadId owner;   /* the creator; none until created */
    KeloEventFlag* flags; /* KeloRecordFlagReady once created */
    void* data;           /* the published object; none until created */
    uint16_t holders_count;
    uint16_t pending_count; /* holders a pending release waits for; 0 in this firmware */
    uint16_t waiting_count; /* threads inside an open call */
};

struct KeloRecord {
    KeloMutex* mutex;
    KeloDict<const char*, KeloRecordData, KeloDictTextTraits> records;
};

static KeloRecord* kelo_record = NULL;

static void kelo_record_lock(void) {
    kelo_check(kelo_mutex_acquire(kelo_record->mutex, KeloWaitForever) == KeloStatusOk);
}

static void kelo_record_unlock(void) {
    kelo_check(kelo_mutex_release(kelo_record->mutex) == KeloStatusOk);
}

/* The entry of `name`, entered (with its own flag and a copy of the name) when missing.
 * Under the registry mutex; the address stays valid, as entries are never removed. */
static KeloRecordData* kelo_record_get_or_insert(const char* name) {
    KeloRecordData* record = kelo_record->records.get_or_insert(name);
    if(record->flags == NULL) record->flags = kelo_event_flag_alloc();
    return record;
}

void kelo_record_init(void) {
    kelo_check(kelo_record == NULL);
    kelo_record = new KeloRecord();
    kelo_record->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
}

void kelo_record_deinit(void) {
    kelo_check(kelo_record);
    /* Only the flags need freeing; the dictionary drops its names with the entries. */
    kelo_record->records.for_each([](const char*, KeloRecordData& record) { kelo_event_flag_free(record.flags); });
    kelo_mutex_free(kelo_record->mutex);
    delete kelo_record;
    kelo_record = NULL;
}

KeloMutex* kelo_record_get_mutex(void) {
    kelo_check(kelo_record);
    return kelo_record->mutex;
}

void kelo_record_create(const char* name, void* data) {
    kelo_check(kelo_record);
    kelo_check(name);
    kelo_check(data);
    kelo_record_lock();
    KeloRecordData* record = kelo_record_get_or_insert(name);
    kelo_check(record->owner == NULL && record->data == NULL && record->pending_count == 0);
    record->owner = kelo_thread_get_current_id();
    record->data = data;
    kelo_record_unlock();
    kelo_event_flag_set(record->flags, KeloRecordFlagReady);
}

void* kelo_record_open(const char* name) {
    return kelo_record_open_ex(name, KeloWaitForever);
}

/* Whether the flag wait ended as a wait of `timeout` can end without the flag; anything
 * else is a broken flag. The result is judged by the timeout handed to this very wait: the
 * last wait of a finite open may be given 0, which ends with the resource error. */
static bool kelo_record_wait_ran_out(uint32_t result, KeloWait timeout) {
    if(timeout == KeloWaitForever) return false;
    if(timeout == 0) return result == KeloFlagErrorResource;
    return result == KeloFlagErrorTimeout;
}

void* kelo_record_open_ex(const char* name, KeloWait timeout) {
    kelo_check(kelo_record);
    kelo_check(name);
    const uint32_t start = kelo_get_tick();

    kelo_record_lock();
    KeloRecordData* record = kelo_record_get_or_insert(name);
    kelo_check(record->waiting_count < KELO_RECORD_COUNTER_MAX);
    record->waiting_count++;
    kelo_record_unlock();

    void* data = NULL;
    for(;;) {
        KeloWait remaining = KeloWaitForever;
        if(timeout != KeloWaitForever) {
            const uint32_t elapsed = kelo_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        const uint32_t result =
            kelo_event_flag_wait(record->flags, KeloRecordFlagReady, KeloFlagWaitAny | KeloFlagNoClear, remaining);
        if(result & KeloFlagError) {
            kelo_check(kelo_record_wait_ran_out(result, remaining), "record wait failed");
            break;
        }
        kelo_record_lock();
        if(record->data != NULL) {
            kelo_check(record->holders_count < KELO_RECORD_COUNTER_MAX);
            record->holders_count++;
            data = record->data;
        }
        kelo_record_unlock();
        if(data != NULL) break;
    }

    kelo_record_lock();
    record->waiting_count--;
    kelo_record_unlock();
    return data;
}

void kelo_record_close(const char* name) {
    kelo_check(kelo_record);
    kelo_check(name);
    kelo_record_lock();
    KeloRecordData* record = kelo_record->records.find(name);
    kelo_check(record);
    if(record->pending_count != 0) {
        record->pending_count--;
        if(record->pending_count == 0) kelo_event_flag_set(record->flags, KeloRecordFlagReleased);
    } else {
        kelo_check(record->holders_count > 0);
        record->holders_count--;
    }
    kelo_record_unlock();
}
