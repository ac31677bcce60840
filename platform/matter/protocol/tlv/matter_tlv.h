/* Matter TLV: the tag-length-value encoding of every Matter message, certificate and stored
 * record.
 *
 * Writer: fills a caller's buffer; the first failure (the buffer is full) sticks, so a caller
 * may write a whole structure and look at the status once, at the end.
 *
 *   uint8_t buf[64];
 *   MatterTlvWriter w;
 *   matter_tlv_writer_init(&w, buf, sizeof buf);
 *   matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
 *   matter_tlv_put_utf8(&w, matter_tlv_tag_context(0), "room", 4);
 *   matter_tlv_put_uint(&w, matter_tlv_tag_context(1), 42);
 *   matter_tlv_end_container(&w);
 *   size_t len;
 *   if(matter_tlv_writer_finish(&w, &len) != MatterTlvStatusOk) ... too small ...
 *
 * Reader: walks a buffer element by element without copying; strings point into it.
 *
 *   MatterTlvReader r;
 *   matter_tlv_reader_init(&r, buf, len);
 *   matter_tlv_next(&r);                      // the structure
 *   matter_tlv_enter_container(&r);
 *   while(matter_tlv_next(&r) == MatterTlvStatusOk) { ... matter_tlv_reader_tag(&r) ... }
 *   matter_tlv_exit_container(&r);            // skips what was not read
 *
 * The input of a reader is outside input: every malformation (a reserved element type, a
 * length beyond the buffer, a container that never ends, a tag where the container forbids
 * it, nesting deeper than MATTER_TLV_MAX_DEPTH) is returned as a status, never a crash. The
 * writer's caller is the firmware itself: a tag that the container forbids, an unbalanced
 * container or nesting too deep is misuse and a failed check.
 *
 * Integers are written in the smallest width that holds them; all multi-byte fields are
 * little-endian. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Containers a reader or writer can be inside at once (the top level not counted). */
#define MATTER_TLV_MAX_DEPTH 24

typedef enum {
    MatterTlvStatusOk = 0,
    /* The reader reached the end of the current container (or of the buffer at top level). */
    MatterTlvStatusEnd,
    /* The writer's buffer is full, or a caller's output buffer is too small. */
    MatterTlvStatusErrorBufferTooSmall,
    /* The input is not valid TLV: reserved type, bad tag for its place, stray end marker. */
    MatterTlvStatusErrorMalformed,
    /* The input ends inside an element or a container. */
    MatterTlvStatusErrorTruncated,
    /* The element is not of the type asked for. */
    MatterTlvStatusErrorWrongType,
    /* The input nests containers deeper than MATTER_TLV_MAX_DEPTH. */
    MatterTlvStatusErrorTooDeep,
    /* The element holds a value outside the range asked for. */
    MatterTlvStatusErrorOutOfRange,
    /* No element with the tag asked for (matter_tlv_find). */
    MatterTlvStatusErrorNotFound,
} MatterTlvStatus;

/* Element types, as a reader reports them (widths are the encoding's business). */
typedef enum {
    MatterTlvTypeNone = 0, /* no current element */
    MatterTlvTypeSignedInt,
    MatterTlvTypeUnsignedInt,
    MatterTlvTypeBool,
    MatterTlvTypeFloat,
    MatterTlvTypeDouble,
    MatterTlvTypeUtf8String,
    MatterTlvTypeByteString,
    MatterTlvTypeNull,
    MatterTlvTypeStructure,
    MatterTlvTypeArray,
    MatterTlvTypeList,
} MatterTlvType;

typedef enum {
    MatterTlvTagKindAnonymous = 0,
    MatterTlvTagKindContext,        /* number 0..255, meaningful inside its structure or list */
    MatterTlvTagKindCommonProfile,  /* number in the Matter common profile */
    MatterTlvTagKindImplicitProfile,/* number in the profile the context implies */
    MatterTlvTagKindFullyQualified, /* vendor, profile and number */
} MatterTlvTagKind;

