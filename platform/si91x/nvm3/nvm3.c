/* The store's log, replay, index and repack (layout in nvm3.h). */
#include "nvm3.h"

#include <stdlib.h>
#include <string.h>

#include "toolbox/crc32.h"

#define NVM3_BANK_MAGIC 0x4B42564Eu /* "NVBK" */
/* Four words: the magic, the generation, a word left erased, and the commit word. */
#define NVM3_HEADER_SIZE 16u
#define NVM3_HEADER_COMMIT_OFFSET 12u
/* Going from erased to zero only clears bits, so the commit word can be programmed later without
   another erase. */
#define NVM3_COMMITTED 0u
#define NVM3_ERASED_WORD 0xFFFFFFFFu
#define NVM3_RECORD_MARKER 0xA5u
#define NVM3_RECORD_OVERHEAD 12u /* tag, length, CRC */
#define NVM3_LARGEST_OBJECT 4092u

/* The values are stored in flash as four bits of each record's tag, so changing one would make
   existing logs unreadable. */
typedef enum {
    Nvm3KindNone = 0, /* repack only: no record to add */
    Nvm3KindData = 1,
    Nvm3KindCounter = 2,
    Nvm3KindDeleted = 3,
} Nvm3Kind;

/* One live object in the index. The data stays in flash, and a key has at most one entry. The
   offset counts from the start of the whole area, so it also tells which bank holds the data. */
struct Nvm3Entry {
    uint32_t key;
    uint8_t kind;    /* Nvm3KindData or Nvm3KindCounter */
    uint16_t length; /* data bytes */
    uint32_t offset; /* of the data, from the start of the area */
};

/* ---- Layout ----------------------------------------------------------------------------- */

static size_t nvm3_bank_size(const nvm3_Handle_t* h) {
    /* Opening requires an area of a multiple of two sectors, so one bank can be erased without
       touching the other. */
    return h->init->nvmSize / 2;
}

static uint32_t nvm3_bank_address(const nvm3_Handle_t* h, uint32_t bank) {
    return h->init->nvmAdr + bank * (uint32_t)nvm3_bank_size(h);
}

/* Rounds up to a multiple of four: 5 becomes 8, while 0 and 8 stay. */
static size_t nvm3_pad(size_t length) {
    return (length + 3u) & ~(size_t)3u;
}

/* The bytes a record takes in the log: 20 for 5 data bytes, 12 for a deletion. */
static size_t nvm3_record_size(size_t length) {
    return NVM3_RECORD_OVERHEAD + nvm3_pad(length);
}

/* The marker fills the top byte and the kind sits in bits 20 to 23, so data under key 0x12345 gets
   the tag 0xA5112345. The key must stay below bit 20 or it would change the kind. The marker also
   keeps a tag from equalling the erased word, which ends the log. */
static uint32_t nvm3_tag(Nvm3Kind kind, uint32_t key) {
    return ((uint32_t)NVM3_RECORD_MARKER << 24) | ((uint32_t)kind << 20) | key;
}

/* Writes byte by byte, least significant first, so the flash format does not depend on the
   processor's byte order and the address needs no alignment. */
static void nvm3_put_word(uint8_t* at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}

