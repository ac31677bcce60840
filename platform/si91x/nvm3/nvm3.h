/* The NVM3 object store: small objects in flash under 20-bit keys, each either a data object
 * (a byte string of up to the instance's largest object size) or a counter (one unsigned
 * 32-bit value). Replacing or deleting an object is atomic: after a power failure at any
 * moment the store holds the object's old or its new value, never a mix.
 *
 * How this store keeps them (its own design): the area is split into two banks of equal size.
 * The active bank holds a header (magic, generation, commit mark) and then an append-only log
 * of records, each a tag (kind and key), a length, the data and a CRC-32 over all of them, so
 * a record torn by a power failure is recognised and ignored. A replacement appends a new
 * record, a deletion a tombstone; opening the store replays the log into an index in RAM.
 * When the active bank has no room left, the live objects (and the object being written) are
 * copied into the other bank, which becomes active once its commit mark is written: until
 * then the old bank is the store. Room for the live objects is thus half the area.
 *
 * Every entry point brackets its work with nvm3_lockBegin() and nvm3_lockEnd(), which the
 * firmware supplies; they serialise all callers. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;

#define ECODE_NVM3_OK ((Ecode_t)0)
#define ECODE_NVM3_ERR_NOT_OPENED ((Ecode_t)0xF0000001)
#define ECODE_NVM3_ERR_PARAMETER ((Ecode_t)0xF0000002)
#define ECODE_NVM3_ERR_KEY_INVALID ((Ecode_t)0xF0000003)
#define ECODE_NVM3_ERR_KEY_NOT_FOUND ((Ecode_t)0xF0000004)
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA ((Ecode_t)0xF0000005)
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER ((Ecode_t)0xF0000006)
#define ECODE_NVM3_ERR_READ_DATA_SIZE ((Ecode_t)0xF0000007)
#define ECODE_NVM3_ERR_WRITE_DATA_SIZE ((Ecode_t)0xF0000008)
#define ECODE_NVM3_ERR_STORAGE_FULL ((Ecode_t)0xF0000009)
#define ECODE_NVM3_ERR_WRITE_FAILED ((Ecode_t)0xF000000A)
#define ECODE_NVM3_ERR_ERASE_FAILED ((Ecode_t)0xF000000B)

#define NVM3_KEY_MIN 0x00000u
#define NVM3_KEY_MAX 0xFFFFFu

#define NVM3_OBJECTTYPE_DATA 0u
#define NVM3_OBJECTTYPE_COUNTER 1u

/* Flash access of an instance, by absolute address: read copies bytes, program clears bits
 * (writes over erased flash), erase sets whole sectors to 0xFF. 0 on success. */
typedef struct {
    Ecode_t (*read)(uint32_t address, void* data, size_t size);
    Ecode_t (*program)(uint32_t address, const void* data, size_t size);
    Ecode_t (*erase)(uint32_t address, size_t size);
    size_t sector_size; /* erase unit; the banks are whole sectors */
} nvm3_HalHandle_t;

/* The parameters of an instance. */
typedef struct {
    uint32_t nvmAdr;                   /* start of the area (sector-aligned) */
    size_t nvmSize;                    /* bytes of the area: two banks of whole sectors */
    size_t cacheEntryCount;            /* objects the index holds before it grows */
    size_t maxObjectSize;              /* largest data object, at most 4092 */
    size_t repackHeadroom;             /* kept for the vendor's record; this store repacks on demand */
    const nvm3_HalHandle_t* halHandle; /* how the area's flash is reached */
} nvm3_Init_t;

struct Nvm3Entry;
/* An open instance. Its fields are the store's own. */
typedef struct {
    const nvm3_Init_t* init;
    bool opened;
    uint32_t bank;       /* active bank, 0 or 1 */
    uint32_t generation; /* of the active bank */
    size_t append;       /* offset in the active bank where the next record goes */
    bool closed;         /* no more records fit the active bank's log (damage or no room) */
    struct Nvm3Entry* entries;
    size_t count;
    size_t capacity;
} nvm3_Handle_t;

/* The default instance: the platform's record and the handle that nvm3_initDefault opens. */
extern const nvm3_Init_t* const nvm3_defaultInit;
extern nvm3_Handle_t* const nvm3_defaultHandle;

/* Opens (replaying the log; a new, erased area is formatted) and closes an instance. */
Ecode_t nvm3_open(nvm3_Handle_t* h, const nvm3_Init_t* init);
Ecode_t nvm3_close(nvm3_Handle_t* h);
Ecode_t nvm3_initDefault(void);
Ecode_t nvm3_deinitDefault(void);

/* Kind (NVM3_OBJECTTYPE_*) and length (data bytes; 4 for a counter) of an object. */
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);
/* Reads a whole data object: ECODE_NVM3_ERR_READ_DATA_SIZE unless it has exactly `len` bytes. */
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len);
/* Reads `len` bytes from `ofs` of a data object; ECODE_NVM3_ERR_READ_DATA_SIZE past its end. */
Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len);
/* Creates or replaces a data object (whatever the key held before). */
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len);
Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);
/* Creates or sets a counter (whatever the key held before). */
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);
/* Adds one to a counter (a missing one counts from 0); the new value goes to `newValue`
 * when given. */
Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue);
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);
/* Copies the live objects into the other bank now (drops replaced and deleted records). */
Ecode_t nvm3_repack(nvm3_Handle_t* h);
/* Deletes every object. */
Ecode_t nvm3_eraseAll(nvm3_Handle_t* h);
size_t nvm3_countObjects(nvm3_Handle_t* h);

/* Supplied by the firmware: taken around every store operation, never nested. */
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif
