/* The simple diagnostic commands: echo, free_blocks, uptime, free. */
#include "cli_commands_common/cli_commands_common.h"

#include <stdio.h>

#include "cli_commands_common/testing/cli_commands_common_testing.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/memmgr_heap.h"

void cli_command_echo(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    /* The text is passed as data for %s and not as the format, so a percent sign in the arguments
       is printed as it stands. An empty string gives just the line end. */
    printf("%s\r\n", kelo_string_get_cstr(args));
}

void cli_command_free_blocks(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_uptime_print(uint32_t tick) {
    /* Integer division drops the part of a second: 90061000 ticks at 1000 a second give 90061 s,
       printed as 01d 01h 01m 01s. Hours, minutes and seconds wrap, days don't. */
    unsigned long s = tick / kelo_kernel_get_tick_frequency();
    printf("Uptime: %02lud %02luh %02lum %02lus", s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60);
}

void cli_command_uptime(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    cli_command_uptime_print(kelo_get_tick());
}

void cli_command_free(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    /* Each figure comes from a call of its own, so another thread may allocate between two lines
       and the six need not describe the same moment. */
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}
