/* The default instance of the SiWx917: the NVM3 area at the top of the application core's
 * flash, reached through the flash adapter below. The adapter reads the area in place (it is
 * memory-mapped) and has the network processor program and erase it with its common-flash
 * commands, so writes need the processor running. */
#include <string.h>

#include "nvm3.h"
#include "sim_nwp.h"
#include "sl_si91x_common_flash.h"

#define NVM3_DEFAULT_ADDRESS 0x083F5000u
#define NVM3_DEFAULT_SIZE 0xA000u

/* The area as the core sees it in its address space; on the simulated board, the model's. */
static const uint8_t* nvm3_si91x_mapped(uint32_t address) {
    return sim_nwp_flash_map(SimFlashM4) + (address - NVM3_DEFAULT_ADDRESS);
}

static bool nvm3_si91x_inside(uint32_t address, size_t size) {
    return address >= NVM3_DEFAULT_ADDRESS && address - NVM3_DEFAULT_ADDRESS <= NVM3_DEFAULT_SIZE &&
           size <= NVM3_DEFAULT_SIZE - (address - NVM3_DEFAULT_ADDRESS);
}

static Ecode_t nvm3_si91x_read(uint32_t address, void* data, size_t size) {
    if(!nvm3_si91x_inside(address, size)) return ECODE_NVM3_ERR_PARAMETER;
    memcpy(data, nvm3_si91x_mapped(address), size);
    return ECODE_NVM3_OK;
}

static Ecode_t nvm3_si91x_program(uint32_t address, const void* data, size_t size) {
    if(!nvm3_si91x_inside(address, size)) return ECODE_NVM3_ERR_PARAMETER;
    return sl_si91x_command_to_write_common_flash(address, data, (uint32_t)size, 0) == SL_STATUS_OK
               ? ECODE_NVM3_OK
               : ECODE_NVM3_ERR_WRITE_FAILED;
}

static Ecode_t nvm3_si91x_erase(uint32_t address, size_t size) {
    if(!nvm3_si91x_inside(address, size)) return ECODE_NVM3_ERR_PARAMETER;
    return sl_si91x_command_to_write_common_flash(address, NULL, (uint32_t)size, 1) == SL_STATUS_OK
               ? ECODE_NVM3_OK
               : ECODE_NVM3_ERR_ERASE_FAILED;
}

static const nvm3_HalHandle_t nvm3_halFlashSi91x = {
    .read = nvm3_si91x_read,
    .program = nvm3_si91x_program,
    .erase = nvm3_si91x_erase,
    .sector_size = SL_SI91X_COMMON_FLASH_SECTOR_SIZE,
};

static const nvm3_Init_t nvm3_defaultInitData = {
    .nvmAdr = NVM3_DEFAULT_ADDRESS,
    .nvmSize = NVM3_DEFAULT_SIZE,
    .cacheEntryCount = 200,
    .maxObjectSize = 4092,
    .repackHeadroom = 0,
    .halHandle = &nvm3_halFlashSi91x,
};

static nvm3_Handle_t nvm3_defaultHandleData;

const nvm3_Init_t* const nvm3_defaultInit = &nvm3_defaultInitData;
nvm3_Handle_t* const nvm3_defaultHandle = &nvm3_defaultHandleData;

Ecode_t nvm3_initDefault(void) {
    return nvm3_open(nvm3_defaultHandle, nvm3_defaultInit);
}

Ecode_t nvm3_deinitDefault(void) {
    return nvm3_close(nvm3_defaultHandle);
}
