/* The device-information registry (record "device_info"): segments registered by the units
 * that know something about the device emit key/value properties; a query prints every
 * segment's properties in registration order.
 *
 *   DeviceInfo* info = kelo_record_open(RECORD_DEVICE_INFO);
 *   device_info_query(info, print, '_', ctx);   // print(key, value, last, ctx) per property
 *   kelo_record_close(RECORD_DEVICE_INFO);
 *
 * A query holds the registry's lock while the segments print: a segment's output must not
 * register segments or query the registry (a check failure, which would otherwise deadlock). */
#pragma once

#include <stdbool.h>

#include "containers/pipe.h"
#include "kelo/core/base.h"
#include "kelo/core/string.h"
#include "toolbox/property.h"

KELO_EXTERN_C_BEGIN

#define RECORD_DEVICE_INFO "device_info"

/* A segment: emits its properties through `out` (with `out_context`), joining the parts of a
 * key with `separator`, and flags its own last property. */
typedef void (*DeviceInfoCallback)(PropertyValueCallback out, char separator, void* segment_context,
                                   void* out_context);

typedef struct DeviceInfo DeviceInfo;

/* The second start-up hook: the registry with the hardware layer's segment, published as
 * the record "device_info". */
void device_info_on_system_start(void);

DeviceInfo* device_info_alloc(void);
void device_info_free(DeviceInfo* instance);
/* Appends a segment; both arguments non-null. */
void device_info_register_segment(DeviceInfo* instance, DeviceInfoCallback callback, void* context);
/* Calls every segment in order; `print_callback` receives each property, with `last` set only
 * on the last property of the last segment. */
void device_info_query(DeviceInfo* instance, PropertyValueCallback print_callback, char separator,
                       void* print_context);

/* The shell command "device_info": prints every property as "%-30s: %s". */
void cli_command_device_info(PipeSide* pipe, KeloString* args, void* context);

KELO_EXTERN_C_END
