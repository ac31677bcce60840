/* The network processor's side of the simulated board, as the chip-SDK stand-ins
 * (platform/si91x) reach it: the two flashes that the processor programs, the random source of
 * its crypto engine and its per-device key.
 *
 * Flashes. Both behave as NOR flash: erased bytes read 0xFF, programming can only clear bits
 * (the new content is the old AND the data), an erase sets whole 4 KiB sectors back to 0xFF.
 * - SimFlashCommon: the processor's common flash (0x5000 bytes), reached by the application
 *   core only through the processor's commands.
 * - SimFlashM4: the NVM3 area of the application core's own flash (0xA000 bytes at
 *   0x083F5000); the core reads it in place (sim_nwp_flash_map) and has the processor
 *   program and erase it.
 * Every program and every erase is one write of the board's power-cut counter
 * (sim_board::cut_power_after): the write at which power fails is applied in part (a prefix
 * of its bytes), and nothing after it reaches the flash.
 * With a state folder (q73-sim --state DIR) both flashes live in files there and every write
 * goes straight to the file; without one they live in memory.
 *
 * Called on the simulated CPU (firmware threads), never from interrupts or other host
 * threads. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimFlashCommon = 0,
    SimFlashM4 = 1,
} SimFlashId;

#define SIM_FLASH_SECTOR_SIZE 4096u
#define SIM_FLASH_COMMON_SIZE 0x5000u
#define SIM_FLASH_M4_NVM3_ADDRESS 0x083F5000u
#define SIM_FLASH_M4_NVM3_SIZE 0xA000u

/* Size of a flash in bytes. */
size_t sim_nwp_flash_size(SimFlashId flash);
/* The flash's content, read in place (valid for the life of the process). */
const uint8_t* sim_nwp_flash_map(SimFlashId flash);
/* Programs `size` bytes at `offset`; false when the range is outside the flash. */
bool sim_nwp_flash_program(SimFlashId flash, uint32_t offset, const uint8_t* data, size_t size);
/* Erases the sectors of [offset, offset + size); false when the range is outside the flash or
 * not sector-aligned. */
bool sim_nwp_flash_erase(SimFlashId flash, uint32_t offset, size_t size);

/* Fills `buffer` from the crypto engine's true random source: host entropy, or the seed's
 * own stream when the board has a seed. Returns 0, or the failure status injected by a test
 * (sim_board::fail_trng_draws) for this draw. */
uint32_t sim_nwp_trng_fill(uint8_t* buffer, size_t size);

/* The processor's per-device key (32 bytes) for key wrapping: made once from the random
 * source and kept in the state folder (or in memory without one). False when the board models
 * a part without key wrapping. */
bool sim_nwp_device_key(uint8_t key[32]);

#ifdef __cplusplus
}
#endif
