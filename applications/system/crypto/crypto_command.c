/* The "crypto" command. The argument text is copied once into a buffer of the command's own,
 * wiped at the end (a write carries key bytes), and taken apart word by word there. */
#include "crypto_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "sl_si91x_common_flash.h"
#include "toolbox/strint.h"
#include "wifi/wifi.h"

#define CRYPTO_COMMAND "crypto"
/* Both partitions together, 0x0000 to 0x4FFF. It has to stay a multiple of CRYPTO_DUMP_BLOCK, as
   the dump reads whole blocks: 0x5000 / 1024 = 20 reads. */
#define CRYPTO_AREA_SIZE 0x5000u
#define CRYPTO_DUMP_BLOCK 1024u
#define CRYPTO_LINE_BYTES 32u
#define CRYPTO_DEFAULT_SUBJECT "CN=Default Subject, O=Default Org, C=Default Country"
/* Characters dropped around words. Only the space also ends a word, see crypto_args_word. */
#define CRYPTO_TRIM " \n\r\t"

static const char* const crypto_partition_names[KeloHalCryptoPartitionMax] = {"partition_main", "partition_user"};
/* Flash addresses by partition number. The ends are inclusive, so the main partition has 0x4000
   bytes and the user partition 0x1000, and together they fill CRYPTO_AREA_SIZE without a gap. */
static const uint32_t crypto_partition_starts[KeloHalCryptoPartitionMax] = {0x0000, 0x4000};
static const uint32_t crypto_partition_ends[KeloHalCryptoPartitionMax] = {0x3FFF, 0x4FFF};

/* Indexed by the key type's number, so the order here must follow the enum;
   crypto_command_show_type does the range check. */
static const char* const crypto_type_names[KeloHalCryptoKeyTypeMax] = {
    "KeloHalCryptoKeyTypeAes128",         "KeloHalCryptoKeyTypeAes192",
    "KeloHalCryptoKeyTypeAes256",         "KeloHalCryptoKeyTypeHmacSha1",
    "KeloHalCryptoKeyTypeHmacSha256",     "KeloHalCryptoKeyTypeHmacSha384",
    "KeloHalCryptoKeyTypeHmacSha512",     "KeloHalCryptoKeyTypeEcdsaPriv224",
    "KeloHalCryptoKeyTypeEcdsaPriv256",   "KeloHalCryptoKeyTypeEcdsaPub224",
    "KeloHalCryptoKeyTypeEcdsaPub256",    "KeloHalCryptoKeyTypeCsrDerEcdsa256",
    "KeloHalCryptoKeyTypeCrtDerEcdsa256", "KeloHalCryptoKeyTypeMatterAttestation",
    "KeloHalCryptoKeyTypeMatterSetup",    "KeloHalCryptoKeyTypeMatterDeviceInfo",
};

#define USAGE_PARTITION "<partition> 0-partition_main, 1-partition_user\r\n"
#define USAGE_WRITE "<partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n"
#define USAGE_READ "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n"
#define USAGE_GEN_EMPTY "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n"
#define USAGE_GEN "<partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash.\r\n"
#define USAGE_GEN_CSR "<partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash.\r\n"
#define USAGE_LIST "<partition> List keys from NWP flash.\r\n"
#define USAGE_PROTECT "<readonly: 0 or 1>\r\n"

/* ---- the argument text ------------------------------------------------------------------- */

typedef struct {
    char* text; /* the command's own copy, wiped and freed at the end */
    /* Length without the terminator; the buffer is one byte longer. */
    size_t size;
    /* Points into text and only moves forward. It advances past a word once that word has been
       accepted, so after a failed parse it still stands on the word that was refused. */
    char* cursor;
} CryptoArgs;

/* The writes go through a volatile pointer because a plain memset just before free may be dropped
   by the compiler as having no effect. */
static void crypto_wipe(void* data, size_t size) {
    volatile uint8_t* p = data;
    while(size--) *p++ = 0;
}

/* strchr also finds the terminator of the set itself, so '\0' has to be excluded; otherwise
   crypto_args_skip would run past the end of the text. */
static bool crypto_is_trim(char c) {
    return c != '\0' && strchr(CRYPTO_TRIM, c) != NULL;
}

static void crypto_args_skip(CryptoArgs* args) {
    while(crypto_is_trim(*args->cursor)) args->cursor++;
}

/* Skips leading blanks first, so a line of nothing but blanks counts as empty. */
static bool crypto_args_empty(CryptoArgs* args) {
    crypto_args_skip(args);
    return *args->cursor == '\0';
}

/* The next word's length (up to a space or the end). */
static size_t crypto_args_word(CryptoArgs* args) {
    /* The cursor is left at the start of the word and the length is relative to it; the caller
       moves on by that length once it accepts the word. */
    crypto_args_skip(args);
    size_t length = 0;
    while(args->cursor[length] != '\0' && args->cursor[length] != ' ') length++;
    return length;
}

