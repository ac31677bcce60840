/* The network processor's common-flash commands. Two regions answer:
 * - the processor's own common flash, addresses 0x0000 to 0x4FFF (key storage);
 * - the NVM3 area of the application core's flash, 0x083F5000 to 0x083FEFFF, which the core
 *   reads in place but may program and erase only through the processor.
 * Flash semantics: erased bytes read 0xFF, programming clears bits only, an erase sets whole
 * 4 KiB sectors to 0xFF. Each command is atomic towards other callers and refused with
 * SL_STATUS_NOT_INITIALIZED while the processor is not running. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_COMMON_FLASH_SECTOR_SIZE 4096u

/* Reads `length` bytes at `address` into `output_buffer`. */
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output_buffer);

/* With `flash_sector_erase_enable` 0: programs `write_data_length` bytes of `write_data` at
 * `write_address`. With it set: erases `write_data_length` bytes from `write_address` (both
 * multiples of the sector size; `write_data` is not used and may be null).
 * SL_STATUS_INVALID_RANGE for a range outside the regions (or across both),
 * SL_STATUS_INVALID_PARAMETER for an unaligned erase, SL_STATUS_NULL_POINTER for missing
 * data. */
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address, const uint8_t* write_data,
                                                   uint32_t write_data_length, uint8_t flash_sector_erase_enable);

#ifdef __cplusplus
}
#endif
