/* The formatter: the C printf conversion syntax over an output routine.
 *
 * Everything goes through one output function that receives characters one at a time; the
 * buffer form counts every character but stores only what fits. Integers are converted
 * digit by digit from the least significant end into a local buffer; floating-point values are
 * split into a whole part and at most 9 fraction digits, so no conversion needs the C
 * library's formatter or an allocation. */
#include "print/printf.h"

#include <float.h>
#include <math.h>
#include <stdbool.h>
#include <stdint.h>

/* The flags share one unsigned that travels from the parser to the converters. The first five
   stand for characters in the format, while FLAG_UPPER comes from the conversion letter and
   FLAG_ADAPT is set inside format_float. */
#define FLAG_LEFT (1u << 0)    /* '-' */
#define FLAG_PLUS (1u << 1)    /* '+' */
#define FLAG_SPACE (1u << 2)   /* ' ' */
#define FLAG_HASH (1u << 3)    /* '#' */
#define FLAG_ZERO (1u << 4)    /* '0' */
#define FLAG_UPPER (1u << 5)   /* X, E, G, F */
#define FLAG_PREC (1u << 6)    /* a precision was given */
#define FLAG_ADAPT (1u << 7)   /* %g: drop trailing zeros */

/* A fixed-point number or an integer is built in this many characters. */
#define NUMBER_BUFFER_SIZE 32u
/* Fraction digits actually computed for floating point; more requested digits are zeros. */
#define FLOAT_MAX_COMPUTED_DIGITS 9u
/* With f and F, magnitudes above this are printed in exponential form. */
#define FLOAT_FIXED_LIMIT 1e9

typedef struct {
    PrintOutputCallback out;
    void* context;
    size_t count; /* characters produced so far */
} Output;

/* Every character passes through here, so count is the full length of the result even when the
   output routine drops characters. Calling out directly elsewhere would make the return value
   wrong. */
static void emit(Output* o, char c) {
    o->out(c, o->context);
    o->count++;
}

static void emit_repeat(Output* o, char c, size_t n) {
    while(n--) emit(o, c);
}

/* Emits `digits` (most significant first, `length` of them) with sign/prefix and padding.
 * `prefix` is a sign and/or a base prefix; `zeros` are leading zeros required by the precision. */
static void emit_field(
    Output* o,
    const char* prefix,
    size_t prefix_length,
    size_t zeros,
    const char* body,
    size_t body_length,
    unsigned width,
    unsigned flags) {
    /* At most one of the three paddings is used, and left alignment wins over zero padding. Zero
       padding goes after the prefix, so %06d of -42 has a total of 3, a pad of 3 and prints
       -00042. */
    size_t total = prefix_length + zeros + body_length;
    size_t pad = width > total ? width - total : 0;
    if(!(flags & FLAG_LEFT) && !(flags & FLAG_ZERO)) emit_repeat(o, ' ', pad);
    for(size_t i = 0; i < prefix_length; i++) emit(o, prefix[i]);
    if(!(flags & FLAG_LEFT) && (flags & FLAG_ZERO)) emit_repeat(o, '0', pad);
    emit_repeat(o, '0', zeros);
    for(size_t i = 0; i < body_length; i++) emit(o, body[i]);
    if(flags & FLAG_LEFT) emit_repeat(o, ' ', pad);
}

/* Writes at most one character and returns how many it wrote. A minus comes before a plus, and a
   plus before a space, so "% +d" of 5 prints +5. */
static size_t sign_prefix(char* prefix, bool negative, unsigned flags) {
    if(negative) {
        prefix[0] = '-';
        return 1;
    }
    if(flags & FLAG_PLUS) {
        prefix[0] = '+';
        return 1;
    }
    if(flags & FLAG_SPACE) {
        prefix[0] = ' ';
        return 1;
    }
    return 0;
}

/* Digits are stored from the right end of the buffer towards the left, so they end up in reading
   order without a reversal. The value is a magnitude; its sign arrives separately in negative. */
