/* Checks and crash reports.
 *
 * The crash entry is a small assembly stub so that the caller's registers are recorded
 * before any compiled code touches them. On the simulator (32-bit x86) the general
 * registers are mapped to the report's slots as r0 eax, r1 ebx, r2 ecx, r3 edx, r4 esi,
 * r5 edi, r6 ebp, r7 the caller's stack pointer, r8 to r11 zero; lr is the return address
 * of the crash call. */
#include <stdlib.h>

#include <FreeRTOS.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo_hal/kelo_hal_interrupt.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "log_i.h"

const char* volatile __kelo_check_message;
uint32_t __kelo_check_registers[13];

enum {
    KeloCrashRegisterLr = 12,
};

KELO_NORETURN void __kelo_crash_report(const char* message, const uint32_t* saved, uint32_t return_address);

#if defined(__i386__)
/* Stack at entry: return address, message. Pushes eax..ebp (saved[0] = eax), aligns the stack
 * and calls __kelo_crash_report(message, saved, return address). */
__asm__(
    ".text\n"
    ".globl __kelo_crash_implementation\n"
    ".type __kelo_crash_implementation, @function\n"
    "__kelo_crash_implementation:\n"
    "    pushl %ebp\n"
    "    pushl %edi\n"
    "    pushl %esi\n"
    "    pushl %edx\n"
    "    pushl %ecx\n"
    "    pushl %ebx\n"
    "    pushl %eax\n"
    "    movl %esp, %eax\n"
    "    movl 28(%esp), %ecx\n"
    "    movl 32(%esp), %edx\n"
    "    andl $-16, %esp\n"
    "    subl $4, %esp\n"
    "    pushl %ecx\n"
    "    pushl %eax\n"
    "    pushl %edx\n"
    "    call __kelo_crash_report\n"
    "    ud2\n"
    ".size __kelo_crash_implementation, .-__kelo_crash_implementation\n");
#else
KELO_NORETURN void __kelo_crash_implementation(const char* message) {
    static const uint32_t none[7];
    __kelo_crash_report(message, none, (uint32_t)(uintptr_t)__builtin_return_address(0));
}
#endif

static void kelo_crash_print_context(void) {
    if(kelo_cpu_in_isr()) {
        uint32_t exception = kelo_cpu_exception_number();
        kelo_log_puts_unlocked("[ISR ");
        const char* name = kelo_hal_interrupt_get_name(exception);
        if(name) {
            kelo_log_puts_unlocked(name);
        } else {
            kelo_log_putu32_unlocked(exception);
        }
        kelo_log_puts_unlocked("] ");
        return;
    }
    const char* name = NULL;
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        name = pcTaskGetName(NULL);
    }
    kelo_log_puts_unlocked("[");
    kelo_log_puts_unlocked(name && name[0] ? name : "main");
    kelo_log_puts_unlocked("] ");
}

static volatile bool kelo_crash_in_progress;

KELO_NORETURN void __kelo_crash_report(const char* message, const uint32_t* saved, uint32_t return_address) {
    kelo_cpu_mask_all(); /* for good */

    if(kelo_crash_in_progress) {
        /* the report itself failed: nothing more can be said */
        kelo_cpu_halt(kelo_cpu_debugger_attached());
    }
    kelo_crash_in_progress = true;
    kelo_log_begin_crash_output();

    __kelo_check_message = message;
    for(size_t i = 0; i < 12; i++) __kelo_check_registers[i] = i < 7 ? saved[i] : 0;
    /* the caller's stack pointer: above the 7 saved words and the return address */
    __kelo_check_registers[7] = (uint32_t)(uintptr_t)(saved + 8);
    __kelo_check_registers[KeloCrashRegisterLr] = return_address;

    if(message == KELO_CRASH_CODE_FATAL) {
        message = "Fatal Error";
    } else if(message == KELO_CRASH_CODE_ASSERT) {
        message = "kelo_assert failed";
    } else if(message == KELO_CRASH_CODE_CHECK) {
        message = "kelo_check failed";
    }

    kelo_log_puts_unlocked("\r\n\x1b[0;31m[CRASH]");
    kelo_crash_print_context();
    kelo_log_puts_unlocked(message);

    for(uint32_t i = 0; i < 12; i++) {
        kelo_log_puts_unlocked("\r\n\tr");
        kelo_log_putu32_unlocked(i);
        kelo_log_puts_unlocked(" : ");
        kelo_log_puthex32_unlocked(__kelo_check_registers[i]);
    }
    kelo_log_puts_unlocked("\r\n\tlr : ");
    kelo_log_puthex32_unlocked(__kelo_check_registers[KeloCrashRegisterLr]);

    if(!kelo_cpu_in_isr() && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        kelo_log_puts_unlocked("\r\n\tstack watermark: ");
        kelo_log_putu32_unlocked((uint32_t)uxTaskGetStackHighWaterMark(NULL) * 4);
    }

    /* the unchecked figure: a crash may come before the first allocation set the heap up */
    kelo_log_puts_unlocked("\r\n\t     heap total: ");
    kelo_log_putu32_unlocked((uint32_t)xPortGetTotalHeapSize());
    kelo_log_puts_unlocked("\r\n\t      heap free: ");
    kelo_log_putu32_unlocked((uint32_t)memmgr_get_free_heap());
    kelo_log_puts_unlocked("\r\n\t heap watermark: ");
    kelo_log_putu32_unlocked((uint32_t)memmgr_get_minimum_free_heap());
    kelo_log_puts_unlocked("\r\n\r\n");

    bool debug = kelo_cpu_debugger_attached();
    (void)kelo_crash_handler(debug); /* the answer on this target is always: halt */

    kelo_log_puts_unlocked("\r\nSystem halted. Connect debugger for more info\r\n");
    kelo_log_puts_unlocked("\x1b[0m\r\n");
    kelo_hal_debug_enable();
    /* On the simulator the CPU stops at the masked wait: the process exits with its crash
     * status, or waits for a debugger when configured so. */
    kelo_cpu_halt(debug);
}

/* The kernel's assertion hook. */
void vAssertCalled(const char* file, int line) {
    (void)file;
    (void)line;
    kelo_crash("FreeRTOS Assert");
}

/* The C library's abort and assertion failure in firmware code (renamed at link time). */
KELO_NORETURN void __q73_fw_abort(void) {
    kelo_crash("AbortHandler");
}

KELO_NORETURN void __q73_fw_assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) {
    (void)file;
    (void)line;
    (void)function;
    kelo_crash(assertion);
}
