/* ANSI/VT100 input decoding, one byte at a time. */
#include "cli/shell/cli_ansi.h"

#include "kelo/core/check.h"

#define CLI_ANSI_ESC 0x1B

/* Only is_done matters in this result; the key is a filler until the sequence is complete. */
static CliAnsiParserResult cli_ansi_pending(void) {
    CliAnsiParserResult result = {.is_done = false, .result = {CliModKeyNo, CliKeyUnrecognized}};
    return result;
}

static CliAnsiParserResult cli_ansi_done(CliModKey modifiers, CliKey key) {
    CliAnsiParserResult result = {.is_done = true, .result = {modifiers, key}};
    return result;
}

/* Shared by the ESC [ and ESC O forms, whose final letters name the same keys: ESC [ A and ESC O A
   both give Up. */
static CliKey cli_ansi_key_from_letter(uint8_t letter) {
    switch(letter) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
    }
}

/* Parameter and intermediate bytes of a control sequence; anything from 0x40 ends it. */
static bool cli_ansi_is_parameter_byte(uint8_t byte) {
    return byte >= 0x20 && byte <= 0x3F;
}

/* Has to run before the first byte is fed. The parameter is left unset because the state that
   reads it is entered only after storing a value there. */
void cli_ansi_parser_init(CliAnsiParser* parser) {
    kelo_check(parser);
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
}

/* Takes one byte per call: it either completes a key and puts the state back to Initial, or gives
   a pending result. For ESC [ 1 ; 5 D the first five bytes are pending, the 5 sets modifiers to 4
   (Ctrl), and D completes Ctrl+Left. */
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte) {
    kelo_check(parser);
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CLI_ANSI_ESC) {
            parser->state = CliAnsiParserStateEscape;
            return cli_ansi_pending();
        }
        /* Any other byte is its own key code: 'a' becomes key 97 and byte 13 is CliKeyCR. */
        return cli_ansi_done(CliModKeyNo, (CliKey)byte);

    case CliAnsiParserStateEscape:
        /* The second ESC completes one Esc key and does not open a new sequence, so a '[' after it
           is plain text. */
        if(byte == CLI_ANSI_ESC) {
            parser->state = CliAnsiParserStateInitial;
            return cli_ansi_done(CliModKeyNo, CliKeyEsc);
        }
        if(byte == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            parser->parameter = 0;
            return cli_ansi_pending();
        }
        if(byte == 'O') {
            parser->state = CliAnsiParserStateEscapeO;
            return cli_ansi_pending();
        }
        parser->state = CliAnsiParserStateInitial;
        /* Any other byte after ESC is that key with Alt, so ESC x is Alt+x. */
        return cli_ansi_done(CliModKeyAlt, (CliKey)byte);

    case CliAnsiParserStateEscapeO:
        /* One final byte: arrows, Home and End by their letters, F1 to F4 (P to S) and the
         * rest are consumed without effect rather than typed. */
        parser->state = CliAnsiParserStateInitial;
        return cli_ansi_done(CliModKeyNo, cli_ansi_key_from_letter(byte));

    case CliAnsiParserStateEscapeBrace:
        if(byte == '1') {
            parser->state = CliAnsiParserStateEscapeBraceOne;
            parser->parameter = 1;
            return cli_ansi_pending();
        }
        /* Tested after '1', which is itself a parameter byte but may open the form with modifiers. */
        if(cli_ansi_is_parameter_byte(byte)) {
            /* ESC [ n ~ (Insert, Delete, Page Up/Down) and the like. */
            parser->state = CliAnsiParserStateEscapeBraceParameters;
            /* ESC [ 3 stores 3. A byte that is no digit, such as ';' or '?', stores 0, which names
               no key. */
            parser->parameter = byte >= '0' && byte <= '9' ? (uint32_t)(byte - '0') : 0;
            return cli_ansi_pending();
        }
        parser->state = CliAnsiParserStateInitial;
        return cli_ansi_done(CliModKeyNo, cli_ansi_key_from_letter(byte));

    case CliAnsiParserStateEscapeBraceOne:
        if(byte == ';') {
            parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
            return cli_ansi_pending();
        }
        if(cli_ansi_is_parameter_byte(byte)) {
            parser->state = CliAnsiParserStateEscapeBraceParameters;
            /* The 1 already read is the tens digit, so ESC [ 1 5 ~ stores 15 and ends as one
               unrecognized key. */
            parser->parameter = byte >= '0' && byte <= '9' ? 10 + (uint32_t)(byte - '0') : 0;
            return cli_ansi_pending();
        }
        parser->state = CliAnsiParserStateInitial;
        /* ESC [ 1 ~ ends here as Home and never reaches the parameter state; any other final byte
           directly after the 1 is unrecognized. */
        return cli_ansi_done(CliModKeyNo, byte == '~' ? CliKeyHome : CliKeyUnrecognized);

    case CliAnsiParserStateEscapeBraceOneSemicolon:
        /* One decimal digit: 3 Alt, 5 Ctrl, 9 Meta (the terminal's value minus one, as bits). */
        parser->modifiers = (CliModKey)((uint8_t)(byte - 0x30) & ~1u);
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return cli_ansi_pending();

    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        parser->state = CliAnsiParserStateInitial;
        return cli_ansi_done(parser->modifiers, cli_ansi_key_from_letter(byte));

    case CliAnsiParserStateEscapeBraceParameters:
        if(cli_ansi_is_parameter_byte(byte)) {
            /* only one- and two-digit numbers name keys here */
            if(byte >= '0' && byte <= '9' && parser->parameter < 10) {
                /* The second digit: in ESC [ 2 4 ~ the stored 2 becomes 2 * 10 + 4 = 24. */
                parser->parameter = parser->parameter * 10 + (uint32_t)(byte - '0');
            } else {
                parser->parameter = 0;
            }
            return cli_ansi_pending();
        }
        /* Reset before the number is examined, so each way out leaves the parser ready for the
           next key. */
        parser->state = CliAnsiParserStateInitial;
        if(byte == '~') {
            /* Home and End as the VT220 keypad and rxvt send them */
            if(parser->parameter == 1 || parser->parameter == 7) return cli_ansi_done(CliModKeyNo, CliKeyHome);
            if(parser->parameter == 4 || parser->parameter == 8) return cli_ansi_done(CliModKeyNo, CliKeyEnd);
        }
        return cli_ansi_done(CliModKeyNo, CliKeyUnrecognized);
    }
    /* Every case above returns, so only a state outside the enumeration gets here, for example
       from a parser that was never initialized. */
    kelo_crash("invalid ANSI parser state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    kelo_check(parser);
    /* Saved first, because the reset would erase what was pending. ESC [ or a longer unfinished
       sequence gives no key, and neither does a timeout with nothing under way. */
    CliAnsiParserState state = parser->state;
    parser->state = CliAnsiParserStateInitial;
    if(state == CliAnsiParserStateEscape) return cli_ansi_done(CliModKeyNo, CliKeyEsc);
    if(state == CliAnsiParserStateEscapeO) return cli_ansi_done(CliModKeyAlt, (CliKey)'O');
    return cli_ansi_pending();
}
