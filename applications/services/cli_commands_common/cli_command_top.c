/* The "top" command: threads, their stacks, heap and processor shares. */
#include <stdio.h>

#include "cli/cli.h"
#include "cli/cli_args.h"
#include "cli_commands_common/cli_commands_common.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/memmgr_heap.h"
#include "kelo/core/thread_list.h"

#define CLI_COMMAND_TOP_DEFAULT_INTERVAL_MS 1000
/* Longest stretch of an interval without a look at the terminal. */
#define CLI_COMMAND_TOP_CHECK_MS 100

static void cli_command_top_report(KeloThreadList* list, int interval) {
    kelo_thread_enumerate(list);
    if(interval != 0) printf("\033[1;1H");

    unsigned long s = kelo_get_tick() / kelo_kernel_get_tick_frequency();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", kelo_thread_list_size(list),
        (double)(kelo_thread_list_get_isr_time(list) * 100.0f), s / 3600, (s / 60) % 60, s % 60);
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n", memmgr_get_total_heap(),
        memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio", "Stack start",
        "Stack", "Stack Min", "Heap", "%CPU");
    bool not_measured = false;
    for(size_t i = 0; i < kelo_thread_list_size(list); i++) {
        const KeloThreadListItem* item = kelo_thread_list_get_at(list, i);
        char stack_min[11];
        if(item->stack_min_free == KELO_THREAD_LIST_NOT_MEASURED) {
            not_measured = true;
            snprintf(stack_min, sizeof(stack_min), "-");
        } else {
            snprintf(stack_min, sizeof(stack_min), "%lu", (unsigned long)item->stack_min_free);
        }
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10s %7zu %5.1f\033[0K\r\n", item->app_id, item->name,
            item->state, (int)item->priority, (unsigned long)item->stack_address, (unsigned long)item->stack_size,
            stack_min, (size_t)item->heap, (double)item->cpu);
    }
    if(not_measured) printf("Stack Min -: not measured on this platform\033[0K\r\n");
    printf("\033[0J");
    fflush(stdout);
}

/* Waits out the interval; false once Ctrl+C came or the terminal went away during it. A long
 * interval is waited in steps, so that neither the user nor the end of the connection (which
 * waits for the command) has to sit it out. The last step is left to the check before the
 * next report. */
static bool cli_command_top_wait(PipeSide* pipe, uint32_t interval) {
    for(; interval > CLI_COMMAND_TOP_CHECK_MS; interval -= CLI_COMMAND_TOP_CHECK_MS) {
        kelo_delay_ms(CLI_COMMAND_TOP_CHECK_MS);
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return false;
    }
    kelo_delay_ms(interval);
    return true;
}

void cli_command_top(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    int interval = CLI_COMMAND_TOP_DEFAULT_INTERVAL_MS;
    int parsed;
    if(args_read_int_and_trim(args, &parsed)) interval = parsed;

    KeloThreadList* list = kelo_thread_list_alloc();
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        cli_command_top_report(list, interval);
        if(interval <= 0) break;
        if(!cli_command_top_wait(pipe, (uint32_t)interval)) break;
    }
    kelo_thread_list_free(list);
}
