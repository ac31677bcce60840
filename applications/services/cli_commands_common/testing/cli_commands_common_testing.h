/* What the diagnostic commands offer their tests beyond their public face: the uptime line
 * for a given tick count and the "log" command's non-blocking writer into the terminal. */
#pragma once

#include "containers/pipe.h"
#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The uptime line for a given tick count, without a line end. */
void cli_command_uptime_print(uint32_t tick);

/* Longest piece of output kept together; a longer line goes out in parts. */
#define CLI_COMMAND_LOG_LINE_MAX 256

typedef struct {
    PipeSide* pipe;
    char line[CLI_COMMAND_LOG_LINE_MAX]; /* the line being gathered from its pieces */
    size_t line_size;
    uint32_t dropped_bytes;  /* dropped since the command started */
    uint32_t reported_bytes; /* dropped bytes already announced to the terminal */
} CliCommandLogStream;

/* One piece of log output. Pieces are gathered up to the line end; a whole line goes into
 * the pipe if it fits now, otherwise it is dropped and counted. Never waits. */
void cli_command_log_stream_write(CliCommandLogStream* stream, const uint8_t* data, size_t size);

KELO_EXTERN_C_END
