/*
 * Collects device properties from registered segments and prints them as one report. A query calls
 * the segments in the order of registration and puts a filter between them and the caller's
 * callback, so that several separate lists look like one with a single end. One mutex guards the
 * segment list and is held for the whole query, output included.
 */
#include "device_info/device_info.h"

#include "kelo/core/check.h"
#include "kelo/core/containers.h"
#include "kelo/core/mutex.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_info.h"

namespace {

struct DeviceInfoSegment {
    DeviceInfoCallback callback;
    void* context;
};

struct DeviceInfoFilterContext {
    PropertyValueCallback print_callback;
    void* print_context;
    bool is_last_segment;
};

/* Only the last segment's last property ends the report. */
void device_info_filter(const char* key, const char* value, bool last, void* context) {
    DeviceInfoFilterContext* filter = static_cast<DeviceInfoFilterContext*>(context);
    // With two segments, the first one's final property arrives with last set but goes out with it
    // cleared; only the second one's keeps it.
    filter->print_callback(key, value, last && filter->is_last_segment, filter->print_context);
}

void kelo_hal_adapter_for_device_info(PropertyValueCallback out, char separator, void* segment_context,
                                      void* out_context) {
    (void)segment_context;
    kelo_hal_info_get(out, separator, out_context);
}

}  // namespace

struct DeviceInfo {
    KeloMutex* mutex;
    KeloArray<DeviceInfoSegment> segments;
};

/* Taking the lock a second time from the thread that holds it (a segment's output
 * registering or querying) would wait for ever. */
static void device_info_lock(DeviceInfo* instance) {
    kelo_check(kelo_mutex_get_owner(instance->mutex) != kelo_thread_get_current_id(),
               "device_info: used from a segment's output while it prints");
    kelo_check(kelo_mutex_acquire(instance->mutex, KeloWaitForever) == KeloStatusOk);
}

static void device_info_unlock(DeviceInfo* instance) {
    kelo_check(kelo_mutex_release(instance->mutex) == KeloStatusOk);
}

DeviceInfo* device_info_alloc(void) {
    DeviceInfo* instance = new DeviceInfo();
    instance->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    return instance;
}

void device_info_free(DeviceInfo* instance) {
    kelo_check(instance);
    kelo_mutex_free(instance->mutex);
    delete instance;
}

void device_info_register_segment(DeviceInfo* instance, DeviceInfoCallback callback, void* context) {
    kelo_check(instance);
    kelo_check(callback);
    device_info_lock(instance);
    // Only the context pointer is kept and nothing here frees it, so what it points to must stay
    // valid as long as queries can run.
    instance->segments.push_back({callback, context});
    device_info_unlock(instance);
}

void device_info_query(DeviceInfo* instance, PropertyValueCallback print_callback, char separator,
                       void* print_context) {
    kelo_check(instance);
    kelo_check(print_callback);
    device_info_lock(instance);
    // The count cannot change during the loop because registering needs the same lock. With no
    // segments the callback is not called at all, so the caller gets no last property.
    const size_t count = instance->segments.size();
    for(size_t i = 0; i < count; i++) {
        const DeviceInfoSegment& segment = instance->segments.at(i);
        // The filter lives on this stack frame, so a segment must finish its output before it
        // returns and not keep the pointer.
        DeviceInfoFilterContext filter = {print_callback, print_context, i + 1 == count};
        segment.callback(device_info_filter, separator, segment.context, &filter);
    }
    device_info_unlock(instance);
}

void device_info_on_system_start(void) {
    DeviceInfo* instance = device_info_alloc();
    // Registered before the record is published, so whoever opens the record finds the hardware
    // segment already in place.
    device_info_register_segment(instance, kelo_hal_adapter_for_device_info, NULL);
    kelo_record_create(RECORD_DEVICE_INFO, instance);
}