/* A number that takes its whole word, in `base`, at most `max`. */
static bool crypto_args_number(CryptoArgs* args, uint8_t base, uint32_t max, uint32_t* value) {
    /* Zero length means the text has run out, which makes a missing argument fail like a malformed
       one. */
    size_t length = crypto_args_word(args);
    /* Signs are turned away before the conversion, so "-1" or "+1" never reaches the parser. */
    if(length == 0 || args->cursor[0] == '-' || args->cursor[0] == '+') return false;
    char* end = NULL;
    uint32_t parsed;
    if(strint_to_uint32(args->cursor, &end, &parsed, base) != StrintParseNoError) return false;
    /* The conversion has to end exactly where the word ends. For "12x" the word has 3 characters
       but the number ends after 2, so it is refused. The value and the cursor are left untouched
       on failure. */
    if(end != args->cursor + length || parsed > max) return false;
    *value = parsed;
    args->cursor += length;
    return true;
}

/* Takes both letter cases; -1 marks anything else, so callers must test the sign before they
   combine digits. */
static int crypto_hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The next word as exactly `count` bytes of hexadecimal text. */
static bool crypto_args_hex_bytes(CryptoArgs* args, uint8_t* bytes, size_t count) {
    size_t length = crypto_args_word(args);
    /* The length is settled before any digit is read, so the loop stays inside the word. Two bytes
       need exactly four digits: neither "0aF" nor "0aFF0" passes. */
    if(length != count * 2) return false;
    for(size_t i = 0; i < count; i++) {
        int high = crypto_hex_digit(args->cursor[2 * i]);
        int low = crypto_hex_digit(args->cursor[2 * i + 1]);
        /* Bytes before the bad digit are already in the output by now, so a caller that handles
           key material has to wipe the buffer after a failure too. */
        if(high < 0 || low < 0) return false;
        /* For "A5" high is 10 and low is 5, giving 0xA5. */
        bytes[i] = (uint8_t)(high << 4 | low);
    }
    args->cursor += length;
    return true;
}

/* The rest of the line, trimmed at both ends (in place). */
static const char* crypto_args_rest(CryptoArgs* args) {
    /* Blanks inside the text are kept, so a subject name of several words comes back whole: " CN=a
       b \r\n" gives "CN=a b". The result points into the command's own buffer and lasts only as
       long as that does. */
    crypto_args_skip(args);
    size_t length = strlen(args->cursor);
    while(length > 0 && crypto_is_trim(args->cursor[length - 1])) args->cursor[--length] = '\0';
    return args->cursor;
}

/* ---- output ------------------------------------------------------------------------------ */

static void crypto_print_status(KeloHalCryptoStatus status) {
    /* Each text ends in \r and puts adds the \n, so this always finishes the current terminal
       line. Callers print their prefix without a line end first. */
    switch(status) {
    case KeloHalCryptoStatusOk:
        puts("Success\r");
        break;
    case KeloHalCryptoStatusFail:
        puts("Fail\r");
        break;
    case KeloHalCryptoStatusFailWrite:
        puts("Write error\r");
        break;
    case KeloHalCryptoStatusStorageFull:
        puts("Storage full\r");
        break;
    case KeloHalCryptoStatusDuplicate:
        puts("Duplicate key\r");
        break;
    case KeloHalCryptoStatusNotFound:
        puts("Key not found\r");
        break;
    case KeloHalCryptoStatusErrorCrc:
        puts("CRC error\r");
        break;
    case KeloHalCryptoStatusErrorAccess:
        puts("Access denied\r");
        break;
    /* Statuses without a text of their own land here, among them InvalidParameter and Unavailable;
       callers that can meet those and want a clearer message test for them before coming here. */
    default:
        puts("Unknown error\r");
        break;
    }
}

static const char* crypto_command_show_type(uint32_t type) {
    /* The type may come straight from flash or from the user, so it is checked before it is used
       as an index. */
    return type < KeloHalCryptoKeyTypeMax ? crypto_type_names[type] : "Unknown type";
}

/* Prints the closing status line and the RET line that goes with it, so a caller that ends here
   must not print a RET of its own. Partition 0, type 8 and id 0x1A give "Key 0:8:1A write SUCCESS"
   and "RET: 0". */
static void crypto_show_status(KeloHalCryptoStatus status, const KeloHalCryptoKeySlot* slot, const char* name) {
    kelo_check(slot && name);
    if(status == KeloHalCryptoStatusOk) {
        printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", (int)slot->address.partition, (int)slot->header.type,
               (unsigned long)slot->header.id, name);
        return;
    }
    printf("Key %d:%d:%lX %s ERROR: ", (int)slot->address.partition, (int)slot->header.type,
           (unsigned long)slot->header.id, name);
    crypto_print_status(status);
    puts("RET: 1\r");
}

