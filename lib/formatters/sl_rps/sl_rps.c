/*
 * Prints a version record as text, security ahead of patch, and crashes on a null string or
 * record.
 */
#include "sl_rps/sl_rps.h"

#include "kelo/core/check.h"

void sl_rps_format_nwp_version(KeloString* string, const SlRpsNwpVersion* data) {
    kelo_check(string);
    kelo_check(data);
    kelo_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", data->chip_id, data->rom_id, data->major, data->minor,
                       data->security, data->patch, data->customer_id, data->build);
}
