/* Key storage: keys, certificates and factory records in two partitions of the network
 * processor's common flash, reached through its common-flash commands. No thread, no lock and
 * no state in memory: every call reads or writes the flash and returns a KeloHalCryptoStatus.
 * Log tag "KeloHalCryptoStorage".
 *
 * Flash format: a partition holds slots packed one after another from its start, a 28-byte
 * header (KeloHalCryptoKeySlotHeader) followed at once by its data. The first header that reads
 * erased ends the used part. A slot is named by its type and id within the partition; slots are
 * only appended, and space comes back only with a wipe of the whole partition.
 *
 * A slot whose check value fails (a write cut short by a power failure, or damage) is stepped
 * over by lookups and appends as long as its header still gives its size: the keys behind it
 * stay reachable, and a key whose only copy is damaged reports ErrorCrc. The iterator stops at
 * it, so a listing shows where the damage is.
 *
 * The access mode (read-only or read-write) is the NVM counter NvmKeyCryptoAccessMode;
 * read-only refuses writes and wipes. */
#pragma once

#include <assert.h>
#include <stdint.h>

#include "kelo_hal/kelo_hal_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_CRYPTO_SLOT_MAGIC 0x444F5652u
#define KELO_HAL_CRYPTO_SLOT_HEADER_SIZE 28u

typedef enum {
    KeloHalCryptoPartitionMain = 0, /* 0x0000 to end value 0x3FFF */
    KeloHalCryptoPartitionUser = 1, /* 0x4000 to end value 0x4FFF */
    KeloHalCryptoPartitionMax = 2,
} KeloHalCryptoPartitionValue;
typedef uint8_t KeloHalCryptoPartition;

typedef enum {
    KeloHalCryptoStorageAccessModeReadOnly = 0,
    KeloHalCryptoStorageAccessModeReadWrite = 1,
} KeloHalCryptoStorageAccessModeValue;
typedef uint8_t KeloHalCryptoStorageAccessMode;

/* A slot's header as it lies in flash (little-endian). */
typedef struct __attribute__((packed)) {
    uint32_t magic_number; /* KELO_HAL_CRYPTO_SLOT_MAGIC */
    uint16_t reserved;     /* 0xFFFF */
    uint16_t size;         /* data bytes, 0 to 996 */
    uint32_t type;         /* KeloHalCryptoKeyType */
    uint32_t flags;        /* KeloHalCryptoKeyFlag */
    uint32_t id;           /* chosen by the writer */
    uint32_t reserved1;    /* 0xFFFFFFFF */
    uint32_t crc32;        /* CRC-32 from 0 over bytes 0..23, then the data zero-filled to 996 bytes */
} KeloHalCryptoKeySlotHeader;
static_assert(sizeof(KeloHalCryptoKeySlotHeader) == KELO_HAL_CRYPTO_SLOT_HEADER_SIZE, "slot header is 28 bytes");

typedef struct {
    KeloHalCryptoPartition partition;
    uint32_t offset; /* from the partition's start */
} KeloHalCryptoKeyAddress;

typedef struct {
    KeloHalCryptoKeySlotHeader header;
    KeloHalCryptoKeyAddress address;
} KeloHalCryptoKeySlot;

typedef struct {
    KeloHalCryptoKeyAddress address; /* the next slot to visit */
} KeloHalCryptoKeyIter;

/* The first key of this type and id (owned by the caller). NotFound when there is none,
 * ErrorCrc when the only copy is damaged, Fail when the flash cannot be read. */
KeloHalCryptoStatus kelo_hal_crypto_storage_read(KeloHalCryptoKey** key_out, KeloHalCryptoPartition partition,
                                                 KeloHalCryptoKeyType type, uint32_t id);
/* The same, with the slot's header and address to `slot` when given. */
KeloHalCryptoStatus kelo_hal_crypto_storage_read_ex(KeloHalCryptoKey** key_out, KeloHalCryptoKeySlot* slot,
                                                    KeloHalCryptoPartition partition, KeloHalCryptoKeyType type,
                                                    uint32_t id);
/* Appends the key under `id` and reads it back. ErrorAccess when the store is read-only,
 * Duplicate when the partition holds this type and id already, StorageFull when it does not
 * fit, Fail when the flash refuses, FailWrite when what reads back differs. The slot's header
 * and address to `slot_out` when given. */
KeloHalCryptoStatus kelo_hal_crypto_storage_write_ex(const KeloHalCryptoKey* key, KeloHalCryptoPartition partition,
                                                     uint32_t id, KeloHalCryptoKeySlot* slot_out);
KeloHalCryptoStatus kelo_hal_crypto_storage_write(const KeloHalCryptoKey* key, KeloHalCryptoPartition partition,
                                                  uint32_t id);
/* Erases the whole partition. ErrorAccess when read-only, Fail when the erase fails. */
KeloHalCryptoStatus kelo_hal_crypto_storage_wipe(KeloHalCryptoPartition partition);

/* A missing counter, or one above 1, reads as read-write. */
KeloHalCryptoStorageAccessMode kelo_hal_crypto_storage_get_access_mode(void);
/* Ok when the counter was written, Fail otherwise. */
KeloHalCryptoStatus kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessMode mode);

/* Listing: Ok while keys follow (the key is the caller's, the iterator moves past it);
 * StorageFull at the partition's end and NotFound at an erased header, both the normal end;
 * ErrorCrc or Fail when a slot cannot be loaded, and the iterator does not move. */
KeloHalCryptoKeyIter kelo_hal_crypto_key_iter_init(KeloHalCryptoPartition partition);
KeloHalCryptoStatus kelo_hal_crypto_key_iter_get_and_advance(KeloHalCryptoKeyIter* iter, KeloHalCryptoKey** key_out,
                                                             KeloHalCryptoKeySlot* slot_out);

#ifdef __cplusplus
}
#endif