/* `arg` is where parsing stopped (never for write, whose text holds key bytes). */
static void crypto_usage(const char* usage, const char* arg) {
    /* An argument that is empty because the text ran out is passed on as NULL, the same as no
       argument. */
    cli_print_usage(CRYPTO_COMMAND, usage, arg && *arg ? arg : NULL);
    puts("RET: 1\r");
}

static void crypto_command_print_usage(void) {
    puts("Usage:\r");
    puts("crypto <cmd> <args>\r");
    puts("Cmd list:\r");
    puts("\tcrypto protect <readonly: 0 or 1> Set or clear crypto storage read-only mode.\r");
    puts("\tcrypto wipe <partition> Clear crypto storage.\r");
    puts("\tcrypto dump Dump crypto storage.\r");
    puts("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r");
    puts("\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> Write key to NWP flash\r");
    puts("\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash\r");
    puts("\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash\r");
    puts("\tcrypto list <partition> List keys from NWP flash\r");
    puts("\t\t<partition> 0-partition_main, 1-partition_user.\r");
}

/* Key material that is shown as its type and length only: private, AES and HMAC keys, and the
 * Matter attestation private key. Public keys, certificates, requests and records are shown. */
static bool crypto_is_secret(uint32_t type, uint32_t id) {
    /* The comparison relies on the enum's order: the AES, HMAC and private ECDSA types all have to
       stay at or below EcdsaPriv256. A new secret type placed after it would be printed in clear
       unless it is added here. For the Matter attestation type the id decides, and only id 0 is
       secret. */
    return type <= KeloHalCryptoKeyTypeEcdsaPriv256 || (type == KeloHalCryptoKeyTypeMatterAttestation && id == 0);
}

/* Rows of 32 bytes as "%08lx: " and "%02x " each, the offset counting on from `*offset`. */
static void crypto_print_bytes(const uint8_t* data, size_t size, uint32_t* offset, const uint8_t* hidden) {
    /* The offset belongs to the caller so that a dump can go on over several blocks. A row starts
       at a multiple of 32 and is closed after its last byte: offset 0x20 prints "00000020: " and
       the line ends after 0x3f. A final row that is shorter stays open, and the caller ends it. */
    for(size_t i = 0; i < size; i++) {
        if(*offset % CRYPTO_LINE_BYTES == 0) printf("%08lx: ", (unsigned long)*offset);
        /* `hidden` runs parallel to `data`, one flag for each byte; NULL shows everything. A
           hidden byte takes the same three columns, so the rows stay aligned. */
        if(hidden && hidden[i]) {
            printf("** ");
        } else {
            printf("%02x ", data[i]);
        }
        (*offset)++;
        if(*offset % CRYPTO_LINE_BYTES == 0) puts("\r");
    }
}

/* Fills in only what the status line prints: partition, type and id. Callers use it after a
   storage call to report the slot that was asked for, whatever the call left in the structure. */
static void crypto_slot_preset(KeloHalCryptoKeySlot* slot, uint32_t partition, uint32_t type, uint32_t id) {
    memset(slot, 0, sizeof(*slot));
    slot->address.partition = (KeloHalCryptoPartition)partition;
    slot->header.type = type;
    slot->header.id = id;
}

/* ---- sub-commands ------------------------------------------------------------------------ */

/* The secret slots of the area, for the dump: data ranges found by walking the headers of both
 * partitions (a slot whose check fails still gives its size). */
typedef struct {
    /* Absolute flash address of the key data, just after the slot's header. */
    uint32_t start;
    uint16_t size;
    uint32_t type;
} CryptoSecretRange;
/* The caller's array must have room for this many entries. */
#define CRYPTO_SECRET_RANGES_MAX 256u

static size_t crypto_find_secrets(CryptoSecretRange* ranges) {
    size_t count = 0;
    for(uint32_t partition = 0; partition < KeloHalCryptoPartitionMax; partition++) {
        uint32_t position = crypto_partition_starts[partition];
        /* The end is inclusive and the comparison strict, so a header is read only where it fits
           before the partition's last byte. */
        while(position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE < crypto_partition_ends[partition]) {
            KeloHalCryptoKeySlotHeader header;
            if(sl_si91x_command_to_read_common_flash(position, sizeof(header), (uint8_t*)&header) != SL_STATUS_OK) break;
            /* Slots lie back to back from the start of the partition, so the first place without
               the magic number, or with a size no key can have, ends the walk. The break leaves
               only this partition; the other one is still searched. */
            if(header.magic_number != KELO_HAL_CRYPTO_SLOT_MAGIC || header.size > KELO_HAL_CRYPTO_KEY_DATA_SIZE) break;
            uint32_t data = position + KELO_HAL_CRYPTO_SLOT_HEADER_SIZE;
            if(crypto_is_secret(header.type, header.id) && count < CRYPTO_SECRET_RANGES_MAX) {
                ranges[count++] = (CryptoSecretRange){.start = data, .size = header.size, .type = header.type};
            }
            /* The next header follows the data directly. Even a slot of size 0 moves the position
               on by a header, so the loop always ends. */
            position = data + header.size;
        }
    }
    return count;
}

