/* lwIP's operating-system layer on the core OS layer: semaphores, mutexes, mailboxes of
 * pointers, threads, time and the lightweight protection.
 *
 * Misuse (a null handle, a mailbox of no room) is a check failure; time-outs and full
 * mailboxes are returned as lwIP expects. Creating an object counts it in lwIP's statistics
 * (used and maximum), a full try-post counts an error. */
#include <string.h>

#include "arch/cc.h"
#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/mutex.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_random.h"
#include "lwip/err.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "testing/lwip_port_testing.h"

/* Gives lwIP its operating-system objects by mapping each onto a core object: creating stores the
   core pointer in lwIP's handle, freeing releases the object and clears the handle to NULL. The
   one state shared between calls is this recursive mutex, which sys_init must create before the
   first sys_arch_protect. An unsuccessful wait, fetch or try-post returns SYS_ARCH_TIMEOUT,
   SYS_MBOX_EMPTY or ERR_MEM. New threads receive their function and argument through a small heap
   record, which they free themselves. */
static KeloMutex* sys_arch_protection;

void sys_init(void) {
    /* A repeated call keeps the existing mutex, so a thread that holds it can still release the
       same one. It is recursive because protected sections nest: taken twice by a thread, it must
       be released twice. */
    if(!sys_arch_protection) sys_arch_protection = kelo_mutex_alloc(KeloMutexTypeRecursive);
}

u32_t sys_now(void) {
    return kelo_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    kelo_check(sys_arch_protection, "sys_arch_protect before sys_init");
    kelo_check(kelo_mutex_acquire(sys_arch_protection, KeloWaitForever) == KeloStatusOk);
    /* lwIP hands this value back to sys_arch_unprotect, which ignores it; the mutex itself keeps
       the nesting depth. */
    return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    kelo_check(kelo_mutex_release(sys_arch_protection) == KeloStatusOk);
}

/* ---- Semaphores ---- */

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    kelo_check(sem && count <= 1);
    *sem = kelo_semaphore_alloc(1, count);
    /* Here sem names the field in lwip_stats.sys, not the parameter; the macro also raises the
       recorded maximum when the new count passes it. */
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_free(sys_sem_t* sem) {
    kelo_check(sem && *sem);
    kelo_semaphore_free(*sem);
    *sem = NULL;
    SYS_STATS_DEC(sem.used);
}

void sys_sem_signal(sys_sem_t* sem) {
    kelo_check(sem && *sem);
    /* A second signal of a signalled semaphore changes nothing, as for a binary one. */
    (void)kelo_semaphore_release(*sem);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    kelo_check(sem && *sem);
    uint32_t start = kelo_get_tick();
    /* lwIP's 0 means no time limit, while 0 passed to the core means no waiting, as in
       sys_mbox_trypost, so it has to be translated. */
    KeloStatus status = kelo_semaphore_acquire(*sem, timeout == 0 ? KeloWaitForever : timeout);
    if(status != KeloStatusOk) return SYS_ARCH_TIMEOUT;
    /* The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
       gives 32. */
    return kelo_get_tick() - start;
}

int sys_sem_valid(sys_sem_t* sem) {
    return sem && *sem;
}

void sys_sem_set_invalid(sys_sem_t* sem) {
    kelo_check(sem);
    *sem = NULL;
}

/* ---- Mutexes ---- */