typedef struct {
    uint8_t kind;     /* MatterTlvTagKind */
    uint16_t vendor;  /* fully qualified tags only */
    uint16_t profile; /* fully qualified tags only */
    uint32_t number;  /* every kind but anonymous */
} MatterTlvTag;

static inline MatterTlvTag matter_tlv_tag_anonymous(void) {
    MatterTlvTag t = {MatterTlvTagKindAnonymous, 0, 0, 0};
    return t;
}
static inline MatterTlvTag matter_tlv_tag_context(uint8_t number) {
    MatterTlvTag t = {MatterTlvTagKindContext, 0, 0, number};
    return t;
}
static inline MatterTlvTag matter_tlv_tag_common(uint32_t number) {
    MatterTlvTag t = {MatterTlvTagKindCommonProfile, 0, 0, number};
    return t;
}
static inline MatterTlvTag matter_tlv_tag_implicit(uint32_t number) {
    MatterTlvTag t = {MatterTlvTagKindImplicitProfile, 0, 0, number};
    return t;
}
static inline MatterTlvTag matter_tlv_tag_fully_qualified(uint16_t vendor, uint16_t profile,
                                                          uint32_t number) {
    MatterTlvTag t = {MatterTlvTagKindFullyQualified, vendor, profile, number};
    return t;
}
bool matter_tlv_tag_equal(MatterTlvTag a, MatterTlvTag b);

/* ---- Writer ---- */

typedef struct {
    uint8_t* buf;
    size_t size;
    size_t len;             /* bytes written so far */
    MatterTlvStatus status; /* first failure, sticky */
    uint8_t depth;
    uint8_t containers[MATTER_TLV_MAX_DEPTH]; /* MatterTlvType of each open container */
} MatterTlvWriter;

void matter_tlv_writer_init(MatterTlvWriter* w, uint8_t* buf, size_t size);

MatterTlvStatus matter_tlv_put_int(MatterTlvWriter* w, MatterTlvTag tag, int64_t value);
MatterTlvStatus matter_tlv_put_uint(MatterTlvWriter* w, MatterTlvTag tag, uint64_t value);
MatterTlvStatus matter_tlv_put_bool(MatterTlvWriter* w, MatterTlvTag tag, bool value);
MatterTlvStatus matter_tlv_put_float(MatterTlvWriter* w, MatterTlvTag tag, float value);
MatterTlvStatus matter_tlv_put_double(MatterTlvWriter* w, MatterTlvTag tag, double value);
MatterTlvStatus matter_tlv_put_null(MatterTlvWriter* w, MatterTlvTag tag);
/* `data` may be null when `len` is 0. */
MatterTlvStatus matter_tlv_put_utf8(MatterTlvWriter* w, MatterTlvTag tag, const char* data,
                                    size_t len);
MatterTlvStatus matter_tlv_put_bytes(MatterTlvWriter* w, MatterTlvTag tag, const uint8_t* data,
                                     size_t len);
/* `type` is MatterTlvTypeStructure, MatterTlvTypeArray or MatterTlvTypeList. */
MatterTlvStatus matter_tlv_start_container(MatterTlvWriter* w, MatterTlvTag tag,
                                           MatterTlvType type);
MatterTlvStatus matter_tlv_end_container(MatterTlvWriter* w);
/* Copies the reader's current element (a container with all it holds) under a new tag. */
struct MatterTlvReader;
MatterTlvStatus matter_tlv_put_element(MatterTlvWriter* w, MatterTlvTag tag,
                                       const struct MatterTlvReader* r);
/* Appends bytes that already are TLV (a pre-encoded element), unchecked. */
MatterTlvStatus matter_tlv_put_raw(MatterTlvWriter* w, const uint8_t* data, size_t len);
/* Every container must be closed. The written length goes to `len` (may be null). */
MatterTlvStatus matter_tlv_writer_finish(MatterTlvWriter* w, size_t* len);

/* ---- Reader ---- */