static void crypto_command_dump(CryptoArgs* args) {
    (void)args;
    CryptoSecretRange* ranges = malloc(sizeof(CryptoSecretRange) * CRYPTO_SECRET_RANGES_MAX);
    /* The whole area is searched before the first block is printed, since a key's header may lie
       in an earlier block than its data. */
    size_t secrets = crypto_find_secrets(ranges);
    uint8_t* block = malloc(CRYPTO_DUMP_BLOCK);
    uint8_t* hidden = malloc(CRYPTO_DUMP_BLOCK);
    uint32_t offset = 0;
    bool ok = true;
    for(uint32_t address = 0; address < CRYPTO_AREA_SIZE; address += CRYPTO_DUMP_BLOCK) {
        sl_status_t status = sl_si91x_command_to_read_common_flash(address, CRYPTO_DUMP_BLOCK, block);
        if(status != SL_STATUS_OK) {
            printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", (unsigned long)status);
            puts("RET: 1\r");
            ok = false;
            break;
        }
        /* The flags belong to one block, so they start from zero each time round. */
        memset(hidden, 0, CRYPTO_DUMP_BLOCK);
        for(size_t r = 0; r < secrets; r++) {
            for(uint32_t a = ranges[r].start; a < ranges[r].start + ranges[r].size; a++) {
                /* Compared by absolute address because a key may cross a block boundary. Data of
                   32 bytes at 0x3F0 hides the last 16 bytes of the first block and the first 16 of
                   the second. */
                if(a >= address && a < address + CRYPTO_DUMP_BLOCK) hidden[a - address] = 1;
            }
        }
        printf("Read data from NWP flash address:: 0x%08lx\r\n", (unsigned long)address);
        /* A block is 32 full rows, so each one ends with its line closed and the next heading
           starts on a fresh line. */
        crypto_print_bytes(block, CRYPTO_DUMP_BLOCK, &offset, hidden);
    }
    /* After a read error RET: 1 has already been printed, so both the list and RET: 0 are left
       out. */
    if(ok) {
        for(size_t r = 0; r < secrets; r++) {
            printf("Not shown: 0x%08lx, %u bytes of %s\r\n", (unsigned long)ranges[r].start, (unsigned)ranges[r].size,
                   crypto_command_show_type(ranges[r].type));
        }
        puts("RET: 0\r");
    }
    /* The stars exist only in the output; the block itself still holds the key bytes of the last
       read. */
    crypto_wipe(block, CRYPTO_DUMP_BLOCK);
    free(block);
    free(hidden);
    free(ranges);
}

static void crypto_command_wipe(CryptoArgs* args) {
    uint32_t partition;
    /* The second test also protects the name table, which is indexed with this number below. */
    if(!crypto_args_number(args, 10, UINT16_MAX, &partition) || partition >= KeloHalCryptoPartitionMax) {
        crypto_usage(USAGE_PARTITION, args->cursor);
        return;
    }
    KeloHalCryptoStatus status = kelo_hal_crypto_storage_wipe((KeloHalCryptoPartition)partition);
    if(status == KeloHalCryptoStatusOk) {
        printf("Wipe NWP flash %s\r\n", crypto_partition_names[partition]);
        puts("RET: 0\r");
        return;
    }
    printf("Error: Failed to wipe NWP flash %s: ", crypto_partition_names[partition]);
    crypto_print_status(status);
    puts("RET: 1\r");
}

/* Parses "<partition>" with the usage for a bad one. */
static bool crypto_read_partition(CryptoArgs* args, uint32_t* partition) {
    /* The value may already be set when this returns false, as the range is tested after parsing;
       use it only on true. */
    return crypto_args_number(args, 10, UINT16_MAX, partition) && *partition < KeloHalCryptoPartitionMax;
}