err_t sys_mutex_new(sys_mutex_t* mutex) {
    kelo_check(mutex);
    *mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_free(sys_mutex_t* mutex) {
    kelo_check(mutex && *mutex);
    kelo_mutex_free(*mutex);
    *mutex = NULL;
    SYS_STATS_DEC(mutex.used);
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    kelo_check(mutex && *mutex);
    kelo_check(kelo_mutex_acquire(*mutex, KeloWaitForever) == KeloStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    kelo_check(mutex && *mutex);
    kelo_check(kelo_mutex_release(*mutex) == KeloStatusOk, "sys_mutex_unlock by a thread that does not hold it");
}

int sys_mutex_valid(sys_mutex_t* mutex) {
    return mutex && *mutex;
}

void sys_mutex_set_invalid(sys_mutex_t* mutex) {
    kelo_check(mutex);
    *mutex = NULL;
}

/* ---- Mailboxes ---- */

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    kelo_check(mbox && size > 0, "sys_mbox_new: the size must be positive");
    *mbox = kelo_message_queue_alloc((uint32_t)size, sizeof(void*));
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    kelo_check(mbox && *mbox);
    kelo_message_queue_free(*mbox);
    *mbox = NULL;
    SYS_STATS_DEC(mbox.used);
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    kelo_check(mbox && *mbox);
    /* The queue's elements are pointer-sized, so the address of msg is passed and the pointer
       itself travels. What it points to is not copied and must live until the receiver is done
       with it. */
    kelo_check(kelo_message_queue_put(*mbox, &msg, KeloWaitForever) == KeloStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    kelo_check(mbox && *mbox);
    if(kelo_message_queue_put(*mbox, &msg, 0) != KeloStatusOk) {
        SYS_STATS_INC(mbox.err);
        return ERR_MEM;
    }
    return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    /* Usable from an interrupt because the try-post waits 0 ticks, and an interrupt must not
       block. */
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    kelo_check(mbox && *mbox);
    /* Receiving into a local lets the caller pass a null msg to drop a message, and leaves *msg
       untouched on a time-out. */
    void* received = NULL;
    KeloStatus status = kelo_message_queue_get(*mbox, &received, timeout == 0 ? KeloWaitForever : timeout);
    if(status != KeloStatusOk) return SYS_ARCH_TIMEOUT;
    if(msg) *msg = received;
    /* Only says that a message came; unlike sys_arch_sem_wait, the time spent waiting is not
       measured. */
    return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    kelo_check(mbox && *mbox);
    void* received = NULL;
    if(kelo_message_queue_get(*mbox, &received, 0) != KeloStatusOk) return SYS_MBOX_EMPTY;
    if(msg) *msg = received;
    return 0;
}

int sys_mbox_valid(sys_mbox_t* mbox) {
    return mbox && *mbox;
}

void sys_mbox_set_invalid(sys_mbox_t* mbox) {
    kelo_check(mbox);
    *mbox = NULL;
}

/* ---- Threads ---- */

typedef struct {
    lwip_thread_fn function;
    void* arg;
} SysArchThread;

static int32_t sys_arch_thread_body(void* context) {
    /* Copied to the stack so that the heap record can be freed before the function runs. A thread
       function that loops for ever would never reach a free placed after it. */
    SysArchThread start = *(SysArchThread*)context;
    free(context);
    start.function(start.arg);
    return 0;
}

/* The thread object goes with its task once the body has returned. */
static void sys_arch_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    (void)context;
    if(state == KeloThreadStateStopped) kelo_thread_free(thread);
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
    (void)prio;
    kelo_check(name && thread && stacksize > 0);
    SysArchThread* start = malloc(sizeof(SysArchThread));
    start->function = thread;
    start->arg = arg;
    KeloThread* kelo_thread = kelo_thread_alloc_ex(name, (uint32_t)stacksize, sys_arch_thread_body, start);
    /* Set before the start, otherwise a short thread could stop with no callback in place and its
       object would stay allocated. */
    kelo_thread_set_state_callback(kelo_thread, sys_arch_thread_state);
    kelo_thread_start(kelo_thread);
    /* The state callback frees this object when the thread stops, so the handle is good only until
       its function returns. */
    return kelo_thread;
}

/* ---- Platform glue (arch/cc.h) ---- */

void lwip_port_assert_failed(const char* message) {
    kelo_crash(message);
}

uint32_t lwip_port_rand(void) {
    uint32_t value = 0;
    kelo_hal_random_fill_buf((uint8_t*)&value, sizeof(value));
    return value;
}

void sys_arch_testing_deinit(void) {
    if(sys_arch_protection) kelo_mutex_free(sys_arch_protection);
    /* Cleared so that a later sys_init creates a new mutex instead of keeping the freed one. */
    sys_arch_protection = NULL;
}
