/*
 * Keeps key objects in partitions of the network processor's flash as an append-only run of slots,
 * each a header followed directly by its data bytes. Scans start at the beginning of a partition
 * and step by header plus data size, so the size in one header is what leads to the next slot.
 * Reads and the iterator share storage_load, which checks the CRC and hands out a heap key that
 * the caller must free. A write asks the access mode, finds erased space behind the last slot,
 * writes there and reads the slot back. Single slots are not removed here; wiping the partition
 * makes room again.
 */
#include "kelo_hal/kelo_hal_crypto_storage.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "nvm.h"
#include "sl_si91x_common_flash.h"
#include "toolbox/crc32.h"

#define TAG "KeloHalCryptoStorage"
/* Erased flash reads as all one bits, so a magic number with this value marks the end of the used
   part. */
#define STORAGE_ERASED_WORD 0xFFFFFFFFu

/* Start and end value of each partition; the end value is an exclusive bound. */
static const uint32_t storage_start[KeloHalCryptoPartitionMax] = {0x0000, 0x4000};
/* Slots are fitted against these bounds, so bytes 0x3FFF and 0x4FFF never belong to a slot; the
   wipe adds one to cover them too. */
static const uint32_t storage_end[KeloHalCryptoPartitionMax] = {0x3FFF, 0x4FFF};

/* Has to run before a partition value indexes the two tables above; the static helpers below index
   them without a check of their own. */
static void storage_check_partition(KeloHalCryptoPartition partition) {
    kelo_check(partition < KeloHalCryptoPartitionMax);
}

/* Chains one CRC over the header fields in front of crc32, the data and the zero fill, feeding
   each result in as the next seed. header->size must be at most 996, or the unsigned count of fill
   bytes would wrap; callers check that first. */
static uint32_t storage_crc(const KeloHalCryptoKeySlotHeader* header, const uint8_t* data) {
    static const uint8_t zeros[64];
    uint32_t crc = crc32_calc_buffer(0, header, offsetof(KeloHalCryptoKeySlotHeader, crc32));
    crc = crc32_calc_buffer(crc, data, header->size);
    /* the zero fill up to 996 bytes always takes part */
    for(size_t left = KELO_HAL_CRYPTO_KEY_DATA_SIZE - header->size; left > 0;) {
        /* For a 32-byte key 964 zeros remain: 15 rounds of 64 bytes and a last one of 4. */
        size_t n = left < sizeof(zeros) ? left : sizeof(zeros);
        crc = crc32_calc_buffer(crc, zeros, n);
        left -= n;
    }
    return crc;
}

/* Driver codes end here: they are logged and become Fail, so a flash error stays distinct from
   NotFound and ErrorCrc in the scans. */
static KeloHalCryptoStatus storage_flash_read(uint32_t address, void* data, size_t size) {
    sl_status_t status = sl_si91x_command_to_read_common_flash(address, size, data);
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx\r\n", (unsigned long)status);
        return KeloHalCryptoStatusFail;
    }
    return KeloHalCryptoStatusOk;
}

static KeloHalCryptoStatus storage_flash_write(uint32_t address, const void* data, size_t size, bool erase) {
    sl_status_t status = sl_si91x_command_to_write_common_flash(address, data, (uint32_t)size, erase);
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to write to NWP flash: 0x%08lx\r\n", (unsigned long)status);
        return KeloHalCryptoStatusFail;
    }
    return KeloHalCryptoStatusOk;
}

/* Loads the slot at `offset`. On Ok the key is the caller's; on ErrorCrc `header` still holds
 * the damaged slot's header, so its size can be stepped over. */