static void crypto_command_write(CryptoArgs* args) {
    uint32_t partition, type, id, wrap, size;
    /* The words are read in order and the chain stops at the first bad one, so none of the five
       values may be used unless all were accepted. The id and the wrap flag are hexadecimal, the
       others decimal. */
    if(crypto_args_empty(args) || !crypto_read_partition(args, &partition) ||
       !crypto_args_number(args, 10, UINT32_MAX, &type) || !crypto_args_number(args, 16, UINT32_MAX, &id) ||
       !crypto_args_number(args, 16, UINT32_MAX, &wrap) || !crypto_args_number(args, 10, UINT16_MAX, &size)) {
        crypto_usage(USAGE_WRITE, NULL);
        return;
    }
    /* Settled before the allocation, so the buffer is never empty and never larger than a slot can
       hold. */
    if(size < 1 || size > KELO_HAL_CRYPTO_KEY_DATA_SIZE) {
        puts("Invalid data length\r");
        crypto_usage(USAGE_WRITE, NULL);
        return;
    }
    uint8_t* data = malloc(size);
    /* Called for its trimming alone. A word ends only at a space, so a trailing "\r\n" would count
       towards its length: one byte given as "A5\r\n" would measure 4 instead of 2 and be refused. */
    crypto_args_rest(args);
    /* The result is kept instead of returning at once, so that the wipe and free below happen on
       every path. */
    bool parsed = crypto_args_hex_bytes(args, data, size);
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoStatus status = KeloHalCryptoStatusInvalidParameter;
    if(parsed) status = kelo_hal_crypto_key_init_raw(&key, (KeloHalCryptoKeyType)type, data, size);
    crypto_wipe(data, size);
    free(data);
    if(!parsed) {
        crypto_usage(USAGE_WRITE, NULL);
        return;
    }
    if(status != KeloHalCryptoStatusOk) {
        puts("Invalid data length for selected key type\r");
        crypto_usage(USAGE_WRITE, NULL);
        return;
    }
    /* Any value other than 0 asks for wrapping. */
    if(wrap != 0) {
        puts("Wrapping the key\r");
        KeloHalCryptoKey* wrapped = NULL;
        status = kelo_hal_crypto_wrap_key(key, &wrapped);
        if(status != KeloHalCryptoStatusOk) {
            if(status == KeloHalCryptoStatusUnavailable) {
                puts("Key wrapping is unavailable on this device\r");
            } else {
                printf("Wrapping failed: %d\r\n", (int)status);
            }
            kelo_hal_crypto_key_free(key);
            crypto_usage(USAGE_WRITE, NULL);
            return;
        }
        /* From here on the wrapped key takes the plain one's place, which leaves a single key to
           free at the end. */
        kelo_hal_crypto_key_free(key);
        key = wrapped;
    }
    KeloHalCryptoKeySlot slot;
    crypto_slot_preset(&slot, partition, type, id);
    status = kelo_hal_crypto_storage_write_ex(key, (KeloHalCryptoPartition)partition, id, &slot);
    /* Set again after the write, so the status line shows the partition, type and id as typed. */
    crypto_slot_preset(&slot, partition, type, id);
    crypto_show_status(status, &slot, "write");
    kelo_hal_crypto_key_free(key);
}

static void crypto_command_read(CryptoArgs* args) {
    uint32_t partition, type, id;
    if(!crypto_read_partition(args, &partition)) {
        crypto_usage(USAGE_PARTITION, args->cursor);
        return;
    }
    if(!crypto_args_number(args, 10, UINT32_MAX, &type) || !crypto_args_number(args, 16, UINT32_MAX, &id)) {
        crypto_usage(USAGE_READ, args->cursor);
        return;
    }
    KeloHalCryptoKeySlot slot;
    /* The slot is filled in before the call and again on failure; on success the header read from
       storage is what gets printed. */
    crypto_slot_preset(&slot, partition, type, id);
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoStatus status = KeloHalCryptoStatusInvalidParameter;
    if(type < KeloHalCryptoKeyTypeMax) {
        status = kelo_hal_crypto_storage_read_ex(&key, &slot, (KeloHalCryptoPartition)partition,
                                                 (KeloHalCryptoKeyType)type, id);
    } else {
        /* A type beyond the enum is reported as not found without asking the storage, which keeps
           the cast above within the enum. */
        status = KeloHalCryptoStatusNotFound;
    }
    if(status == KeloHalCryptoStatusOk) {
        const KeloHalCryptoKeySlotHeader* h = &slot.header;
        printf("partition: %d\r\n", (int)slot.address.partition);
        printf("magic_number: 0x%08lx\r\n", (unsigned long)h->magic_number);
        printf("key_reserved: 0x%04X\r\n", (unsigned)h->reserved);
        printf("key_size: %d\r\n", (int)h->size);
        printf("key_type: %ld\r\n", (long)h->type);
        printf("key_type_name: %s\r\n", crypto_command_show_type(h->type));
        printf("key_flags: 0x%08lX\r\n", (unsigned long)h->flags);
        printf("key_id: 0x%08lX\r\n", (unsigned long)h->id);
        printf("key_reserved1: 0x%08lX\r\n", (unsigned long)h->reserved1);
        printf("key_crc32: 0x%08lX\r\n", (unsigned long)h->crc32);
        puts("key_data:\r");
        /* Judged by the stored header, not by what was typed. The rest of the header is printed
           either way. */
        if(crypto_is_secret(h->type, h->id)) {
            printf("(not shown: %s, %u bytes)\r\n", crypto_command_show_type(h->type), (unsigned)key->length);
        } else {
            uint32_t offset = 0;
            crypto_print_bytes(key->data, key->length, &offset, NULL);
        }
        /* Closes the last row of bytes, which is open unless the length is a multiple of 32. */
        puts("\r");
        kelo_hal_crypto_key_free(key);
    } else {
        crypto_slot_preset(&slot, partition, type, id);
    }
    crypto_show_status(status, &slot, "read");
}

