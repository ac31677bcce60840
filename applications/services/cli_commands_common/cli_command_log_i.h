/* The "log" command's non-blocking writer into the terminal pipe. */
#pragma once

#include "containers/pipe.h"
#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct {
    PipeSide* pipe;
    bool at_line_start;      /* the last piece sent ended a line */
    bool dropping_line;      /* a piece of the current line was dropped: drop up to its end */
    uint32_t dropped_bytes;  /* dropped since the command started */
    uint32_t reported_bytes; /* dropped bytes already announced to the terminal */
} CliCommandLogStream;

/* One piece of log output: sent whole if it fits now, otherwise dropped and counted. */
void cli_command_log_stream_write(CliCommandLogStream* stream, const uint8_t* data, size_t size);

KELO_EXTERN_C_END