static KeloHalCryptoStatus storage_load(KeloHalCryptoPartition partition, uint32_t offset, KeloHalCryptoKey** key_out,
                                        KeloHalCryptoKeySlotHeader* header) {
    /* The offset counts from the partition's start. Comparing the address with the end first keeps
       the unsigned subtraction in the second test from wrapping. */
    uint32_t address = storage_start[partition] + offset;
    /* no slot can begin where its header would not fit before the end */
    if(address >= storage_end[partition] || KELO_HAL_CRYPTO_SLOT_HEADER_SIZE > storage_end[partition] - address) {
        return KeloHalCryptoStatusStorageFull;
    }
    KeloHalCryptoStatus status = storage_flash_read(address, header, sizeof(*header));
    if(status != KeloHalCryptoStatusOk) return status;
    /* Erased space ends up here as well, which is how scans notice the end of the used part. The
       size limit must hold before the data read, since key->data has room for 996 bytes only. */
    if(header->magic_number != KELO_HAL_CRYPTO_SLOT_MAGIC || header->size > KELO_HAL_CRYPTO_KEY_DATA_SIZE) {
        return KeloHalCryptoStatusNotFound;
    }
    KeloHalCryptoKey* key = malloc(sizeof(KeloHalCryptoKey));
    if(header->size) status = storage_flash_read(address + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE, key->data, header->size);
    if(status == KeloHalCryptoStatusOk && storage_crc(header, key->data) != header->crc32) {
        KELO_LOG_E(TAG, "Error: Key CRC32 mismatch for read key\r\n");
        status = KeloHalCryptoStatusErrorCrc;
    }
    /* A failed read or CRC may leave key bytes in the buffer, so it goes through the wiping free;
       key_out is left untouched. */
    if(status != KeloHalCryptoStatusOk) {
        kelo_hal_crypto_key_free(key);
        return status;
    }
    key->type = (KeloHalCryptoKeyType)header->type;
    key->flags = (KeloHalCryptoKeyFlag)header->flags;
    key->length = header->size;
    *key_out = key;
    return KeloHalCryptoStatusOk;
}

KeloHalCryptoKeyIter kelo_hal_crypto_key_iter_init(KeloHalCryptoPartition partition) {
    storage_check_partition(partition);
    return (KeloHalCryptoKeyIter){.address = {.partition = partition, .offset = 0}};
}

/* Returns the slot at the iterator and moves on only when that slot loads. The end shows as
   NotFound at erased space or as StorageFull where no further header fits, so a loop has to stop
   on both. */
KeloHalCryptoStatus kelo_hal_crypto_key_iter_get_and_advance(KeloHalCryptoKeyIter* iter, KeloHalCryptoKey** key_out,
                                                             KeloHalCryptoKeySlot* slot_out) {
    kelo_check(iter);
    kelo_check(key_out);
    storage_check_partition(iter->address.partition);
    KeloHalCryptoKeySlotHeader header;
    KeloHalCryptoStatus status = storage_load(iter->address.partition, iter->address.offset, key_out, &header);
    if(status != KeloHalCryptoStatusOk) return status;
    if(slot_out) {
        slot_out->header = header;
        slot_out->address = iter->address;
    }
    iter->address.offset += KELO_HAL_CRYPTO_SLOT_HEADER_SIZE + header.size;
    return KeloHalCryptoStatusOk;
}

/* Walks the partition from offset 0 and returns the first slot with matching type and id whose CRC
   holds; key_out and slot are written only on Ok. */
KeloHalCryptoStatus kelo_hal_crypto_storage_read_ex(KeloHalCryptoKey** key_out, KeloHalCryptoKeySlot* slot,
                                                    KeloHalCryptoPartition partition, KeloHalCryptoKeyType type,
                                                    uint32_t id) {
    kelo_check(key_out);
    storage_check_partition(partition);
    /* Remembers a damaged match, so that a scan without a good copy ends in ErrorCrc instead of
       NotFound. */
    bool damaged_copy = false;
    uint32_t offset = 0;
    for(;;) {
        KeloHalCryptoKeySlotHeader header;
        KeloHalCryptoKey* key = NULL;
        KeloHalCryptoStatus status = storage_load(partition, offset, &key, &header);
        if(status == KeloHalCryptoStatusOk) {
            if(header.type == (uint32_t)type && header.id == id) {
                if(slot) {
                    slot->header = header;
                    slot->address = (KeloHalCryptoKeyAddress){.partition = partition, .offset = offset};
                }
                *key_out = key;
                return KeloHalCryptoStatusOk;
            }
            /* Each slot passed on the way was loaded as a full key, so it is wiped and freed
               before the next step. */
            kelo_hal_crypto_key_free(key);
        } else if(status == KeloHalCryptoStatusErrorCrc) {
            /* A damaged slot (a write cut short, or a changed bit) does not hide what follows:
             * its header still gives its size. A later good copy of the key wins. */
            if(header.type == (uint32_t)type && header.id == id) damaged_copy = true;
        } else if(status == KeloHalCryptoStatusStorageFull || status == KeloHalCryptoStatusNotFound) {
            return damaged_copy ? KeloHalCryptoStatusErrorCrc : KeloHalCryptoStatusNotFound;
        } else {
            return status;
        }
        /* Reached only after Ok or ErrorCrc, the two results that leave a header with a usable
           size. */
        offset += KELO_HAL_CRYPTO_SLOT_HEADER_SIZE + header.size;
    }
}

