/* Text forms of the network processor's records. */
#pragma once

#include <assert.h>
#include <stdint.h>

#include "kelo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The radio firmware's version, one byte per field. */
typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build; /* low byte of the processor's build number */
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;
static_assert(sizeof(SlRpsNwpVersion) == 8, "the version record is 8 bytes");

/* Sets `string` to the version as the radio firmware's release names it: chip and ROM id in
 * lower-case hexadecimal side by side, then major, minor, security, patch, customer and build
 * in decimal ("be.2.14.1.5.0.2"). */
void sl_rps_format_nwp_version(KeloString* string, const SlRpsNwpVersion* data);

#ifdef __cplusplus
}
#endif
