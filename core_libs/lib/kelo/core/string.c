/* KeloString: inline storage for short texts, a growing heap buffer for longer ones.
 *
 * Inline form: the 8-byte buffer holds up to 7 bytes and the terminator; its last byte stores
 * the spare room (7 - size), which is 0 exactly when the string is 7 bytes long, so the last
 * byte is then the terminator itself and every inline string stays NUL-terminated. */
#include "kelo/core/string.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "print/printf.h"
#include "kelo/core/testing/core_testing.h"

/* A content of 8 bytes needs 9 with its terminator, which is more than this capacity, so
   string_reserve then moves the text to the heap. */
#define INLINE_SIZE 8u                  /* bytes of the inline buffer, terminator included */
/* Doubles as the index of the last buffer byte, where string_set_size writes the spare room and
   kelo_string_size reads it back. */
#define INLINE_MAX (INLINE_SIZE - 1u)   /* longest inline text */

/* Container misuse crashes with the failed expression as its message. */
#define STRING_ASSERT(expression) kelo_assert(expression, #expression)

/* Both forms share the same bytes, so on_heap must be checked before either view is read. Writing
   the heap fields destroys an inline text, and a text written inline destroys the buffer pointer. */
struct KeloString {
    union {
        char buffer[INLINE_SIZE];
        struct {
            char* data;
            size_t size;
            /* Counts the terminator, unlike size, so size stays below capacity. */
            size_t capacity; /* bytes usable, terminator included */
        } heap;
    } u;
    /* Kept outside the union because it says which view is valid. Shortening a heap string leaves
       it set; string_init clears it. */
    bool on_heap;
};

/* The pointer lasts only until the next growth, which may free the buffer or overwrite the inline
   bytes. Fetch it again after a reserve. */
static char* string_data(KeloString* string) {
    return string->on_heap ? string->u.heap.data : string->u.buffer;
}

static const char* string_cdata(const KeloString* string) {
    return string->on_heap ? string->u.heap.data : string->u.buffer;
}

static size_t string_capacity(const KeloString* string) {
    return string->on_heap ? string->u.heap.capacity : INLINE_SIZE;
}

/* The caller must have reserved size + 1 bytes. Sizes are stored rather than measured, so code
   that writes content directly has to end with this call. */
static void string_set_size(KeloString* string, size_t size) {
    if(string->on_heap) {
        string->u.heap.size = size;
        string->u.heap.data[size] = '\0';
    } else {
        string->u.buffer[size] = '\0';
        /* With size 3 the terminator goes to byte 3 and the value 4 to byte 7. With size 7 both
           writes hit byte 7 and both store 0. */
        string->u.buffer[INLINE_MAX] = (char)(INLINE_MAX - size);
    }
}

/* Overwrites the storage without releasing it, so a heap buffer must be freed or handed over
   first. */
static void string_init(KeloString* string) {
    string->on_heap = false;
    string_set_size(string, 0);
}

/* Makes room for `needed` bytes (terminator included), growing to needed + needed/2. The
 * content is kept. */
static void string_reserve(KeloString* string, size_t needed) {
    /* The request is compared with the whole capacity, so a string that was shortened reuses its
       buffer. */
    size_t capacity = string_capacity(string);
    if(needed <= capacity) return;
    /* Growing by half of the need keeps repeated appends cheap: 9 needed bytes give 9 + 4 = 13,
       and the next growth, at 14, gives 21. */
    size_t grown = needed + needed / 2;
    /* The sum can wrap around for huge requests; a result below the need reveals it before a too
       small block is allocated. */
    if(grown < needed || grown < capacity) abort();

    /* Size and text have to be taken before the heap fields are assigned, since for an inline
       string those fields lie over the text. */
    size_t size = kelo_string_size(string);
    char* data = malloc(grown);
    if(data == NULL) abort();
    /* Copies by count, not up to the first NUL, so embedded NUL bytes survive; the extra byte is
       the terminator. */
    memcpy(data, string_data(string), size + 1);
    if(string->on_heap) free(string->u.heap.data);
    string->on_heap = true;
    string->u.heap.data = data;
    string->u.heap.size = size;
    string->u.heap.capacity = grown;
}

/* Room for `size` bytes of content; aborts when the count itself wraps. */
static void string_reserve_size(KeloString* string, size_t size) {
    /* For the largest size_t the sum is 0, which string_reserve would accept as already fitting. */
    if(size + 1 == 0) abort();
    string_reserve(string, size + 1);
}

/* The end is included, so a pointer to the terminator, an empty text within the string, also
   counts as inside and is carried over a growth. */
static bool string_contains_pointer(const KeloString* string, const char* pointer) {
    const char* data = string_cdata(string);
    return pointer >= data && pointer <= data + kelo_string_size(string);
}

