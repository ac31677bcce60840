/*
 * Serves reads, programming and erases on two address windows by turning an address into a flash
 * and an offset within it. Both commands check the buffer and the processor first, then call
 * common_flash_locate, so flash is touched only once the whole range is known to lie in one
 * region. Reads copy from the mapped image, while changes go through the simulator's erase and
 * program calls.
 */
#include "sl_si91x_common_flash.h"

#include <string.h>

#include "si91x_nwp.h"
#include "sim_nwp.h"

/* Which flash serves [address, address + length), and the offset in it; false when the range
 * leaves every region. */
static bool common_flash_locate(uint32_t address, size_t length, SimFlashId* flash, uint32_t* offset) {
    if(address < SIM_FLASH_COMMON_SIZE) {
        /* Compares with the room left, as address + length could wrap. */
        if(length > SIM_FLASH_COMMON_SIZE - address) return false;
        *flash = SimFlashCommon;
        *offset = address;
        return true;
    }
    /* The lower bound comes first because the unsigned difference would wrap for a smaller
       address. */
    if(address >= SIM_FLASH_M4_NVM3_ADDRESS && address - SIM_FLASH_M4_NVM3_ADDRESS < SIM_FLASH_M4_NVM3_SIZE) {
        uint32_t at = address - SIM_FLASH_M4_NVM3_ADDRESS;
        if(length > SIM_FLASH_M4_NVM3_SIZE - at) return false;
        *flash = SimFlashM4;
        *offset = at;
        return true;
    }
    return false;
}

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output_buffer) {
    if(!output_buffer) return SL_STATUS_NULL_POINTER;
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    SimFlashId flash;
    uint32_t offset;
    if(!common_flash_locate(address, length, &flash, &offset)) return SL_STATUS_INVALID_RANGE;
    memcpy(output_buffer, sim_nwp_flash_map(flash) + offset, length);
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address, const uint8_t* write_data,
                                                   uint32_t write_data_length, uint8_t flash_sector_erase_enable) {
    /* An erase needs no data. */
    if(!flash_sector_erase_enable && !write_data) return SL_STATUS_NULL_POINTER;
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    SimFlashId flash;
    uint32_t offset;
    if(!common_flash_locate(write_address, write_data_length, &flash, &offset)) return SL_STATUS_INVALID_RANGE;
    if(flash_sector_erase_enable) {
        /* Both ends must fall on sector boundaries: 100 bytes at 0x1000 are refused. */
        if(offset % SL_SI91X_COMMON_FLASH_SECTOR_SIZE || write_data_length % SL_SI91X_COMMON_FLASH_SECTOR_SIZE) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        return sim_nwp_flash_erase(flash, offset, write_data_length) ? SL_STATUS_OK : SL_STATUS_FAIL;
    }
    return sim_nwp_flash_program(flash, offset, write_data, write_data_length) ? SL_STATUS_OK : SL_STATUS_FAIL;
}