typedef struct MatterTlvReader {
    const uint8_t* data;
    size_t size;
    size_t pos;        /* offset of the next element header */
    size_t elem_pos;   /* offset of the current element's control byte */
    size_t value_pos;  /* offset of a string's bytes, or a container's first element */
    uint64_t value;    /* raw scalar, or a string's length */
    MatterTlvTag tag;
    uint8_t type;      /* MatterTlvType of the current element */
    uint8_t code;      /* element type bits of the current control byte */
    bool pending;      /* the current element is a container that was not entered */
    bool at_end;       /* the end of the current container was reached */
    bool any_tag;      /* top-level elements may have any tag (matter_tlv_reader_init_element) */
    uint8_t depth;
    uint8_t containers[MATTER_TLV_MAX_DEPTH];
} MatterTlvReader;

void matter_tlv_reader_init(MatterTlvReader* r, const uint8_t* data, size_t size);
/* The same for one element taken out of a container (a span from matter_tlv_get_element_span),
 * whose tag may be one only a container allows, such as a context tag. */
void matter_tlv_reader_init_element(MatterTlvReader* r, const uint8_t* data, size_t size);

/* Moves to the next element of the current container (skipping a container that was not
 * entered). MatterTlvStatusEnd at its end; an error leaves the reader stopped there. */
MatterTlvStatus matter_tlv_next(MatterTlvReader* r);
/* matter_tlv_next, then a check that the element has `tag` (MatterTlvStatusErrorNotFound
 * otherwise; also at the end of the container). */
MatterTlvStatus matter_tlv_next_tagged(MatterTlvReader* r, MatterTlvTag tag);
/* Moves forward in the current container to the element with `tag`. */
MatterTlvStatus matter_tlv_find(MatterTlvReader* r, MatterTlvTag tag);

MatterTlvType matter_tlv_reader_type(const MatterTlvReader* r);
MatterTlvTag matter_tlv_reader_tag(const MatterTlvReader* r);
/* Depth of the current container: 0 at top level. */
uint8_t matter_tlv_reader_depth(const MatterTlvReader* r);

MatterTlvStatus matter_tlv_get_int(const MatterTlvReader* r, int64_t* out);
MatterTlvStatus matter_tlv_get_uint(const MatterTlvReader* r, uint64_t* out);
/* An unsigned integer not above `max` (MatterTlvStatusErrorOutOfRange otherwise). */
MatterTlvStatus matter_tlv_get_uint_max(const MatterTlvReader* r, uint64_t max, uint64_t* out);
MatterTlvStatus matter_tlv_get_u8(const MatterTlvReader* r, uint8_t* out);
MatterTlvStatus matter_tlv_get_u16(const MatterTlvReader* r, uint16_t* out);
MatterTlvStatus matter_tlv_get_u32(const MatterTlvReader* r, uint32_t* out);
MatterTlvStatus matter_tlv_get_bool(const MatterTlvReader* r, bool* out);
MatterTlvStatus matter_tlv_get_float(const MatterTlvReader* r, float* out);
/* A double or a float, as a double. */
MatterTlvStatus matter_tlv_get_double(const MatterTlvReader* r, double* out);
/* Pointer into the reader's buffer and the length; valid as long as the buffer. */
MatterTlvStatus matter_tlv_get_bytes(const MatterTlvReader* r, const uint8_t** data, size_t* len);
MatterTlvStatus matter_tlv_get_utf8(const MatterTlvReader* r, const char** data, size_t* len);
/* Copies a UTF-8 string with a terminating zero byte; MatterTlvStatusErrorBufferTooSmall when
 * it does not fit (the output is then the empty string). `len` may be null. */
MatterTlvStatus matter_tlv_get_string(const MatterTlvReader* r, char* out, size_t out_size,
                                      size_t* len);
/* The current element's whole encoding (control byte to end marker), e.g. to sign or store. */
MatterTlvStatus matter_tlv_get_element_span(const MatterTlvReader* r, const uint8_t** data,
                                            size_t* len);

/* Enters the current container: matter_tlv_next then reads its elements. */
MatterTlvStatus matter_tlv_enter_container(MatterTlvReader* r);
/* Skips what is left of the current container and continues after it. */
MatterTlvStatus matter_tlv_exit_container(MatterTlvReader* r);

#ifdef __cplusplus
}
#endif