/* Appends `length` bytes at `text`, which may point into the string itself. */
static void string_append(KeloString* string, const char* text, size_t length) {
    size_t size = kelo_string_size(string);
    /* Keeps size + length + 1 from wrapping in the steps below. */
    STRING_ASSERT(length <= SIZE_MAX - 1 - size);
    /* The position is saved as an offset before the reserve, because growth may free the buffer
       that text points into. Appending "abcde" to itself needs 11 bytes and gets 16; text then
       becomes the new data plus offset 0, and 5 bytes are copied to index 5. */
    bool inside = string_contains_pointer(string, text);
    size_t offset = inside ? (size_t)(text - string_cdata(string)) : 0;
    string_reserve_size(string, size + length);
    char* data = string_data(string);
    if(inside) text = data + offset;
    memmove(data + size, text, length);
    string_set_size(string, size + length);
}

/* Replaces the content by `length` bytes at `text`, which may point into the string. */
static void string_assign(KeloString* string, const char* text, size_t length) {
    /* Same offset scheme as in string_append: text is found again after the reserve, whatever
       happened to the storage. */
    bool inside = string_contains_pointer(string, text);
    size_t offset = inside ? (size_t)(text - string_cdata(string)) : 0;
    string_reserve_size(string, length);
    char* data = string_data(string);
    if(inside) text = data + offset;
    /* Source and target can overlap when a string is assigned a part of itself. Taking 3 bytes
       from offset 2 reads bytes 2 to 4 and writes bytes 0 to 2. */
    memmove(data, text, length);
    string_set_size(string, length);
}

KeloString* kelo_string_alloc(void) {
    KeloString* string = malloc(sizeof(KeloString));
    string_init(string);
    return string;
}

KeloString* kelo_string_alloc_set(const KeloString* source) {
    KeloString* string = kelo_string_alloc();
    kelo_string_set(string, source);
    return string;
}

KeloString* kelo_string_alloc_set_str(const char* text) {
    KeloString* string = kelo_string_alloc();
    kelo_string_set_str(string, text);
    return string;
}

/* The variadic forms only wrap their va_list twins, so formatting and growth are decided in
   kelo_string_vprintf. */
KeloString* kelo_string_alloc_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    KeloString* string = kelo_string_alloc_vprintf(format, arguments);
    va_end(arguments);
    return string;
}

KeloString* kelo_string_alloc_vprintf(const char* format, va_list arguments) {
    KeloString* string = kelo_string_alloc();
    kelo_string_vprintf(string, format, arguments);
    return string;
}

/* Releases the buffer before the object that holds its pointer. NULL is an assertion failure here,
   unlike with free(). */
void kelo_string_free(KeloString* string) {
    STRING_ASSERT(string);
    if(string->on_heap) free(string->u.heap.data);
    free(string);
}

/* The object itself stays valid, so the caller still has to free it. */
void kelo_string_reset(KeloString* string) {
    STRING_ASSERT(string);
    if(string->on_heap) free(string->u.heap.data);
    string_init(string);
}

/* The structure copy hands over either form: inline bytes are copied, a heap buffer changes owner
   by its pointer. The destination's old buffer must go first, as the copy overwrites the only
   pointer to it. */
void kelo_string_move(KeloString* destination, KeloString* source) {
    STRING_ASSERT(destination);
    STRING_ASSERT(source);
    /* With one string on both sides, the buffer and then the object would be freed while the
       caller still holds it. */
    STRING_ASSERT(destination != source);
    if(destination->on_heap) free(destination->u.heap.data);
    *destination = *source;
    /* Frees the object alone; its buffer, if it had one, now belongs to the destination. */
    free(source);
}

const char* kelo_string_get_cstr(const KeloString* string) {
    STRING_ASSERT(string);
    return string_cdata(string);
}

/* Constant time in both forms. Inline, a last byte of 4 means 7 - 4 = 3 bytes of content. The NULL
   assertion here also covers the callers that begin by asking for the size. */
size_t kelo_string_size(const KeloString* string) {
    STRING_ASSERT(string);
    if(string->on_heap) return string->u.heap.size;
    return INLINE_MAX - (size_t)(unsigned char)string->u.buffer[INLINE_MAX];
}

bool kelo_string_empty(const KeloString* string) {
    return kelo_string_size(string) == 0;
}

char kelo_string_get_char(const KeloString* string, size_t index) {
    /* The terminator is not readable through this call: index 3 of "abc" fails. */
    STRING_ASSERT(index < kelo_string_size(string));
    return string_cdata(string)[index];
}

size_t kelo_string_hash(const KeloString* string) {
    /* FNV-1a over the bytes. */
    const unsigned char* data = (const unsigned char*)kelo_string_get_cstr(string);
    /* The stored size bounds the loop, so bytes after an embedded NUL are hashed too. An empty
       string yields the starting value. */
    size_t size = kelo_string_size(string);
    uint32_t hash = 2166136261u;
    for(size_t i = 0; i < size; i++) {
        hash ^= data[i];
        /* Relies on 32-bit unsigned wraparound; a wider type would give other hashes where size_t
           is 64 bits. */
        hash *= 16777619u;
    }
    return hash;
}