static uint32_t nvm3_get_word(const uint8_t* at) {
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

/* ---- Flash ------------------------------------------------------------------------------ */

static Ecode_t nvm3_read(const nvm3_Handle_t* h, uint32_t address, void* data, size_t size) {
    return h->init->halHandle->read(address, data, size);
}

/* Programs and reads back: a write that did not take (flash not erased there, a failing
 * part) is a failure, so the store never believes in bytes that are not in flash. */
static Ecode_t nvm3_program_checked(const nvm3_Handle_t* h, uint32_t address, const uint8_t* data, size_t size) {
    if(h->init->halHandle->program(address, data, size) != ECODE_NVM3_OK) return ECODE_NVM3_ERR_WRITE_FAILED;
    /* Compares in small pieces, so the stack use does not grow with the record. */
    uint8_t chunk[64];
    for(size_t done = 0; done < size; done += sizeof(chunk)) {
        size_t n = size - done < sizeof(chunk) ? size - done : sizeof(chunk);
        if(nvm3_read(h, address + (uint32_t)done, chunk, n) != ECODE_NVM3_OK ||
           memcmp(chunk, data + done, n) != 0) {
            return ECODE_NVM3_ERR_WRITE_FAILED;
        }
    }
    return ECODE_NVM3_OK;
}

/* A whole record in a new buffer: tag, length, data zero-padded, CRC. */
static uint8_t* nvm3_record_build(Nvm3Kind kind, uint32_t key, const void* data, size_t length) {
    /* The caller frees the record. */
    size_t size = nvm3_record_size(length);
    uint8_t* record = malloc(size);
    nvm3_put_word(record, nvm3_tag(kind, key));
    /* The unpadded length is stored, so replay can restore the object's exact size. */
    nvm3_put_word(record + 4, (uint32_t)length);
    memset(record + 8, 0, nvm3_pad(length));
    /* A deletion passes a null pointer with length 0, which memcpy must not be given. */
    if(length) memcpy(record + 8, data, length);
    /* Covers everything before it, including the padding, so a tear anywhere in the record shows. */
    nvm3_put_word(record + size - 4, crc32_calc_buffer(0, record, size - 4));
    return record;
}

/* ---- Index ------------------------------------------------------------------------------ */

static struct Nvm3Entry* nvm3_find(const nvm3_Handle_t* h, uint32_t key) {
    /* A linear search. The pointer returned is good only until the index changes, since growing
       may move the array and a deletion moves its last entry. */
    for(size_t i = 0; i < h->count; i++) {
        if(h->entries[i].key == key) return &h->entries[i];
    }
    return NULL;
}

/* Applies one record to the index, both in replay and after an append. A later record for a key
   overwrites the entry, its kind included, which is how the newest record in the log wins. */
static void nvm3_index_put(nvm3_Handle_t* h, Nvm3Kind kind, uint32_t key, size_t length, uint32_t offset) {
    struct Nvm3Entry* entry = nvm3_find(h, key);
    if(kind == Nvm3KindDeleted) {
        /* The last entry fills the gap, so the index is in no particular order. */
        if(entry) *entry = h->entries[--h->count];
        return;
    }
    if(!entry) {
        if(h->count == h->capacity) {
            /* Doubling relies on a capacity of at least 1, which nvm3_open_locked ensures. */
            h->capacity *= 2;
            h->entries = realloc(h->entries, h->capacity * sizeof(*h->entries));
        }
        entry = &h->entries[h->count++];
    }
    entry->key = key;
    entry->kind = (uint8_t)kind;
    entry->length = (uint16_t)length;
    entry->offset = offset;
}

/* ---- Banks ------------------------------------------------------------------------------ */

/* Whether a bank carries a committed header, and its generation. */
static bool nvm3_bank_valid(const nvm3_Handle_t* h, uint32_t bank, uint32_t* generation) {
    uint8_t header[NVM3_HEADER_SIZE];
    if(nvm3_read(h, nvm3_bank_address(h, bank), header, sizeof(header)) != ECODE_NVM3_OK) return false;
    if(nvm3_get_word(header) != NVM3_BANK_MAGIC) return false;
    /* A repack cut short leaves a bank with a good magic but an erased commit word; such a bank is
       ignored. The generation is set only when the result is true. */
    if(nvm3_get_word(header + NVM3_HEADER_COMMIT_OFFSET) != NVM3_COMMITTED) return false;
    *generation = nvm3_get_word(header + 4);
    return true;
}

/* Rebuilds the index from the active bank's log. A record whose CRC fails was torn by a
 * power failure: it is skipped. A tag or length that cannot be a record ends the log; the
 * bank then takes no more records (the next write repacks). */
static void nvm3_replay(nvm3_Handle_t* h) {
    uint32_t base = nvm3_bank_address(h, h->bank);
    size_t size = nvm3_bank_size(h);
    size_t at = NVM3_HEADER_SIZE;
    h->count = 0;
    h->closed = false;
    /* One buffer with room for the largest record serves the whole scan. */
    uint8_t* record = malloc(nvm3_record_size(NVM3_LARGEST_OBJECT));
    while(at + 4 <= size) {
        uint8_t head[8];
        /* Records are multiples of four bytes, so just 4 may remain at the end of the bank;
           reading 8 there would run past it. */
        nvm3_read(h, base + (uint32_t)at, head, at + 8 <= size ? 8 : 4);
        uint32_t tag = nvm3_get_word(head);
        /* Nothing has been programmed here: the log ends normally and appends continue from this
           place. */
        if(tag == NVM3_ERASED_WORD) break;
        uint32_t kind = (tag >> 20) & 0xFu;
        /* A tag with no room for a length gets an impossible one, so the check below closes the
           log. */
        uint32_t length = at + 8 <= size ? nvm3_get_word(head + 4) : NVM3_ERASED_WORD;
        /* The length is limited before its record size is computed and compared with the room
           left, so a damaged length can neither overflow the sum nor the buffer. */
        if((tag >> 24) != NVM3_RECORD_MARKER || kind < Nvm3KindData || kind > Nvm3KindDeleted ||
           length > NVM3_LARGEST_OBJECT || nvm3_record_size(length) > size - at) {
            h->closed = true;
            break;
        }
        size_t record_size = nvm3_record_size(length);
        nvm3_read(h, base + (uint32_t)at, record, record_size);
        /* When a torn record is skipped, the key keeps the value from its previous record. */
        if(crc32_calc_buffer(0, record, record_size - 4) == nvm3_get_word(record + record_size - 4)) {
            /* The data starts 8 bytes into the record, after the tag and length. */
            uint32_t data_offset = base - h->init->nvmAdr + (uint32_t)at + 8;
            nvm3_index_put(h, (Nvm3Kind)kind, tag & NVM3_KEY_MAX, length, data_offset);
        }
        /* Also steps over a torn record, whose length was still plausible, so that records written
           after it are found. */
        at += record_size;
    }
    free(record);
    /* At most the bank size, which keeps the subtraction in nvm3_append from wrapping. */
    h->append = at;
}

/* Copies the live objects, less `skip_key` (when `skip` is set), plus the record of `kind`
 * for `key` into the other bank, then commits it. On any failure the active bank stays the
 * store, unchanged. */
static Ecode_t nvm3_repack_with(nvm3_Handle_t* h, bool skip, Nvm3Kind kind, uint32_t key, const void* data,
                                size_t length) {
    size_t bank_size = nvm3_bank_size(h);
    /* The space needed is added up first, so a store that is too full is refused before anything
       is erased. */
    size_t total = NVM3_HEADER_SIZE;
    for(size_t i = 0; i < h->count; i++) {
        if(skip && h->entries[i].key == key) continue;
        total += nvm3_record_size(h->entries[i].length);
    }
    bool add = kind == Nvm3KindData || kind == Nvm3KindCounter;
    if(add) total += nvm3_record_size(length);
    if(total > bank_size) return ECODE_NVM3_ERR_STORAGE_FULL;

    /* Switches between banks 0 and 1. */
    uint32_t other = 1u - h->bank;
    uint32_t base = nvm3_bank_address(h, other);
    if(h->init->halHandle->erase(base, bank_size) != ECODE_NVM3_OK) return ECODE_NVM3_ERR_ERASE_FAILED;
    uint8_t header[NVM3_HEADER_SIZE];
    nvm3_put_word(header, NVM3_BANK_MAGIC);
    /* One higher than the active bank, so that the next open prefers this copy once both are
       committed. */
    nvm3_put_word(header + 4, h->generation + 1);
    nvm3_put_word(header + 8, NVM3_ERASED_WORD);
    /* Programming all ones changes nothing: the commit word stays erased until the copy is
       complete. */
    nvm3_put_word(header + NVM3_HEADER_COMMIT_OFFSET, NVM3_ERASED_WORD);
    if(nvm3_program_checked(h, base, header, sizeof(header)) != ECODE_NVM3_OK) return ECODE_NVM3_ERR_WRITE_FAILED;

    size_t capacity = h->capacity;
    /* The new index is built apart from the handle's, so a failure half way leaves the handle
       describing the old bank. */
    struct Nvm3Entry* entries = malloc(capacity * sizeof(*entries));
    size_t count = 0;
    size_t at = NVM3_HEADER_SIZE;
    uint8_t* value = malloc(NVM3_LARGEST_OBJECT);
    Ecode_t status = ECODE_NVM3_OK;
    /* The pass with i equal to h->count adds the new record. With two live objects, 0 and 1 copy
       them and 2 writes the addition, or ends the loop if there is none. */
    for(size_t i = 0; i <= h->count && status == ECODE_NVM3_OK; i++) {
        struct Nvm3Entry entry;
        const void* bytes;
        if(i < h->count) {
            entry = h->entries[i];
            /* Leaves out the value being replaced or deleted; otherwise the new bank would hold
               the key twice. */
            if(skip && entry.key == key) continue;
            /* Reads from the active bank, which stays untouched throughout. */
            status = nvm3_read(h, h->init->nvmAdr + entry.offset, value, entry.length);
            bytes = value;
        } else if(add) {
            entry = (struct Nvm3Entry){.key = key, .kind = (uint8_t)kind, .length = (uint16_t)length};
            bytes = data;
        } else {
            break;
        }
        if(status != ECODE_NVM3_OK) break;
        uint8_t* record = nvm3_record_build((Nvm3Kind)entry.kind, entry.key, bytes, entry.length);
        status = nvm3_program_checked(h, base + (uint32_t)at, record, nvm3_record_size(entry.length));
        free(record);
        /* A new key can need one entry more than the old index had room for. */
        if(count == capacity) {
            capacity *= 2;
            entries = realloc(entries, capacity * sizeof(*entries));
        }
        /* The entry now points at the copy in the other bank, again 8 bytes past the record's
           start. */
        entry.offset = base - h->init->nvmAdr + (uint32_t)at + 8;
        entries[count++] = entry;
        at += nvm3_record_size(entry.length);
    }
    free(value);
    if(status == ECODE_NVM3_OK) {
        uint8_t commit[4];
        nvm3_put_word(commit, NVM3_COMMITTED);
        /* The commit comes last. If power fails before it, the next open finds the new bank
           uncommitted and goes on with the old one. */
        status = nvm3_program_checked(h, base + NVM3_HEADER_COMMIT_OFFSET, commit, sizeof(commit));
    }
    /* Read failures while copying are reported as a failed write too. */
    if(status != ECODE_NVM3_OK) {
        free(entries);
        return ECODE_NVM3_ERR_WRITE_FAILED;
    }
    /* The handle switches over only after the commit. The old bank keeps its contents until the
       next repack erases it. */
    free(h->entries);
    h->entries = entries;
    h->count = count;
    h->capacity = capacity;
    h->bank = other;
    h->generation++;
    h->append = at;
    h->closed = false;
    return ECODE_NVM3_OK;
}

/* Appends one record to the active bank's log, or repacks when it does not fit. */
static Ecode_t nvm3_append(nvm3_Handle_t* h, Nvm3Kind kind, uint32_t key, const void* data, size_t length) {
    size_t size = nvm3_record_size(length);
    /* A closed log takes no more records, even if there is room. */
    if(!h->closed && size <= nvm3_bank_size(h) - h->append) {
        uint8_t* record = nvm3_record_build(kind, key, data, length);
        uint32_t at = nvm3_bank_address(h, h->bank) + (uint32_t)h->append;
        Ecode_t status = nvm3_program_checked(h, at, record, size);
        free(record);
        if(status == ECODE_NVM3_OK) {
            /* The index changes only after the record was read back correctly, so it does not
               point at data that failed to take. */
            nvm3_index_put(h, kind, key, length, at - h->init->nvmAdr + 8);
            h->append += size;
            return ECODE_NVM3_OK;
        }
        /* the log cannot go on past what did not take */
        h->closed = true;
    }
    /* a deletion by repack drops the object instead of writing a tombstone */
    Ecode_t status = nvm3_repack_with(h, true, kind == Nvm3KindDeleted ? Nvm3KindNone : kind, key, data, length);
    /* To a caller that writes, a failed erase is a failed write; nvm3_repack reports the erase
       failure itself. */
    return status == ECODE_NVM3_ERR_ERASE_FAILED ? ECODE_NVM3_ERR_WRITE_FAILED : status;
}

static bool nvm3_bank_erased(const nvm3_Handle_t* h, uint32_t bank);

/* Formats a new or unreadable area: bank 0, generation 1, an empty log. Erased flash needs
 * only the header. */
static Ecode_t nvm3_format(nvm3_Handle_t* h, bool erase) {
    uint32_t base = nvm3_bank_address(h, 0);
    /* Only bank 0 is prepared. Bank 1 may hold old bytes, as it has no committed header and a
       repack erases it before use. */
    if(erase && h->init->halHandle->erase(base, nvm3_bank_size(h)) != ECODE_NVM3_OK) {
        return ECODE_NVM3_ERR_ERASE_FAILED;
    }
    uint8_t header[NVM3_HEADER_SIZE];
    nvm3_put_word(header, NVM3_BANK_MAGIC);
    nvm3_put_word(header + 4, 1);
    nvm3_put_word(header + 8, NVM3_ERASED_WORD);
    /* Committed at once, as there are no objects that a half-finished format could lose. */
    nvm3_put_word(header + NVM3_HEADER_COMMIT_OFFSET, NVM3_COMMITTED);
    if(nvm3_program_checked(h, base, header, sizeof(header)) != ECODE_NVM3_OK) return ECODE_NVM3_ERR_WRITE_FAILED;
    h->bank = 0;
    h->generation = 1;
    h->count = 0;
    h->append = NVM3_HEADER_SIZE;
    h->closed = false;
    return ECODE_NVM3_OK;
}

/* Whether the whole of a bank reads erased (a new device needs no erase to be formatted). */
static bool nvm3_bank_erased(const nvm3_Handle_t* h, uint32_t bank) {
    uint8_t chunk[64];
    size_t size = nvm3_bank_size(h);
    for(size_t at = 0; at < size; at += sizeof(chunk)) {
        nvm3_read(h, nvm3_bank_address(h, bank) + (uint32_t)at, chunk, sizeof(chunk));
        for(size_t i = 0; i < sizeof(chunk); i++) {
            if(chunk[i] != 0xFF) return false;
        }
    }
    return true;
}

/* ---- Public calls ----------------------------------------------------------------------- */

static Ecode_t nvm3_open_locked(nvm3_Handle_t* h, const nvm3_Init_t* init) {
    /* Each bank must consist of whole sectors, and a bank holding nothing else must have room for
       the header and one object of the largest size allowed. */
    if(!init || !init->halHandle || init->maxObjectSize > NVM3_LARGEST_OBJECT || init->halHandle->sector_size == 0 ||
       init->nvmSize % (2 * init->halHandle->sector_size) != 0 ||
       nvm3_record_size(init->maxObjectSize) + NVM3_HEADER_SIZE > init->nvmSize / 2) {
        return ECODE_NVM3_ERR_PARAMETER;
    }
    /* Opening an open handle succeeds without a new replay. The settings passed are checked but
       not taken over. */
    if(h->opened) return ECODE_NVM3_OK;
    memset(h, 0, sizeof(*h));
    /* The pointer is kept, so the settings must live as long as the handle is open. */
    h->init = init;
    h->capacity = init->cacheEntryCount ? init->cacheEntryCount : 1;
    h->entries = malloc(h->capacity * sizeof(*h->entries));
    uint32_t generation[2];
    /* A generation is filled in only for a valid bank, so it must not be looked at otherwise. */
    bool valid[2] = {nvm3_bank_valid(h, 0, &generation[0]), nvm3_bank_valid(h, 1, &generation[1])};
    Ecode_t status = ECODE_NVM3_OK;
    /* With no committed bank the area is formatted. With two, the signed difference of the
       generations decides: 0 in bank 0 against 0xFFFFFFFF in bank 1 gives 1, so bank 0 is the
       newer one even though the counter wrapped. */
    if(!valid[0] && !valid[1]) {
        status = nvm3_format(h, !nvm3_bank_erased(h, 0));
    } else {
        /* both committed: the copy made last (generations compared across wrap-around) */
        h->bank = valid[0] && (!valid[1] || (int32_t)(generation[0] - generation[1]) > 0) ? 0 : 1;
        h->generation = generation[h->bank];
        nvm3_replay(h);
    }
    /* Cleared completely, so that the handle counts as closed and can be opened again. */
    if(status != ECODE_NVM3_OK) {
        free(h->entries);
        memset(h, 0, sizeof(*h));
        return status;
    }
    h->opened = true;
    return ECODE_NVM3_OK;
}

Ecode_t nvm3_open(nvm3_Handle_t* h, const nvm3_Init_t* init) {
    if(!h) return ECODE_NVM3_ERR_PARAMETER;
    nvm3_lockBegin();
    Ecode_t status = nvm3_open_locked(h, init);
    nvm3_lockEnd();
    return status;
}

Ecode_t nvm3_close(nvm3_Handle_t* h) {
    if(!h) return ECODE_NVM3_ERR_PARAMETER;
    nvm3_lockBegin();
    /* The index is all there is to release: completed writes are already in flash. On a handle
       that is zeroed and not open this just clears it again. */
    if(h->opened) free(h->entries);
    memset(h, 0, sizeof(*h));
    nvm3_lockEnd();
    return ECODE_NVM3_OK;
}

/* Runs `body` with the lock held, for an open handle and a key the store accepts. */
#define NVM3_LOCKED(h, key, body)                                       \
    do {                                                                \
        if(!(h)) return ECODE_NVM3_ERR_PARAMETER;                       \
        if((key) > NVM3_KEY_MAX) return ECODE_NVM3_ERR_KEY_INVALID;     \
        nvm3_lockBegin();                                               \
        Ecode_t nvm3_status = (h)->opened ? (body) : ECODE_NVM3_ERR_NOT_OPENED; \
        nvm3_lockEnd();                                                 \
        return nvm3_status;                                             \
    } while(0)

static Ecode_t nvm3_get_info_locked(nvm3_Handle_t* h, uint32_t key, uint32_t* type, size_t* len) {
    const struct Nvm3Entry* entry = nvm3_find(h, key);
    if(!entry) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    /* Answered from the index without a flash read; either result pointer may be null. */
    if(type) *type = entry->kind == Nvm3KindCounter ? NVM3_OBJECTTYPE_COUNTER : NVM3_OBJECTTYPE_DATA;
    if(len) *len = entry->length;
    return ECODE_NVM3_OK;
}

Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len) {
    /* The macro contains the return and evaluates its last argument with the lock held, so the
       helpers ending in _locked must not take the lock themselves. */
    NVM3_LOCKED(h, key, nvm3_get_info_locked(h, key, type, len));
}

