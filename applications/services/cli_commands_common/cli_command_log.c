/* The "log" command: the system log streamed into the terminal's pipe.
 *
 * The log handler runs in whatever thread logs, with the logger's mutex held, so it never
 * blocks: a line that does not fit into the pipe is dropped whole and counted, and a notice
 * with the count goes out ahead of the next line that fits. A stalled terminal thus never
 * holds up the threads that log. */
#include <stdio.h>
#include <string.h>

#include "cli/cli.h"
#include "cli_commands_common/testing/cli_commands_common_testing.h"
#include "cli_commands_common/cli_commands_common.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"

#define CLI_COMMAND_LOG_POLL_MS 100

static bool cli_command_log_fits(CliCommandLogStream* stream, size_t size) {
    return pipe_spaces_available(stream->pipe) >= size;
}

static void cli_command_log_stream_flush(CliCommandLogStream* stream) {
    if(stream->line_size == 0) return;
    if(stream->dropped_bytes > stream->reported_bytes) {
        char notice[96];
        int length = snprintf(notice, sizeof(notice), "\033[31m[log: %lu bytes dropped, terminal too slow]\033[0m\r\n",
            (unsigned long)stream->dropped_bytes);
        if(length > 0 && cli_command_log_fits(stream, (size_t)length + stream->line_size)) {
            pipe_try_send(stream->pipe, notice, (size_t)length);
            stream->reported_bytes = stream->dropped_bytes;
        }
    }
    if(cli_command_log_fits(stream, stream->line_size)) {
        pipe_try_send(stream->pipe, stream->line, stream->line_size);
    } else {
        stream->dropped_bytes += stream->line_size;
    }
    stream->line_size = 0;
}

void cli_command_log_stream_write(CliCommandLogStream* stream, const uint8_t* data, size_t size) {
    while(size > 0) {
        size_t room = sizeof(stream->line) - stream->line_size;
        size_t n = size < room ? size : room;
        memcpy(stream->line + stream->line_size, data, n);
        stream->line_size += n;
        data += n;
        size -= n;
        bool line_end = stream->line[stream->line_size - 1] == '\n';
        if(line_end || stream->line_size == sizeof(stream->line)) cli_command_log_stream_flush(stream);
    }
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

    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    fflush(stdout);

    /* From here on the pipe has one writer at a time, the handler under the logger's mutex:
     * this thread prints nothing more until the handler is gone. */
    CliCommandLogStream stream = {.pipe = pipe};
    KeloLogHandler handler = {.callback = cli_command_log_handler, .context = &stream};
    kelo_log_add_handler(handler);

    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kelo_delay_ms(CLI_COMMAND_LOG_POLL_MS);

    kelo_log_remove_handler(handler);
    if(changed) kelo_log_set_level(previous);
}