/* Compares the common length first and lets the size decide a tie: "abc" against "abcd" ties over
   3 bytes, and the shorter one sorts first. A zero common length leaves the decision to the sizes
   alone. */
static int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    size_t common = a_size < b_size ? a_size : b_size;
    int result = memcmp(a, b, common);
    if(result != 0) return result;
    return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

int kelo_string_cmp(const KeloString* a, const KeloString* b) {
    STRING_ASSERT(b);
    return compare_bytes(kelo_string_get_cstr(a), kelo_string_size(a), string_cdata(b), kelo_string_size(b));
}

int kelo_string_cmp_str(const KeloString* a, const char* text) {
    STRING_ASSERT(text);
    return compare_bytes(kelo_string_get_cstr(a), kelo_string_size(a), text, strlen(text));
}

bool kelo_string_equal(const KeloString* a, const KeloString* b) {
    /* Different sizes settle the answer without touching the bytes. */
    return kelo_string_size(a) == kelo_string_size(b) && kelo_string_cmp(a, b) == 0;
}

bool kelo_string_equal_str(const KeloString* a, const char* text) {
    return kelo_string_cmp_str(a, text) == 0;
}

bool kelo_string_start_with(const KeloString* string, const KeloString* prefix) {
    size_t prefix_size = kelo_string_size(prefix);
    /* The size test must come first, since it keeps memcmp within the string. An empty prefix
       matches. */
    return kelo_string_size(string) >= prefix_size &&
           memcmp(kelo_string_get_cstr(string), string_cdata(prefix), prefix_size) == 0;
}

bool kelo_string_start_with_str(const KeloString* string, const char* prefix) {
    STRING_ASSERT(prefix);
    size_t prefix_size = strlen(prefix);
    return kelo_string_size(string) >= prefix_size &&
           memcmp(kelo_string_get_cstr(string), prefix, prefix_size) == 0;
}

/* A start equal to the size is valid and searches 0 bytes. The terminator lies outside the range,
   so looking for NUL finds only one that is part of the content. */
size_t kelo_string_search_char(const KeloString* string, char c, size_t start) {
    size_t size = kelo_string_size(string);
    STRING_ASSERT(start <= size);
    const char* data = string_cdata(string);
    const char* found = memchr(data + start, c, size - start);
    return found ? (size_t)(found - data) : KELO_STRING_FAILURE;
}

size_t kelo_string_search_str(const KeloString* string, const char* needle, size_t start) {
    size_t size = kelo_string_size(string);
    STRING_ASSERT(start <= size);
    STRING_ASSERT(needle);
    const char* data = string_cdata(string);
    size_t needle_size = strlen(needle);
    if(needle_size > size) return KELO_STRING_FAILURE;
    /* The needle has to fit completely before the end: in 11 bytes, a needle of 3 is last tried at
       index 8. An empty needle matches at start, even when start is the size. */
    for(size_t i = start; i + needle_size <= size; i++) {
        if(memcmp(data + i, needle, needle_size) == 0) return i;
    }
    return KELO_STRING_FAILURE;
}

void kelo_string_set(KeloString* string, const KeloString* source) {
    STRING_ASSERT(string);
    if(string == source) return;
    string_assign(string, kelo_string_get_cstr(source), kelo_string_size(source));
}

void kelo_string_set_str(KeloString* string, const char* text) {
    STRING_ASSERT(string);
    STRING_ASSERT(text);
    string_assign(string, text, strlen(text));
}

/* The source may be the string itself, because string_assign handles overlapping ranges. */
void kelo_string_set_n(KeloString* string, const KeloString* source, size_t offset, size_t length) {
    STRING_ASSERT(string);
    size_t source_size = kelo_string_size(source);
    STRING_ASSERT(offset <= source_size);
    size_t available = source_size - offset;
    /* Clamping against the remainder avoids computing offset + length, which could wrap. From 10
       bytes at offset 8, a request for 100 becomes 2. */
    if(length > available) length = available;
    string_assign(string, string_cdata(source) + offset, length);
}

/* The other string may be the same one: its size is read before the append, so the old content is
   added exactly once. */
void kelo_string_cat(KeloString* string, const KeloString* other) {
    STRING_ASSERT(string);
    string_append(string, kelo_string_get_cstr(other), kelo_string_size(other));
}

void kelo_string_cat_str(KeloString* string, const char* text) {
    STRING_ASSERT(string);
    STRING_ASSERT(text);
    string_append(string, text, strlen(text));
}

