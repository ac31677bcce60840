/* The shell command "device_info": every property of the registry, one line each. */
#include "device_info/device_info.h"

#include <stdio.h>

#include "kelo/core/record.h"

static void device_info_print_property(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf("%-30s: %s\r\n", key, value);
}

void cli_command_device_info(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    DeviceInfo* instance = kelo_record_open(RECORD_DEVICE_INFO);
    device_info_query(instance, device_info_print_property, '_', NULL);
    kelo_record_close(RECORD_DEVICE_INFO);
}