KeloHalCryptoStatus kelo_hal_crypto_storage_read(KeloHalCryptoKey** key_out, KeloHalCryptoPartition partition,
                                                 KeloHalCryptoKeyType type, uint32_t id) {
    return kelo_hal_crypto_storage_read_ex(key_out, NULL, partition, type, id);
}

/* Whether `size` bytes at `address` all read erased. */
static KeloHalCryptoStatus storage_check_erased(uint32_t address, size_t size) {
    uint8_t chunk[64];
    for(size_t at = 0; at < size; at += sizeof(chunk)) {
        size_t n = size - at < sizeof(chunk) ? size - at : sizeof(chunk);
        KeloHalCryptoStatus status = storage_flash_read(address + (uint32_t)at, chunk, n);
        if(status != KeloHalCryptoStatusOk) return status;
        for(size_t i = 0; i < n; i++) {
            /* A single programmed byte is enough to refuse the place. */
            if(chunk[i] != 0xFF) return KeloHalCryptoStatusFail;
        }
    }
    return KeloHalCryptoStatusOk;
}

/* The first erased header after the used part, where `length` data bytes fit. */
static KeloHalCryptoStatus storage_find_place(KeloHalCryptoPartition partition, KeloHalCryptoKeyType type, uint32_t id,
                                              size_t length, uint32_t* place) {
    uint32_t end = storage_end[partition];
    uint32_t position = storage_start[partition];
    for(;;) {
        if(position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE > end) return KeloHalCryptoStatusStorageFull;
        KeloHalCryptoKeySlotHeader header;
        KeloHalCryptoStatus status = storage_flash_read(position, &header, sizeof(header));
        if(status != KeloHalCryptoStatusOk) return status;
        if(header.magic_number == KELO_HAL_CRYPTO_SLOT_MAGIC) {
            /* A size over 996 gives no reliable step to the next slot, so the search fails here. */
            if(header.size > KELO_HAL_CRYPTO_KEY_DATA_SIZE) return KeloHalCryptoStatusFail;
            if(header.type == (uint32_t)type && header.id == id) {
                /* only a readable copy is a duplicate: a damaged one may be written again */
                KeloHalCryptoKey* existing = NULL;
                /* Loads the same slot again with its data to test the CRC. The header is filled
                   anew, and on ErrorCrc its size still serves for the step below. */
                status = storage_load(partition, position - storage_start[partition], &existing, &header);
                if(status == KeloHalCryptoStatusOk) {
                    kelo_hal_crypto_key_free(existing);
                    return KeloHalCryptoStatusDuplicate;
                }
                if(status != KeloHalCryptoStatusErrorCrc) return status;
            }
            position += KELO_HAL_CRYPTO_SLOT_HEADER_SIZE + header.size;
            continue;
        }
        if(header.magic_number != STORAGE_ERASED_WORD) return KeloHalCryptoStatusFail; /* cannot walk past it */
        break;
    }
    /* A header that ends exactly at the bound is refused too, even for a key without data. */
    if(position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE >= end) return KeloHalCryptoStatusStorageFull;
    /* With the header ending at 0x3FF0 in the first partition, 15 bytes remain before 0x3FFF, so a
       16-byte key is refused. */
    if(position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE + length > end) {
        KELO_LOG_E(TAG, "Key exceeds storage limits");
        return KeloHalCryptoStatusStorageFull;
    }
    /* An erased header does not prove that the bytes after it are erased, and programming over
       used flash would spoil the data. */
    KeloHalCryptoStatus status = storage_check_erased(position, KELO_HAL_CRYPTO_SLOT_HEADER_SIZE + length);
    if(status != KeloHalCryptoStatusOk) return status;
    *place = position;
    return KeloHalCryptoStatusOk;
}

/* Appends the key under its type and id. Flags take no part in the duplicate test, so a raw and a
   wrapped key of the same type cannot share an id. */
