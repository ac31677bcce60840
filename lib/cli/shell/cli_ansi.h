/* Keys and the ANSI/VT100 input decoder of the shell, usable on its own. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* A byte value stands for itself unless named here; 129..134 received on their own cannot be
 * told from the special keys of those values. */
typedef enum __attribute__((packed)) {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

typedef enum __attribute__((packed)) {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
    /* Inside a control sequence the shell does not handle: bytes are consumed up to and
     * including its final byte. */
    CliAnsiParserStateEscapeBraceParameters = 6,
    /* ESC O: the keypad and function keys of terminals in application mode (ESC O A is Up,
     * ESC O P is F1); alone, it is Alt+O. */
    CliAnsiParserStateEscapeO = 7,
} CliAnsiParserState;

typedef struct {
    CliAnsiParserState state;
    CliModKey modifiers;
    uint32_t parameter; /* the number of an ESC [ n ~ sequence (Home and End as 1, 4, 7, 8) */
} CliAnsiParser;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

void cli_ansi_parser_init(CliAnsiParser* parser);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte);
/* No byte came for a while: a lone ESC is the Esc key; an unfinished sequence is dropped. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

KELO_EXTERN_C_END
