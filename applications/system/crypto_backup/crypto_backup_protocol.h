/* The crypto backup channel's wire format (host-link channel 6), shared by the firmware's backup
 * server and the host tool: one 524-byte event in each direction, one per host-link frame.
 *
 * The host backs up the key-storage area (both partitions, 20480 bytes from common-flash
 * address 0) with Read: an acknowledge, then 40 chunks of 512 bytes in address order, 10 ms
 * apart, without an end marker. It restores with UserDataWipe and then one Write per chunk.
 *
 * Little-endian and packed. Pure data only, so host code uses it as is. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_EVENT_SIZE 524u
#define CRYPTO_BACKUP_CHUNK_SIZE 512u
#define CRYPTO_BACKUP_AREA_SIZE 20480u
#define CRYPTO_BACKUP_CHUNK_COUNT (CRYPTO_BACKUP_AREA_SIZE / CRYPTO_BACKUP_CHUNK_SIZE)
#define CRYPTO_BACKUP_CHUNK_INTERVAL_MS 10u

typedef enum {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5, /* acknowledge */
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF, /* the answer to an unknown command */
} CryptoBackupCmd;

typedef struct __attribute__((packed)) {
    uint32_t cmd;       /* CryptoBackupCmd */
    uint32_t address;   /* Write: the flash address */
    uint32_t data_size; /* valid bytes of data */
    uint8_t data[CRYPTO_BACKUP_CHUNK_SIZE];
} CryptoBackupEvent;

#ifdef __cplusplus
static_assert(sizeof(CryptoBackupEvent) == CRYPTO_BACKUP_EVENT_SIZE, "event is 524 bytes");
#else
_Static_assert(sizeof(CryptoBackupEvent) == CRYPTO_BACKUP_EVENT_SIZE, "event is 524 bytes");
#endif

#ifdef __cplusplus
}
#endif
