/*
 * Turns log calls into bytes and hands them to a linked list of handlers, with the level, the
 * mutex and the list in one static struct. Threads go through kelo_log_tx, which takes the
 * recursive mutex; interrupts and masked code take the unlocked path, which never waits. Both end
 * in kelo_log_call_handlers. kelo_log_print_format holds the mutex around its own calls of
 * kelo_log_tx, which is why the mutex has to be recursive.
 */
#include "kelo/core/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/mutex.h"
#include "kelo_hal/kelo_hal_log.h"
#include "log_i.h"

/* Allocated by kelo_log_add_handler, freed by kelo_log_remove_handler or by the next
   kelo_log_init. It holds a copy of the handler, but the context it points to stays the caller's
   and must outlive the registration. */
typedef struct KeloLogHandlerNode {
    KeloLogHandler handler;
    struct KeloLogHandlerNode* next;
} KeloLogHandlerNode;

typedef struct {
    KeloLogLevel log_level;
    /* NULL until kelo_log_init has run; locking and unlocking then do nothing. */
    KeloMutex* mutex;
    KeloLogHandlerNode* tx_handlers; /* newest first */
} KeloLogParams;

/* Info is set here as well as in kelo_log_init, so that lines logged before the initialisation
   pass the filter. */
static KeloLogParams kelo_log = {.log_level = KeloLogLevelInfo};
static volatile bool kelo_log_crash_output; /* set by the crash path, for good */

static const char* const kelo_log_level_texts[] = KELO_LOG_LEVEL_DESCRIPTIONS;
/* Indexed by level value like the texts and the colours. KELO_LOG_LEVEL_COUNT is taken from the
   texts alone, so a new level needs an entry in all three tables, or the bounds checks let an
   index run past the shorter ones. */
static const char* const kelo_log_level_letters[] = {" ", " ", "E", "W", "I", "D", "T"};
static const char* const kelo_log_level_colours[] = {
    "\x1b[0m", "\x1b[0m", "\x1b[0;31m", "\x1b[0;33m", "\x1b[0;32m", "\x1b[0;34m", "\x1b[0;35m",
};

#define KELO_LOG_LEVEL_COUNT (sizeof(kelo_log_level_texts) / sizeof(kelo_log_level_texts[0]))

/* Once per boot. The simulator boots many times in one process: a mutex of an earlier boot
 * belonged to the kernel of that boot, so it is freed and made anew. */
void kelo_log_init(void) {
    kelo_log.log_level = KeloLogLevelInfo;
    if(kelo_log.mutex) kelo_mutex_free(kelo_log.mutex);
    kelo_log.mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    /* Handlers of an earlier boot are dropped too. Each node is unlinked before it is freed,
       because its next pointer is gone afterwards. */
    while(kelo_log.tx_handlers) {
        KeloLogHandlerNode* node = kelo_log.tx_handlers;
        kelo_log.tx_handlers = node->next;
        free(node);
    }
}

/* Before the scheduler runs nobody else can hold the mutex, so it is taken without waiting. */
static bool kelo_log_lock(void) {
    if(kelo_log.mutex == NULL) return true; /* before kelo_log_init: single-threaded */
    /* A suspended scheduler also counts as not running: blocking is impossible then, so the mutex
       is tried once and the caller gets false if another thread holds it. */
    KeloWait wait = kelo_kernel_is_running() ? KeloWaitForever : 0;
    return kelo_mutex_acquire(kelo_log.mutex, wait) == KeloStatusOk;
}

static void kelo_log_unlock(void) {
    /* One release for each successful acquire; with nested locks the mutex becomes free only at
       the outermost one. */
    if(kelo_log.mutex) kelo_check(kelo_mutex_release(kelo_log.mutex) == KeloStatusOk);
}

static bool kelo_log_handler_equal(KeloLogHandler a, KeloLogHandler b) {
    return a.callback == b.callback && a.context == b.context;
}