static Ecode_t nvm3_read_data_locked(nvm3_Handle_t* h, uint32_t key, void* value, size_t ofs, size_t len,
                                     bool whole) {
    const struct Nvm3Entry* entry = nvm3_find(h, key);
    if(!entry) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if(entry->kind != Nvm3KindData) return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
    /* A whole read must ask for the exact length. A partial one must stay inside the object: 4
       bytes at offset 6 of an 8-byte object fail, as only 2 are left. Subtracting avoids a sum
       that could wrap. */
    if(whole ? len != entry->length : (ofs > entry->length || len > entry->length - ofs)) {
        return ECODE_NVM3_ERR_READ_DATA_SIZE;
    }
    /* Comes before the pointer check, so an empty read may pass a null buffer. */
    if(len == 0) return ECODE_NVM3_OK;
    if(!value) return ECODE_NVM3_ERR_PARAMETER;
    return nvm3_read(h, h->init->nvmAdr + entry->offset + (uint32_t)ofs, value, len);
}

Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len) {
    NVM3_LOCKED(h, key, nvm3_read_data_locked(h, key, value, 0, len, true));
}

Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len) {
    NVM3_LOCKED(h, key, nvm3_read_data_locked(h, key, value, ofs, len, false));
}

static Ecode_t nvm3_write_data_locked(nvm3_Handle_t* h, uint32_t key, const void* value, size_t len) {
    /* This limit is the one given at opening, which may be lower than the format's own. */
    if(len > h->init->maxObjectSize) return ECODE_NVM3_ERR_WRITE_DATA_SIZE;
    if(len && !value) return ECODE_NVM3_ERR_PARAMETER;
    /* Writing data under a counter's key replaces the counter, because the index takes the kind of
       the newest record. */
    return nvm3_append(h, Nvm3KindData, key, value, len);
}

Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len) {
    NVM3_LOCKED(h, key, nvm3_write_data_locked(h, key, value, len));
}