/* Stores `key` under the partition and id and prints its status line; the result. */
static KeloHalCryptoStatus crypto_store(const KeloHalCryptoKey* key, uint32_t partition, uint32_t id, const char* name,
                                        bool show) {
    KeloHalCryptoKeySlot slot;
    KeloHalCryptoStatus status = kelo_hal_crypto_storage_write_ex(key, (KeloHalCryptoPartition)partition, id, &slot);
    crypto_slot_preset(&slot, partition, key->type, id);
    if(show) crypto_show_status(status, &slot, name);
    return status;
}

static void crypto_command_gen(CryptoArgs* args) {
    uint32_t partition, type, id, wrap;
    /* An empty line gets a usage text of its own; from the next step on, the usage shows the word
       where parsing stopped. */
    if(crypto_args_empty(args)) {
        crypto_usage(USAGE_GEN_EMPTY, NULL);
        return;
    }
    if(!crypto_read_partition(args, &partition)) {
        crypto_usage(USAGE_PARTITION, args->cursor);
        return;
    }
    if(!crypto_args_number(args, 10, UINT32_MAX, &type) || !crypto_args_number(args, 16, UINT32_MAX, &id) ||
       !crypto_args_number(args, 16, UINT32_MAX, &wrap)) {
        crypto_usage(USAGE_GEN, args->cursor);
        return;
    }
    KeloHalCryptoKey* key = NULL;
    /* InvalidParameter is the starting value so that a type beyond the enum, for which the
       generator is never called, ends in the same "Unsupported key type" message as one the
       generator refuses. */
    KeloHalCryptoStatus status = KeloHalCryptoStatusInvalidParameter;
    if(type < KeloHalCryptoKeyTypeMax) status = kelo_hal_crypto_gen_random_key(&key, (KeloHalCryptoKeyType)type);
    if(status == KeloHalCryptoStatusInvalidParameter) {
        printf("Error: Unsupported key type: %ld\r\n", (long)type);
        puts("RET: 1\r");
        return;
    }
    if(status != KeloHalCryptoStatusOk) {
        printf("Error: Failed to generate random buffer:: %d\r\n", (int)status);
        puts("RET: 1\r");
        return;
    }
    /* A private ECDSA key also gets its public half stored, under the same partition and id; the
       two are told apart by type. This has to come before the wrapping, which replaces `key`,
       because the public key is derived from the plain one. */
    if(type == KeloHalCryptoKeyTypeEcdsaPriv224 || type == KeloHalCryptoKeyTypeEcdsaPriv256) {
        KeloHalCryptoKey* pub = NULL;
        if(kelo_hal_crypto_gen_asymmetric_pub_key(key, &pub) != KeloHalCryptoStatusOk) {
            puts("Error: Failed to generate public key\r");
        } else {
            if(crypto_store(pub, partition, id, "write", false) != KeloHalCryptoStatusOk) {
                puts("Error: Failed to write public key\r");
                crypto_store(pub, partition, id, "write", true);
            } else {
                puts("Generated public key successfully\r");
            }
            kelo_hal_crypto_key_free(pub);
        }
    }
    /* With wrapping asked for, a failure here ends the command before the private key is written,
       so it is not stored unwrapped. */
    if(wrap != 0) {
        KeloHalCryptoKey* wrapped = NULL;
        status = kelo_hal_crypto_wrap_key(key, &wrapped);
        if(status != KeloHalCryptoStatusOk) {
            puts(status == KeloHalCryptoStatusUnavailable ? "Error: Key wrapping is unsupported\r"
                                                          : "Error: Key wrapping failed\r");
            kelo_hal_crypto_key_free(key);
            puts("RET: 1\r");
            return;
        }
        kelo_hal_crypto_key_free(key);
        key = wrapped;
    }
    KeloHalCryptoKeySlot slot;
    status = kelo_hal_crypto_storage_write_ex(key, (KeloHalCryptoPartition)partition, id, &slot);
    /* The type is the one typed, which is also the type the key was generated for. */
    crypto_slot_preset(&slot, partition, type, id);
    puts(status == KeloHalCryptoStatusOk ? "Generated private key successfully\r" : "Error: Failed to write private key\r");
    crypto_show_status(status, &slot, "write");
    kelo_hal_crypto_key_free(key);
}