/* The search and the insertion happen under one lock, so two threads adding the same handler
   cannot both find it missing. */
bool kelo_log_add_handler(KeloLogHandler handler) {
    kelo_check(handler.callback);
    kelo_check(kelo_log_lock());
    bool added = true;
    for(KeloLogHandlerNode* node = kelo_log.tx_handlers; node; node = node->next) {
        if(kelo_log_handler_equal(node->handler, handler)) {
            added = false;
            break;
        }
    }
    if(added) {
        KeloLogHandlerNode* node = malloc(sizeof(KeloLogHandlerNode));
        node->handler = handler;
        /* Inserting at the head makes the newest handler the first to be called. */
        node->next = kelo_log.tx_handlers;
        kelo_log.tx_handlers = node;
    }
    kelo_log_unlock();
    return added;
}

bool kelo_log_remove_handler(KeloLogHandler handler) {
    kelo_check(kelo_log_lock());
    bool removed = false;
    /* Points at the pointer that leads to the current node, first the list head and then a next
       field, so removing the first node needs no special case. */
    KeloLogHandlerNode** link = &kelo_log.tx_handlers;
    while(*link) {
        KeloLogHandlerNode* node = *link;
        if(kelo_log_handler_equal(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            /* Advances only past a node that stays. After a removal the link already points at the
               following node, which must be examined too. */
            link = &node->next;
        }
    }
    kelo_log_unlock();
    return removed;
}

static void kelo_log_call_handlers(const uint8_t* data, size_t size) {
    if(kelo_log.tx_handlers == NULL) {
        /* Early start-up, before the serial control routes the log: straight to the log UART,
         * so that nothing, least of all a crash report, disappears. */
        kelo_hal_log_raw_tx(data, size);
        return;
    }
    /* The next pointer is read after the callback returns, so a handler must not remove itself
       from inside its own call: the recursive mutex would let it in and the node would be freed
       under this loop. */
    for(KeloLogHandlerNode* node = kelo_log.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

void kelo_log_begin_crash_output(void) {
    kelo_log_crash_output = true;
}

/* The mutex is only looked at, never taken. The owner may be the very thread that was interrupted,
   which cannot release it until the interrupt returns, so waiting here would never end. */
void kelo_log_tx_unlocked(const uint8_t* data, size_t size) {
    /* A thread is in the middle of a line: dropping keeps its bytes together. */
    if(!kelo_log_crash_output && kelo_log.mutex && kelo_mutex_get_owner(kelo_log.mutex) != NULL) return;
    kelo_log_call_handlers(data, size);
}

void kelo_log_puts_unlocked(const char* text) {
    kelo_log_tx_unlocked((const uint8_t*)text, strlen(text));
}

void kelo_log_tx(const uint8_t* data, size_t size) {
    /* Tested before locking, because a mutex cannot be waited for in an interrupt or with
       interrupts masked. */
    if(kelo_kernel_is_irq_or_masked()) {
        kelo_log_tx_unlocked(data, size);
        return;
    }
    kelo_check(kelo_log_lock());
    kelo_log_call_handlers(data, size);
    kelo_log_unlock();
}

void kelo_log_puts(const char* text) {
    kelo_check(text);
    kelo_log_tx((const uint8_t*)text, strlen(text));
}

/* The decimal or lower-case hexadecimal digits of `value`, at the end of `buffer`. */
static const char* kelo_log_digits(char buffer[11], uint32_t value, uint32_t base) {
    char* p = buffer + 10;
    *p = '\0';
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while(value);
    return p;
}

void kelo_log_putu32(uint32_t value) {
    char buffer[11];
    kelo_log_puts(kelo_log_digits(buffer, value, 10));
}

void kelo_log_puthex32(uint32_t value) {
    char buffer[11];
    kelo_log_puts(kelo_log_digits(buffer, value, 16));
}

void kelo_log_putu32_unlocked(uint32_t value) {
    char buffer[11];
    kelo_log_puts_unlocked(kelo_log_digits(buffer, value, 10));
}

void kelo_log_puthex32_unlocked(uint32_t value) {
    char buffer[11];
    kelo_log_puts_unlocked(kelo_log_digits(buffer, value, 16));
}

void kelo_log_print_format(KeloLogLevel level, const char* tag, const char* format, ...) {
    /* A higher value is more detailed: at Info (4) an Error (2) passes and a Debug (5) stops here,
       before any formatting or locking. At None (1) errors are stopped as well. */
    if(kelo_log.log_level < level) return;
    /* Failing to get the mutex silently drops the line here, whereas kelo_log_tx treats it as a
       check failure. */
    if(!kelo_log_lock()) return;

    const char* colour = level < KELO_LOG_LEVEL_COUNT ? kelo_log_level_colours[level] : "\x1b[0m";
    const char* letter = level < KELO_LOG_LEVEL_COUNT ? kelo_log_level_letters[level] : " ";
    unsigned long tick = (unsigned long)kelo_get_tick();
    if(tag == NULL) tag = "";

    char header[64];
    /* snprintf returns the full length even when it cuts the text, without counting the
       terminator. A header of 63 characters therefore still fits, and one of 64 takes the branch
       that allocates. */
    int header_size = snprintf(header, sizeof(header), "%lu %s[%s][%s] \x1b[0m", tick, colour, letter, tag);
    if(header_size >= (int)sizeof(header)) {
        /* a long tag: format again into a buffer that fits */
        char* long_header = malloc((size_t)header_size + 1);
        snprintf(long_header, (size_t)header_size + 1, "%lu %s[%s][%s] \x1b[0m", tick, colour, letter, tag);
        kelo_log_tx((const uint8_t*)long_header, (size_t)header_size);
        free(long_header);
    } else if(header_size > 0) {
        kelo_log_tx((const uint8_t*)header, (size_t)header_size);
    }

    char message[128];
    va_list args;
    va_start(args, format);
    int message_size = vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if(message_size >= (int)sizeof(message)) {
        char* long_message = malloc((size_t)message_size + 1);
        /* The first vsnprintf has used up the argument list, so it must be started again for the
           second pass. */
        va_start(args, format);
        vsnprintf(long_message, (size_t)message_size + 1, format, args);
        va_end(args);
        kelo_log_tx((const uint8_t*)long_message, (size_t)message_size);
        free(long_message);
    } else if(message_size > 0) {
        kelo_log_tx((const uint8_t*)message, (size_t)message_size);
    }

    kelo_log_tx((const uint8_t*)"\r\n", 2);
    kelo_log_unlock();
}

void kelo_log_set_level(KeloLogLevel level) {
    kelo_check(level <= KeloLogLevelTrace);
    /* The stored level is thus never Default, and kelo_log_get_level reports Info after Default
       was set. */
    kelo_log.log_level = level == KeloLogLevelDefault ? KeloLogLevelInfo : level;
}

KeloLogLevel kelo_log_get_level(void) {
    return kelo_log.log_level;
}

bool kelo_log_level_to_string(KeloLogLevel level, const char** text) {
    kelo_check(text);
    /* Unlike kelo_log_set_level, an unknown level is an ordinary failure here: 7 returns false and
       leaves the caller's pointer untouched. */
    if(level >= KELO_LOG_LEVEL_COUNT) return false;
    *text = kelo_log_level_texts[level];
    return true;
}

bool kelo_log_level_from_string(const char* text, KeloLogLevel* level) {
    kelo_check(text);
    kelo_check(level);
    for(size_t i = 0; i < KELO_LOG_LEVEL_COUNT; i++) {
        if(strcmp(text, kelo_log_level_texts[i]) == 0) {
            *level = (KeloLogLevel)i;
            return true;
        }
    }
    return false;
}
