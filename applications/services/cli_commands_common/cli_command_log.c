/* The "log" command: the system log streamed into the terminal's pipe.
 *
 * The log handler runs in whatever thread logs, with the logger's mutex held, so it never
 * blocks: output that does not fit into the pipe is dropped whole line by whole line and
 * counted, and a notice with the count goes out ahead of the next line that fits. A stalled
 * terminal thus never holds up the threads that log. */
#include <stdio.h>
#include <string.h>

#include "cli/cli.h"
#include "cli_command_log_i.h"
#include "cli_commands_common/cli_commands_common.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"

#define CLI_COMMAND_LOG_POLL_MS 100

static bool cli_command_log_fits(CliCommandLogStream* stream, size_t size) {
    return pipe_spaces_available(stream->pipe) >= size;
}

void cli_command_log_stream_write(CliCommandLogStream* stream, const uint8_t* data, size_t size) {
    if(size == 0) return;
    bool ends_line = data[size - 1] == '\n';
    if(stream->dropping_line) {
        stream->dropped_bytes += size;
        if(ends_line) stream->dropping_line = false;
        return;
    }
    if(stream->at_line_start && stream->dropped_bytes > stream->reported_bytes) {
        char notice[96];
        int length = snprintf(notice, sizeof(notice), "\033[31m[log: %lu bytes dropped, terminal too slow]\033[0m\r\n",
            (unsigned long)stream->dropped_bytes);
        if(length > 0 && cli_command_log_fits(stream, (size_t)length + size)) {
            pipe_try_send(stream->pipe, notice, (size_t)length);
            stream->reported_bytes = stream->dropped_bytes;
        }
    }
    if(!cli_command_log_fits(stream, size)) {
        stream->dropped_bytes += size;
        stream->dropping_line = !ends_line;
        stream->at_line_start = true;
        return;
    }
    pipe_try_send(stream->pipe, data, size);
    stream->at_line_start = ends_line;
}

static void cli_command_log_handler(const uint8_t* data, size_t size, void* context) {
    cli_command_log_stream_write(context, data, size);
}

static void cli_command_log_print_levels(void) {
    static const char* const lines[] = {
        "<log> \xe2\x80\x94 start logging using the current level from the system settings\r",
        "<log error> \xe2\x80\x94 only critical errors and other important messages\r",
        "<log warn> \xe2\x80\x94 non-critical errors and warnings including <log error>\r",
        "<log info> \xe2\x80\x94 non-critical information including <log warn>\r",
        "<log default> \xe2\x80\x94 the default system log level (equivalent to <log info>)\r",
        "<log debug> \xe2\x80\x94 debug information including <log info> (may impact system performance)\r",
        "<log trace> \xe2\x80\x94 system traces including <log debug> (may impact system performance)\r",
    };
    for(size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) printf("%s\n", lines[i]);
}

void cli_command_log(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    KeloLogLevel previous = kelo_log_get_level();
    bool changed = false;
    if(!kelo_string_empty(args)) {
        KeloLogLevel level;
        if(!kelo_log_level_from_string(kelo_string_get_cstr(args), &level)) {
            cli_command_log_print_levels();
            return;
        }
        kelo_log_set_level(level);
        changed = true;
    }

    const char* name = "unknown";
    kelo_log_level_to_string(kelo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);
    fflush(stdout);

    CliCommandLogStream stream = {.pipe = pipe, .at_line_start = true};
    KeloLogHandler handler = {.callback = cli_command_log_handler, .context = &stream};
    kelo_log_add_handler(handler);

    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    fflush(stdout);

    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kelo_delay_ms(CLI_COMMAND_LOG_POLL_MS);

    kelo_log_remove_handler(handler);
    if(changed) kelo_log_set_level(previous);
}