/* Makes a fresh P-256 key pair and stores up to three items under one id: the public key, the
   signing request and, last, the private key. Each item prints its own status line, so a
   successful run shows RET: 0 three times. */
static void crypto_command_gen_csr(CryptoArgs* args) {
    uint32_t partition, id, reserved;
    if(!crypto_read_partition(args, &partition)) {
        crypto_usage(USAGE_PARTITION, args->cursor);
        return;
    }
    if(!crypto_args_number(args, 16, UINT32_MAX, &id) || !crypto_args_number(args, 16, UINT32_MAX, &reserved)) {
        crypto_usage(USAGE_GEN_CSR, args->cursor);
        return;
    }
    /* The subject is everything after the third word, spaces included, so it must come last on the
       line. If it is missing, the default text is used and the command goes on. */
    const char* subject = crypto_args_rest(args);
    if(*subject == '\0') {
        puts("Warning: Subject name is required for CSR generation\r");
        subject = CRYPTO_DEFAULT_SUBJECT;
        printf("Using default subject name: %s\r\n", subject);
    }
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoStatus status = kelo_hal_crypto_gen_random_key(&key, KeloHalCryptoKeyTypeEcdsaPriv256);
    if(status != KeloHalCryptoStatusOk) {
        printf("Error: Failed to generate random key: %d\r\n", (int)status);
        puts("RET: 1\r");
        return;
    }
    KeloHalCryptoKey* pub = NULL;
    if(kelo_hal_crypto_gen_asymmetric_pub_key(key, &pub) != KeloHalCryptoStatusOk) {
        puts("Error: Failed to generate public key\r");
        /* No status line has been printed for this step, so the RET line is written here. The
           failed stores below leave it out, because crypto_store has already printed one. */
        puts("RET: 1\r");
        kelo_hal_crypto_key_free(key);
        return;
    }
    status = crypto_store(pub, partition, id, "write pub key", true);
    kelo_hal_crypto_key_free(pub);
    if(status != KeloHalCryptoStatusOk) {
        puts("Error: Failed to save public key\r");
        kelo_hal_crypto_key_free(key);
        return;
    }
    puts("Generated public key successfully\r");
    KeloHalCryptoKey* csr = NULL;
    /* The request is made with the plain private key, so this too has to happen before the
       wrapping further down. */
    if(kelo_hal_crypto_gen_csr_der_ecdsa256(key, &csr, subject) != KeloHalCryptoStatusOk) {
        puts("Error: Failed to generate CSR\r");
        puts("RET: 1\r");
        kelo_hal_crypto_key_free(key);
        return;
    }
    status = crypto_store(csr, partition, id, "write CSR", true);
    kelo_hal_crypto_key_free(csr);
    if(status != KeloHalCryptoStatusOk) {
        kelo_hal_crypto_key_free(key);
        return;
    }
    puts("Generated CSR successfully\r");
    KeloHalCryptoKey* wrapped = NULL;
    status = kelo_hal_crypto_wrap_key(key, &wrapped);
    if(status == KeloHalCryptoStatusOk) {
        /* On success the plain key is released at once and only the wrapped one goes to the
           storage. */
        kelo_hal_crypto_key_free(key);
        key = wrapped;
    } else if(status == KeloHalCryptoStatusUnavailable) {
        puts("Key wrapping is unsupported\r");
    } else {
        printf("Error wrapping key: %d\r\n", (int)status);
    }
    KeloHalCryptoKeySlot slot;
    status = kelo_hal_crypto_storage_write_ex(key, (KeloHalCryptoPartition)partition, id, &slot);
    /* Names the type outright, as this command makes no other kind of private key. */
    crypto_slot_preset(&slot, partition, KeloHalCryptoKeyTypeEcdsaPriv256, id);
    if(status == KeloHalCryptoStatusOk) puts("Generated private key successfully\r");
    crypto_show_status(status, &slot, "write private key");
    kelo_hal_crypto_key_free(key);
}