static void format_integer(
    Output* o,
    unsigned long long value,
    bool negative,
    unsigned base,
    unsigned precision,
    unsigned width,
    unsigned flags) {
    /* 64 binary digits is the longest conversion. */
    char digits[64];
    size_t length = 0;
    const char* alphabet = (flags & FLAG_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";

    if(flags & FLAG_PREC) {
        flags &= ~FLAG_ZERO; /* a precision overrides zero padding, as in C */
    } else {
        /* The loop below yields no digits for 0, so this default of one digit is what prints "0".
           An explicit precision of 0 leaves the field without digits, as C requires. */
        precision = 1;
    }
    while(value) {
        digits[sizeof(digits) - 1 - length++] = alphabet[value % base];
        value /= base;
    }

    /* Room for a sign and a two-character base prefix. */
    char prefix[3];
    size_t prefix_length = sign_prefix(prefix, negative, flags);
    size_t zeros = precision > length ? precision - length : 0;
    if(flags & FLAG_HASH) {
        if(base == 8) {
            /* Octal gets its leading 0 as a precision zero, and only if the precision has not
               already supplied one: %#o of 8 gives 010, and %#.4o gives 0010. The test of length
               comes first because with no digits the index would lie past the end of the array. */
            if(zeros == 0 && (length == 0 || digits[sizeof(digits) - length] != '0')) zeros = 1;
        } else if(length && (base == 16 || base == 2)) {
            prefix[prefix_length++] = '0';
            prefix[prefix_length++] = base == 2 ? 'b' : ((flags & FLAG_UPPER) ? 'X' : 'x');
        }
    }
    /* Leading zeros asked for by the precision come out of the number buffer. */
    if(length + zeros > NUMBER_BUFFER_SIZE) zeros = length < NUMBER_BUFFER_SIZE ? NUMBER_BUFFER_SIZE - length : 0;
    emit_field(o, prefix, prefix_length, zeros, &digits[sizeof(digits) - length], length, width, flags);
}

/* Indexed by the number of computed fraction digits, so it needs an entry for 0 up to
   FLOAT_MAX_COMPUTED_DIGITS. Raising that limit means extending this table, and the scaled
   fraction must still fit an unsigned long. */
static const double powers_of_10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

/* Both texts are three characters long, which the call below relies on. Zero padding is removed so
   that a wide field reads "  inf" and not "00inf"; a NaN is printed without a sign. */
static void format_special(Output* o, double value, unsigned width, unsigned flags) {
    char prefix[1];
    const char* text;
    bool upper = flags & FLAG_UPPER;
    size_t prefix_length = 0;
    if(isnan(value)) {
        text = upper ? "NAN" : "nan";
    } else {
        text = upper ? "INF" : "inf";
        prefix_length = sign_prefix(prefix, value < 0, flags);
    }
    emit_field(o, prefix, prefix_length, 0, text, 3, width, flags & ~FLAG_ZERO);
}

/* Fixed notation (the caller keeps |value| at most about 1e9, so the whole part fits). */
static void format_fixed(Output* o, double value, unsigned precision, unsigned width, unsigned flags) {
    /* Negative zero compares equal to 0, so signbit is needed to keep its minus. */
    bool negative = value < 0 || (value == 0 && signbit(value));
    if(negative) value = -value;

    /* For %.12f, nine digits are computed and three zeros are appended. */
    unsigned computed = precision > FLOAT_MAX_COMPUTED_DIGITS ? FLOAT_MAX_COMPUTED_DIGITS : precision;
    size_t extra_zeros = precision - computed;

    unsigned long whole = (unsigned long)value;
    double scaled = (value - (double)whole) * powers_of_10[computed];
    unsigned long fraction = (unsigned long)scaled;
    double rest = scaled - (double)fraction;
    /* Round half to even at the last digit kept. */
    if(computed == 0) {
        /* With no fraction digits the whole part decides the tie: %.0f of 2.5 gives 2, and of 3.5
           gives 4. */
        if(rest > 0.5 || (rest == 0.5 && (whole & 1u))) whole++;
    } else if(rest > 0.5 || (rest == 0.5 && (fraction & 1u))) {
        fraction++;
        /* A fraction that rounds up to the full power of ten carries into the whole part: 1.999
           with two digits scales to about 99.9, rounds to 100 and becomes 2.00. */
        if((double)fraction >= powers_of_10[computed]) {
            fraction = 0;
            whole++;
        }
    }

    char fraction_digits[FLOAT_MAX_COMPUTED_DIGITS];
    /* Filling exactly computed places from the right keeps leading zeros: a fraction of 5 in three
       places becomes 005. */
    for(unsigned i = computed; i > 0; i--) {
        fraction_digits[i - 1] = (char)('0' + fraction % 10);
        fraction /= 10;
    }
    size_t kept = computed;
    if(flags & FLAG_ADAPT) {
        /* %g without #: trailing zeros of the fraction go. */
        extra_zeros = 0;
        while(kept && fraction_digits[kept - 1] == '0') kept--;
    }
    char whole_digits[NUMBER_BUFFER_SIZE];
    size_t whole_length = 0;
    /* Runs at least once so that a whole part of 0 still gives a digit. The digits are stored in
       reverse and emitted from the end. */
    do {
        whole_digits[whole_length++] = (char)('0' + whole % 10);
        whole /= 10;
    } while(whole && whole_length < sizeof(whole_digits));
    /* The point goes together with the last fraction digit, so %g of 2.0 prints 2, while # keeps
       it: %#.0f of 3 prints "3.". */
    bool point = kept || extra_zeros || (flags & FLAG_HASH);

    char prefix[1];
    size_t prefix_length = sign_prefix(prefix, negative, flags);
    size_t total = prefix_length + whole_length + (point ? 1 : 0) + kept + extra_zeros;
    size_t pad = width > total ? width - total : 0;
    if(!(flags & FLAG_LEFT) && !(flags & FLAG_ZERO)) emit_repeat(o, ' ', pad);
    if(prefix_length) emit(o, prefix[0]);
    if(!(flags & FLAG_LEFT) && (flags & FLAG_ZERO)) emit_repeat(o, '0', pad);
    while(whole_length) emit(o, whole_digits[--whole_length]);
    if(point) emit(o, '.');
    for(size_t i = 0; i < kept; i++) emit(o, fraction_digits[i]);
    emit_repeat(o, '0', extra_zeros);
    if(flags & FLAG_LEFT) emit_repeat(o, ' ', pad);
}

/* Decimal exponent and mantissa in [1, 10) of |value| > 0, after rounding the mantissa to
 * `precision` fraction digits (so 9.9999 with precision 2 becomes 1.00e+01). */
static int decompose(double value, unsigned precision, double* mantissa) {
    /* The floor gives the right exponent for values below 1 too: log10 of 0.00123 is about -2.9,
       which becomes -3 and leaves a mantissa of about 1.23. */
    int exponent = (int)floor(log10(value));
    /* Below 1e-300 the power of ten leaves the normal range (1e-324 is 0): scale in two steps. */
    double m = exponent < -300 ? value * 1e300 / pow(10.0, exponent + 300) : value / pow(10.0, exponent);
    /* log10 can be one off near powers of ten. */
    if(m >= 10.0) {
        m /= 10.0;
        exponent++;
    } else if(m < 1.0) {
        m *= 10.0;
        exponent--;
    }
    unsigned computed = precision > FLOAT_MAX_COMPUTED_DIGITS ? FLOAT_MAX_COMPUTED_DIGITS : precision;
    /* Rounding here only decides whether the exponent must rise; the mantissa goes back unrounded
       and may be just under 1. For 9.9999 with precision 2 it is 0.99999 with exponent 1, which
       format_fixed then rounds to 1.00. */
    double rounded = floor(m * powers_of_10[computed] + 0.5) / powers_of_10[computed];
    if(rounded >= 10.0) {
        m /= 10.0;
        exponent++;
    }
    *mantissa = m;
    return exponent;
}

static void format_exponential(Output* o, double value, unsigned precision, unsigned width, unsigned flags) {
    bool negative = value < 0 || (value == 0 && signbit(value));
    double magnitude = negative ? -value : value;
    double mantissa = 0.0;
    int exponent = 0;
    /* Zero has no logarithm, so it skips decompose and keeps mantissa 0 and exponent 0, which
       prints as 0.000000e+00 by default. */
    if(magnitude != 0.0) exponent = decompose(magnitude, precision, &mantissa);

    char tail[8];
    size_t tail_length = 0;
    tail[tail_length++] = (flags & FLAG_UPPER) ? 'E' : 'e';
    tail[tail_length++] = exponent < 0 ? '-' : '+';
    unsigned e = (unsigned)(exponent < 0 ? -exponent : exponent);
    /* The exponent has at least two digits, as in C, and a third only from 100 on: 5 gives e+05
       and 120 gives e+120. */
    if(e >= 100) tail[tail_length++] = (char)('0' + e / 100);
    tail[tail_length++] = (char)('0' + (e / 10) % 10);
    tail[tail_length++] = (char)('0' + e % 10);

    /* The mantissa goes through the fixed path with the width that leaves room for the tail;
     * left-aligned fields are padded after the tail. */
    size_t before = o->count;
    /* For %12.2e of 1234.5 the tail e+03 takes 4 characters, so the mantissa 1.23 is padded to 8.
       A left-aligned field passes 0 here and is filled at the end. */
    unsigned mantissa_width = (flags & FLAG_LEFT) || width <= tail_length ? 0 : width - (unsigned)tail_length;
    format_fixed(o, negative ? -mantissa : mantissa, precision, mantissa_width, flags & ~FLAG_LEFT);
    for(size_t i = 0; i < tail_length; i++) emit(o, tail[i]);
    size_t produced = o->count - before;
    if((flags & FLAG_LEFT) && width > produced) emit_repeat(o, ' ', width - produced);
}

static void format_float(Output* o, double value, char conversion, unsigned precision, unsigned width, unsigned flags) {
    if(isnan(value) || isinf(value)) {
        format_special(o, value, width, flags);
        return;
    }
    if(!(flags & FLAG_PREC)) precision = 6;

    /* For %g the precision counts significant digits. The exponent, taken after rounding, selects
       the style: 123.456 with the default 6 has exponent 2, so it is printed in fixed form with 6
       - 1 - 2 = 3 fraction digits. The 'e' style has one digit before the point, hence precision -
       1. */
    if(conversion == 'g' || conversion == 'G') {
        if(precision == 0) precision = 1;
        if(!(flags & FLAG_HASH)) flags |= FLAG_ADAPT;
        double magnitude = fabs(value);
        int exponent = 0;
        if(magnitude != 0.0) {
            double mantissa;
            exponent = decompose(magnitude, precision - 1, &mantissa);
        }
        if(exponent < -4 || exponent >= (int)precision) {
            conversion = 'e';
            precision -= 1;
        } else {
            conversion = 'f';
            precision = (unsigned)((int)precision - 1 - exponent);
        }
    }

    /* The limit also applies to %f, so 2e9 prints as 2.000000e+09, while exactly 1e9 stays in
       fixed form. format_fixed depends on this bound for its conversion to unsigned long. */
    if(conversion == 'e' || conversion == 'E' || value > FLOAT_FIXED_LIMIT || value < -FLOAT_FIXED_LIMIT) {
        format_exponential(o, value, precision, width, flags);
        return;
    }
    format_fixed(o, value, precision, width, flags);
}

/* Returns 0 and leaves the format where it is when there is no digit, so a missing width means
   none and a lone '.' means precision 0. */
static unsigned parse_number(const char** format) {
    unsigned n = 0;
    while(**format >= '0' && **format <= '9') {
        n = n * 10u + (unsigned)(**format - '0');
        (*format)++;
    }
    return n;
}

typedef enum {
    LengthInt,
    LengthChar,
    LengthShort,
    LengthLong,
    LengthLongLong,
    LengthIntMax,
    LengthSize,
    LengthPtrDiff,
} Length;

/* Parses each conversion in the order of C's syntax: flags, width, precision, length, letter. The
   same order governs the arguments: a '*' width is taken first, then a '*' precision, then the
   value. The list comes by pointer so that each va_arg advances the one shared position. */
static int format_to(Output* o, const char* format, va_list* arguments) {
    while(*format) {
        if(*format != '%') {
            emit(o, *format++);
            continue;
        }
        format++;

        unsigned flags = 0;
        /* Flags may come in any order and may repeat. A leading 0 is consumed here, so %08d means
           zero padding with width 8. */
        for(bool more = true; more;) {
            switch(*format) {
            case '-': flags |= FLAG_LEFT; format++; break;
            case '+': flags |= FLAG_PLUS; format++; break;
            case ' ': flags |= FLAG_SPACE; format++; break;
            case '#': flags |= FLAG_HASH; format++; break;
            case '0': flags |= FLAG_ZERO; format++; break;
            default: more = false; break;
            }
        }

        unsigned width = 0;
        if(*format == '*') {
            int w = va_arg(*arguments, int);
            /* A negative '*' width means left alignment with its magnitude: -5 acts like %-5d. */
            if(w < 0) {
                flags |= FLAG_LEFT;
                width = (unsigned)-(long)w;
            } else {
                width = (unsigned)w;
            }
            format++;
        } else {
            width = parse_number(&format);
        }

        unsigned precision = 0;
        if(*format == '.') {
            flags |= FLAG_PREC;
            format++;
            if(*format == '*') {
                int p = va_arg(*arguments, int);
                if(p < 0) {
                    flags &= ~FLAG_PREC; /* a negative precision is taken as none */
                } else {
                    precision = (unsigned)p;
                }
                format++;
            } else {
                precision = parse_number(&format);
            }
        }

        Length length = LengthInt;
        switch(*format) {
        case 'h':
            format++;
            length = LengthShort;
            if(*format == 'h') {
                format++;
                length = LengthChar;
            }
            break;
        case 'l':
            format++;
            length = LengthLong;
            if(*format == 'l') {
                format++;
                length = LengthLongLong;
            }
            break;
        case 'j': format++; length = LengthIntMax; break;
        case 'z': format++; length = LengthSize; break;
        case 't': format++; length = LengthPtrDiff; break;
        default: break;
        }

        char conversion = *format;
        /* A format that ends inside a conversion stops the output here; advancing first would step
           past the terminator. */
        if(conversion == '\0') break;
        format++;

        switch(conversion) {
        case 'd':
        case 'i': {
            long long value;
            switch(length) {
            /* Char and short arguments arrive promoted to int, so the cast narrows them back: %hhd
               of 300 prints 44. */
            case LengthChar: value = (signed char)va_arg(*arguments, int); break;
            case LengthShort: value = (short)va_arg(*arguments, int); break;
            case LengthLong: value = va_arg(*arguments, long); break;
            case LengthLongLong: value = va_arg(*arguments, long long); break;
            case LengthIntMax: value = va_arg(*arguments, intmax_t); break;
            case LengthSize: value = (long long)va_arg(*arguments, size_t); break;
            case LengthPtrDiff: value = va_arg(*arguments, ptrdiff_t); break;
            default: value = va_arg(*arguments, int); break;
            }
            /* Subtracting in unsigned arithmetic avoids the signed overflow that negating the
               smallest long long would cause. */
            unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
            format_integer(o, magnitude, value < 0, 10, precision, width, flags & ~FLAG_HASH);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            unsigned long long value;
            switch(length) {
            case LengthChar: value = (unsigned char)va_arg(*arguments, unsigned); break;
            case LengthShort: value = (unsigned short)va_arg(*arguments, unsigned); break;
            case LengthLong: value = va_arg(*arguments, unsigned long); break;
            case LengthLongLong: value = va_arg(*arguments, unsigned long long); break;
            case LengthIntMax: value = va_arg(*arguments, uintmax_t); break;
            case LengthSize: value = va_arg(*arguments, size_t); break;
            case LengthPtrDiff: value = (unsigned long long)va_arg(*arguments, ptrdiff_t); break;
            default: value = va_arg(*arguments, unsigned); break;
            }
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : conversion == 'b' ? 2 : 16;
            if(conversion == 'X') flags |= FLAG_UPPER;
            /* Unsigned conversions have no sign. */
            flags &= ~(FLAG_PLUS | FLAG_SPACE);
            if(base == 10) flags &= ~FLAG_HASH;
            format_integer(o, value, false, base, precision, width, flags);
            break;
        }
        case 'p': {
            uintptr_t value = (uintptr_t)va_arg(*arguments, void*);
            /* 0x and the address in as many digits as a pointer has. */
            format_integer(
                o, value, false, 16, sizeof(void*) * 2, width,
                (flags & (FLAG_LEFT)) | FLAG_PREC | FLAG_HASH);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            double value = va_arg(*arguments, double);
            if(conversion == 'F' || conversion == 'E' || conversion == 'G') flags |= FLAG_UPPER;
            format_float(o, value, conversion, precision, width, flags);
            break;
        }
        case 'c': {
            char c = (char)va_arg(*arguments, int);
            /* Keeping only FLAG_LEFT means padding with spaces. The length is passed as 1, so a
               NUL character is output and counted too. */
            emit_field(o, NULL, 0, 0, &c, 1, width, flags & FLAG_LEFT);
            break;
        }
        case 's': {
            const char* text = va_arg(*arguments, const char*);
            if(text == NULL) text = "(null)";
            size_t n = 0;
            while(text[n] && (!(flags & FLAG_PREC) || n < precision)) n++;
            /* The precision caps the length, also for the null text: %.3s of a null pointer prints
               "(nu". */
            emit_field(o, NULL, 0, 0, text, n, width, flags & FLAG_LEFT);
            break;
        }
        case '%': emit(o, '%'); break;
        default:
            /* Not a conversion (and no %n): the character stands for itself. */
            emit(o, conversion);
            break;
        }
    }
    return (int)o->count;
}

int vfctprintf_(PrintOutputCallback out, void* context, const char* format, va_list arguments) {
    Output o = {.out = out, .context = context, .count = 0};
    va_list copy;
    /* On some platforms va_list is an array type, and as a parameter it becomes a pointer, so its
       address would not be a va_list*. The local copy has the right type on every platform. */
    va_copy(copy, arguments);
    int result = format_to(&o, format, &copy);
    va_end(copy);
    return result;
}

typedef struct {
    char* buffer;
    size_t size;
    size_t written;
} BufferSink;

/* Keeps one place back for the terminator. With size 4, the number 12345 is stored as 123, while
   emit goes on counting and the result is 5. */
static void buffer_put(char c, void* context) {
    BufferSink* sink = context;
    if(sink->written + 1 < sink->size) sink->buffer[sink->written++] = c;
}

int vsnprintf_(char* buffer, size_t size, const char* format, va_list arguments) {
    /* A null buffer is treated as size 0, so nothing is written and the call just measures the
       length. The terminator is likewise written only if there is room for one. */
    BufferSink sink = {.buffer = buffer, .size = buffer ? size : 0, .written = 0};
    int result = vfctprintf_(buffer_put, &sink, format, arguments);
    if(sink.size) sink.buffer[sink.written] = '\0';
    return result;
}

int snprintf_(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = vsnprintf_(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}