static Ecode_t nvm3_read_counter_locked(nvm3_Handle_t* h, uint32_t key, uint32_t* value) {
    const struct Nvm3Entry* entry = nvm3_find(h, key);
    if(!entry) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if(entry->kind != Nvm3KindCounter) return ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
    if(!value) return ECODE_NVM3_ERR_PARAMETER;
    uint8_t bytes[4];
    Ecode_t status = nvm3_read(h, h->init->nvmAdr + entry->offset, bytes, sizeof(bytes));
    /* The caller's value is left alone when the read fails. */
    if(status == ECODE_NVM3_OK) *value = nvm3_get_word(bytes);
    return status;
}

Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
    NVM3_LOCKED(h, key, nvm3_read_counter_locked(h, key, value));
}

static Ecode_t nvm3_write_counter_locked(nvm3_Handle_t* h, uint32_t key, uint32_t value) {
    uint8_t bytes[4];
    /* A counter is stored as a 4-byte object in the same byte order as the log's own words. */
    nvm3_put_word(bytes, value);
    return nvm3_append(h, Nvm3KindCounter, key, bytes, sizeof(bytes));
}

Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
    NVM3_LOCKED(h, key, nvm3_write_counter_locked(h, key, value));
}

static Ecode_t nvm3_increment_counter_locked(nvm3_Handle_t* h, uint32_t key, uint32_t* newValue) {
    uint32_t value = 0;
    Ecode_t status = nvm3_read_counter_locked(h, key, &value);
    /* A missing counter counts as 0, so the first increment stores 1. A data object under the key
       is an error and is kept. */
    if(status != ECODE_NVM3_OK && status != ECODE_NVM3_ERR_KEY_NOT_FOUND) return status;
    /* Wraps from 0xFFFFFFFF to 0. */
    value++;
    status = nvm3_write_counter_locked(h, key, value);
    /* The new value is reported only once it is in flash. */
    if(status == ECODE_NVM3_OK && newValue) *newValue = value;
    return status;
}

Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue) {
    NVM3_LOCKED(h, key, nvm3_increment_counter_locked(h, key, newValue));
}