static void crypto_command_list(CryptoArgs* args) {
    uint32_t partition;
    if(!crypto_read_partition(args, &partition)) {
        crypto_usage(USAGE_LIST, args->cursor);
        return;
    }
    puts("\t<part>\t<type>\t<id>\r");
    KeloHalCryptoKeyIter iter = kelo_hal_crypto_key_iter_init((KeloHalCryptoPartition)partition);
    KeloHalCryptoKeySlot slot;
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoStatus status;
    /* The iterator hands over a key for each slot it returns, so each one is freed before the next
       is fetched, and only one is held at a time. */
    while((status = kelo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot)) == KeloHalCryptoStatusOk) {
        printf("key:\t%d\t%d\t0x%08lX\r\n", (int)partition, (int)slot.header.type, (unsigned long)slot.header.id);
        kelo_hal_crypto_key_free(key);
        key = NULL;
    }
    /* Both of these statuses mean the iterator has come to the end of the partition, so the
       listing counts as complete; anything else is an error at a certain slot. */
    if(status == KeloHalCryptoStatusStorageFull || status == KeloHalCryptoStatusNotFound) {
        puts("RET: 0\r");
        return;
    }
    /* where the listing stopped: the slot that could not be loaded */
    KeloHalCryptoKeySlotHeader header;
    /* Cleared first because the result of the read is not looked at: if it fails, the line shows
       type 0 and id 0 instead of stack contents. */
    memset(&header, 0, sizeof(header));
    /* The iterator's offset counts from the start of its partition, while the flash command takes
       an address in the whole area. Offset 0x100 in the user partition is read at 0x4100. */
    sl_si91x_command_to_read_common_flash(crypto_partition_starts[partition] + iter.address.offset, sizeof(header),
                                          (uint8_t*)&header);
    crypto_slot_preset(&slot, partition, header.type, header.id);
    crypto_show_status(status, &slot, "read");
}

static void crypto_command_protect(CryptoArgs* args) {
    /* Without an argument the mode is left alone and only reported. */
    if(!crypto_args_empty(args)) {
        uint32_t read_only;
        /* The maximum of 1 leaves 0 and 1 as the accepted values. */
        if(!crypto_args_number(args, 10, 1, &read_only)) {
            crypto_usage(USAGE_PROTECT, args->cursor);
            return;
        }
        KeloHalCryptoStatus status = kelo_hal_crypto_storage_set_access_mode(
            read_only ? KeloHalCryptoStorageAccessModeReadOnly : KeloHalCryptoStorageAccessModeReadWrite);
        if(status != KeloHalCryptoStatusOk) {
            printf("Cannot set write protect flag: ");
            crypto_print_status(status);
            puts("RET: 1\r");
            return;
        }
    }
    /* The mode is asked for again after a change, so the line shows what the storage reports, not
       what was requested. */
    printf("Storage access mode is: ");
    puts(kelo_hal_crypto_storage_get_access_mode() == KeloHalCryptoStorageAccessModeReadOnly ? "read-only\r"
                                                                                             : "read-write\r");
    puts("RET: 0\r");
}

typedef struct {
    const char* name;
    /* Called with the cursor just behind the sub-command's name. The function prints its own
       result and returns normally, so that the cleanup in crypto_command is reached. */
    void (*run)(CryptoArgs* args);
} CryptoSubCommand;

/* A name may be the start of another one, as with gen and gen_csr, because the lookup compares
   lengths as well. */
static const CryptoSubCommand crypto_sub_commands[] = {
    {"dump", crypto_command_dump},   {"wipe", crypto_command_wipe},       {"write", crypto_command_write},
    {"read", crypto_command_read},   {"gen", crypto_command_gen},         {"gen_csr", crypto_command_gen_csr},
    {"list", crypto_command_list},   {"protect", crypto_command_protect},
};

void crypto_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    kelo_check(args);
    CryptoArgs a;
    a.size = kelo_string_size(args);
    /* One byte more for the terminator, on which all the word functions rely to stop. */
    a.text = malloc(a.size + 1);
    memcpy(a.text, kelo_string_get_cstr(args), a.size + 1);
    /* the shell's copy of the line goes as soon as ours is made */
    crypto_wipe((void*)kelo_string_get_cstr(args), a.size);
    /* The reset comes after the wipe, while the old text is still in place to be overwritten; the
       shell is left with an empty string. */
    kelo_string_reset(args);
    a.cursor = a.text;

    /* Held open for the whole sub-command and closed on the single way out below. */
    kelo_record_open(RECORD_WIFI);
    size_t length = crypto_args_word(&a);
    const CryptoSubCommand* sub = NULL;
    for(size_t i = 0; i < sizeof(crypto_sub_commands) / sizeof(crypto_sub_commands[0]); i++) {
        /* Comparing lengths first keeps "gen" from matching "gen_csr" (3 against 7) and the other
           way round. An empty line has length 0, matches nothing and gets the general usage. */
        if(length == strlen(crypto_sub_commands[i].name) && strncmp(a.cursor, crypto_sub_commands[i].name, length) == 0) {
            sub = &crypto_sub_commands[i];
        }
    }
    if(sub) {
        a.cursor += length;
        sub->run(&a);
    } else {
        crypto_command_print_usage();
    }
    kelo_record_close(RECORD_WIFI);
    /* Covers the terminator as well. It uses the saved size and not strlen, since trimming may
       have put earlier terminators into the text. */
    crypto_wipe(a.text, a.size + 1);
    free(a.text);
}