/* The explicit length of 1 lets a NUL byte be appended as content. */
void kelo_string_push_back(KeloString* string, char c) {
    STRING_ASSERT(string);
    string_append(string, &c, 1);
}

int kelo_string_printf(KeloString* string, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = kelo_string_vprintf(string, format, arguments);
    va_end(arguments);
    return result;
}

int kelo_string_vprintf(KeloString* string, const char* format, va_list arguments) {
    STRING_ASSERT(string);
    STRING_ASSERT(format);
    va_list again;
    /* The first formatting pass uses up the arguments, so a second pass needs its own copy. */
    va_copy(again, arguments);
    int result = vsnprintf_(string_data(string), string_capacity(string), format, arguments);
    /* The formatter returns the full length without the terminator, so a result equal to the
       capacity is already one byte too long. */
    if(result >= 0 && (size_t)result >= string_capacity(string)) {
        /* Did not fit: grow to the needed size plus half and format once more. */
        string_set_size(string, 0);
        string_reserve_size(string, (size_t)result);
        result = vsnprintf_(string_data(string), string_capacity(string), format, again);
    }
    va_end(again);
    /* The formatter wrote the bytes behind the string's back, so the stored size is brought into
       line here, also when the text fitted at once. */
    string_set_size(string, result < 0 ? 0 : (size_t)result);
    return result;
}

int kelo_string_cat_printf(KeloString* string, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = kelo_string_cat_vprintf(string, format, arguments);
    va_end(arguments);
    return result;
}

/* Formats into a separate string, so the existing text is intact while the arguments are read. If
   formatting fails, the part is empty, the string keeps its content and the negative result is
   returned. */
int kelo_string_cat_vprintf(KeloString* string, const char* format, va_list arguments) {
    STRING_ASSERT(string);
    KeloString* part = kelo_string_alloc();
    int result = kelo_string_vprintf(part, format, arguments);
    kelo_string_cat(string, part);
    kelo_string_free(part);
    return result;
}

void kelo_string_replace_at(KeloString* string, size_t position, size_t length, const char* text) {
    size_t size = kelo_string_size(string);
    STRING_ASSERT(position <= size);
    /* Subtracting instead of adding position and length keeps huge values from wrapping past the
       test. */
    STRING_ASSERT(length <= size - position);
    STRING_ASSERT(text);

    /* A replacement taken from the string itself is copied out first. */
    size_t text_size = strlen(text);
    char* copy = NULL;
    /* Both the growth and the shift of the tail can disturb the bytes text refers to. */
    if(string_contains_pointer(string, text)) {
        copy = malloc(text_size + 1);
        memcpy(copy, text, text_size + 1);
        text = copy;
    }
    size_t tail = size - position - length;
    STRING_ASSERT(text_size <= SIZE_MAX - 1 - (size - length));
    size_t new_size = size - length + text_size;
    string_reserve_size(string, new_size);
    char* data = string_data(string);
    /* The tail moves before the new text is written, or a longer text would overwrite it.
       Replacing "hello" in "hello world" by "goodbye" shifts 6 bytes from index 5 to 7, giving
       size 13. The terminator is not moved; string_set_size writes it. */
    memmove(data + position + text_size, data + position + length, tail);
    memcpy(data + position, text, text_size);
    string_set_size(string, new_size);
    if(copy) free(copy);
}

/* Cuts by moving the terminator; the capacity stays. */
void kelo_string_left(KeloString* string, size_t index) {
    if(index < kelo_string_size(string)) string_set_size(string, index);
}

void kelo_string_right(KeloString* string, size_t index) {
    size_t size = kelo_string_size(string);
    if(index >= size) {
        string_set_size(string, 0);
        return;
    }
    char* data = string_data(string);
    memmove(data, data + index, size - index);
    string_set_size(string, size - index);
}

/* The size counts from the new start: "abcdef" with 2 and 3 becomes "cdef", then "cde". */
void kelo_string_mid(KeloString* string, size_t index, size_t size) {
    kelo_string_right(string, index);
    kelo_string_left(string, size);
}

void kelo_string_trim(KeloString* string, const char* characters) {
    STRING_ASSERT(characters);
    size_t size = kelo_string_size(string);
    const char* data = string_cdata(string);
    size_t first = 0;
    while(first < size && strchr(characters, data[first]) && data[first] != '\0') first++;
    size_t last = size;
    while(last > first && strchr(characters, data[last - 1]) && data[last - 1] != '\0') last--;
    /* The end is cut first, while last still counts from the original start; dropping the front
       first would shift it. */
    kelo_string_left(string, last);
    kelo_string_right(string, first);
}

size_t kelo_string_capacity(const KeloString* string) {
    STRING_ASSERT(string);
    return string_capacity(string);
}

bool kelo_string_is_inline(const KeloString* string) {
    STRING_ASSERT(string);
    return !string->on_heap;
}