static Ecode_t nvm3_delete_locked(nvm3_Handle_t* h, uint32_t key) {
    /* Checked first, so deleting an unknown key uses no log space. */
    if(!nvm3_find(h, key)) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    return nvm3_append(h, Nvm3KindDeleted, key, NULL, 0);
}

Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
    NVM3_LOCKED(h, key, nvm3_delete_locked(h, key));
}

Ecode_t nvm3_repack(nvm3_Handle_t* h) {
    /* The key given to the macro merely passes its range check. With skip false the 0 passed on is
       not compared, so an object with key 0 is kept. */
    NVM3_LOCKED(h, NVM3_KEY_MIN, nvm3_repack_with(h, false, Nvm3KindNone, 0, NULL, 0));
}

static Ecode_t nvm3_erase_all_locked(nvm3_Handle_t* h) {
    /* a repack that keeps nothing */
    size_t count = h->count;
    /* With the count at 0 the repack copies nothing and commits an empty bank. The entries
       themselves stay in place, so putting the count back after a failure restores the whole
       index. */
    h->count = 0;
    Ecode_t status = nvm3_repack_with(h, false, Nvm3KindNone, 0, NULL, 0);
    if(status != ECODE_NVM3_OK) h->count = count;
    return status;
}

Ecode_t nvm3_eraseAll(nvm3_Handle_t* h) {
    NVM3_LOCKED(h, NVM3_KEY_MIN, nvm3_erase_all_locked(h));
}

size_t nvm3_countObjects(nvm3_Handle_t* h) {
    if(!h) return 0;
    nvm3_lockBegin();
    /* A handle that is not open counts as empty; this call has no way to report an error. */
    size_t count = h->opened ? h->count : 0;
    nvm3_lockEnd();
    return count;
}