KeloHalCryptoStatus kelo_hal_crypto_storage_write_ex(const KeloHalCryptoKey* key, KeloHalCryptoPartition partition,
                                                     uint32_t id, KeloHalCryptoKeySlot* slot_out) {
    kelo_check(key);
    storage_check_partition(partition);
    kelo_check(key->length <= KELO_HAL_CRYPTO_KEY_DATA_SIZE);
    if(kelo_hal_crypto_storage_get_access_mode() != KeloHalCryptoStorageAccessModeReadWrite) {
        return KeloHalCryptoStatusErrorAccess;
    }
    uint32_t position = 0;
    KeloHalCryptoStatus status = storage_find_place(partition, key->type, id, key->length, &position);
    if(status == KeloHalCryptoStatusDuplicate) {
        KELO_LOG_E(TAG, "Key with type %d and id 0x%08lx already exists", (int)key->type, (unsigned long)id);
        return status;
    }
    if(status == KeloHalCryptoStatusStorageFull) {
        KELO_LOG_E(TAG, "No free space for key storage");
        return status;
    }
    if(status != KeloHalCryptoStatusOk) {
        KELO_LOG_E(TAG, "Failed to find a clean place for key storage: %d", (int)status);
        return status;
    }

    KeloHalCryptoKeySlotHeader header = {
        .magic_number = KELO_HAL_CRYPTO_SLOT_MAGIC,
        .reserved = 0xFFFF,
        .size = key->length,
        .type = (uint32_t)key->type,
        .flags = (uint32_t)key->flags,
        .id = id,
        .reserved1 = 0xFFFFFFFFu,
    };
    /* Computed last, because it covers header fields that must already have their final values. */
    header.crc32 = storage_crc(&header, key->data);
    /* Filled before the flash is touched, so the caller also learns the intended place when the
       write or the read-back fails. */
    if(slot_out) {
        slot_out->header = header;
        slot_out->address =
            (KeloHalCryptoKeyAddress){.partition = partition, .offset = position - storage_start[partition]};
    }
    /* The header goes first: if the data write is cut short, the slot still has a size to step
       over and fails its CRC, so the key can be written again behind it. */
    status = storage_flash_write(position, &header, sizeof(header), false);
    if(status == KeloHalCryptoStatusOk && key->length) {
        status = storage_flash_write(position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE, key->data, key->length, false);
    }
    if(status != KeloHalCryptoStatusOk) return status;

    /* read back what the slot holds now */
    KeloHalCryptoKey* back = malloc(sizeof(KeloHalCryptoKey));
    KeloHalCryptoKeySlotHeader written;
    status = storage_flash_read(position, &written, sizeof(written));
    if(status == KeloHalCryptoStatusOk && key->length) {
        status = storage_flash_read(position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE, back->data, key->length);
    }
    /* Compares against the caller's key and the header built above, so bits that did not take in
       flash give FailWrite. The slot stays in place either way. */
    if(status == KeloHalCryptoStatusOk &&
       (memcmp(&written, &header, sizeof(header)) != 0 || memcmp(back->data, key->data, key->length) != 0)) {
        KELO_LOG_E(TAG, "Failed to write key\r\n");
        status = KeloHalCryptoStatusFailWrite;
    }
    /* The read-back buffer holds a copy of the key, hence the wiping free instead of a plain one. */
    kelo_hal_crypto_key_free(back);
    return status;
}

KeloHalCryptoStatus kelo_hal_crypto_storage_write(const KeloHalCryptoKey* key, KeloHalCryptoPartition partition,
                                                  uint32_t id) {
    return kelo_hal_crypto_storage_write_ex(key, partition, id, NULL);
}

KeloHalCryptoStatus kelo_hal_crypto_storage_wipe(KeloHalCryptoPartition partition) {
    storage_check_partition(partition);
    if(kelo_hal_crypto_storage_get_access_mode() != KeloHalCryptoStorageAccessModeReadWrite) {
        return KeloHalCryptoStatusErrorAccess;
    }
    uint32_t start = storage_start[partition];
    /* The end values are one below the region size, so adding 1 erases whole regions: 0x4000 bytes
       for the first partition and 0x1000 for the second. */
    return storage_flash_write(start, NULL, storage_end[partition] - start + 1, true);
}

/* Reads the counter anew on each call with nothing cached, so a changed mode applies to the next
   write or wipe. */
KeloHalCryptoStorageAccessMode kelo_hal_crypto_storage_get_access_mode(void) {
    Nvm* nvm = kelo_record_open(RECORD_NVM);
    uint32_t value = KeloHalCryptoStorageAccessModeReadWrite;
    /* A counter that cannot be read and a value beyond ReadWrite are handled alike. */
    if(!nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value) || value > KeloHalCryptoStorageAccessModeReadWrite) {
        /* a new device is writable until it is protected */
        value = KeloHalCryptoStorageAccessModeReadWrite;
    }
    kelo_record_close(RECORD_NVM);
    return (KeloHalCryptoStorageAccessMode)value;
}

/* Stores the mode in NVM, where the check in write and wipe finds it; reading keys does not depend
   on it. */
KeloHalCryptoStatus kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessMode mode) {
    Nvm* nvm = kelo_record_open(RECORD_NVM);
    bool written = nvm_write_counter(nvm, NvmKeyCryptoAccessMode, mode);
    kelo_record_close(RECORD_NVM);
    return written ? KeloHalCryptoStatusOk : KeloHalCryptoStatusFail;
}
