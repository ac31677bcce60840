/* Matter TLV: encodings of the standard's examples both ways, the integer widths, containers
 * walked, skipped and copied, malformed input of every kind, and writer misuse. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_tlv.h"
#include "tlv/testing/matter_tlv_testing.h"

namespace {

using matter_testing::Bytes;
using matter_testing::hex;

// Runs one sequence of put calls against a fresh writer and returns exactly the bytes written. The
// 256-byte default is larger than the encodings the callers compare, so a buffer error here is
// unexpected. Statuses of the single put calls are not looked at, because the writer remembers a
// failure and finish reports it. EXPECT is used since a gtest ASSERT cannot return from a function
// with a result; after a failure the buffer shrinks to whatever length finish left.
Bytes write(const std::function<void(MatterTlvWriter*)>& body, size_t size = 256) {
    Bytes buf(size);
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf.data(), buf.size());
    body(&w);
    size_t len = 0;
    EXPECT_EQ(matter_tlv_writer_finish(&w, &len), MatterTlvStatusOk);
    buf.resize(len);
    return buf;
}

/* Reads every element, entering every container; the first status that is neither Ok nor
 * End, or End when the whole input was valid. */
MatterTlvStatus walk(MatterTlvReader* r) {
    for(;;) {
        MatterTlvStatus s = matter_tlv_next(r);
        // Inside a recursive call End means the end marker of the current container, while in the
        // outermost call it means the end of the input. The caller tells them apart by its own
        // level.
        if(s == MatterTlvStatusEnd) return s;
        if(s != MatterTlvStatusOk) return s;
        MatterTlvType t = matter_tlv_reader_type(r);
        if(t == MatterTlvTypeStructure || t == MatterTlvTypeArray || t == MatterTlvTypeList) {
            s = matter_tlv_enter_container(r);
            if(s != MatterTlvStatusOk) return s;
            // The reader is shared with the recursive call, so that call consumes the members of
            // the container just entered. Anything but End is an error and goes straight up
            // through all levels. The recursion cannot run away on hostile nesting, because the
            // reader answers TooDeep past MATTER_TLV_MAX_DEPTH.
            s = walk(r);
            if(s != MatterTlvStatusEnd) return s;
            // Returns the reader to the parent level. Without this the next call would keep
            // reporting the end of the inner container and its later siblings would be missed.
            s = matter_tlv_exit_container(r);
            if(s != MatterTlvStatusOk) return s;
        }
    }
}

// The reader works on the vector's own storage, so b must stay alive during the walk. Just the
// status leaves the function, not a pointer into the input.
MatterTlvStatus walk_bytes(const Bytes& b) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, b.data(), b.size());
    return walk(&r);
}

// Has static storage, so the lambdas below can use it without capturing it.
const MatterTlvTag kAnon = matter_tlv_tag_anonymous();

/* One element of the standard's examples: the bytes, how to write it, what a reader sees. */
struct Example {
    // Label for SCOPED_TRACE, which names the failing row.
    const char* name;
    // Hex text, turned into bytes by hex(). The same value is the expected output of the writer
    // and the input of the reader.
    const char* bytes;
    std::function<void(MatterTlvWriter*)> put;
    // Gets the reader standing on the first element. May be null when the first element is a
    // container whose members matter more than its own type; the loop tests for that.
    std::function<void(const MatterTlvReader&)> check;
};

// ASSERT leaves just this helper, not the calling test. It keeps a failed read from also reporting
// a meaningless comparison with the starting value 0.
void expect_uint(const MatterTlvReader& r, uint64_t v) {
    uint64_t got = 0;
    ASSERT_EQ(matter_tlv_get_uint(&r, &got), MatterTlvStatusOk);
    EXPECT_EQ(got, v);
}
// Accepts signed elements alone: an unsigned element gives WrongType even if its value would fit
// in int64_t.
void expect_int(const MatterTlvReader& r, int64_t v) {
    int64_t got = 0;
    ASSERT_EQ(matter_tlv_get_int(&r, &got), MatterTlvStatusOk);
    EXPECT_EQ(got, v);
}
void expect_tag(const MatterTlvReader& r, MatterTlvTag t) {
    EXPECT_TRUE(matter_tlv_tag_equal(matter_tlv_reader_tag(&r), t));
}

TEST(MatterTlv, StandardExamplesBothWays) {
    const Example examples[] = {
        {"false", "08", [](auto* w) { matter_tlv_put_bool(w, kAnon, false); },
         [](auto& r) {
             // Starts as the opposite of the expected value, so a getter that returns Ok without
             // storing anything is noticed. The true row does the same with false.
             bool b = true;
             ASSERT_EQ(matter_tlv_get_bool(&r, &b), MatterTlvStatusOk);
             EXPECT_FALSE(b);
         }},
        {"true", "09", [](auto* w) { matter_tlv_put_bool(w, kAnon, true); },
         [](auto& r) {
             bool b = false;
             ASSERT_EQ(matter_tlv_get_bool(&r, &b), MatterTlvStatusOk);
             EXPECT_TRUE(b);
         }},
        {"int8 42", "00 2a", [](auto* w) { matter_tlv_put_int(w, kAnon, 42); },
         [](auto& r) { expect_int(r, 42); }},
        {"int8 -17", "00 ef", [](auto* w) { matter_tlv_put_int(w, kAnon, -17); },
         [](auto& r) { expect_int(r, -17); }},
        {"uint8 42", "04 2a", [](auto* w) { matter_tlv_put_uint(w, kAnon, 42); },
         [](auto& r) { expect_uint(r, 42); }},
        {"int32 -170000", "02 f0 67 fd ff", [](auto* w) { matter_tlv_put_int(w, kAnon, -170000); },
         [](auto& r) { expect_int(r, -170000); }},
        {"int64 40000000000", "03 00 90 2f 50 09 00 00 00",
         [](auto* w) { matter_tlv_put_int(w, kAnon, 40000000000LL); },
         [](auto& r) { expect_int(r, 40000000000LL); }},
        {"utf8 Hello!", "0c 06 48 65 6c 6c 6f 21",
         [](auto* w) { matter_tlv_put_utf8(w, kAnon, "Hello!", 6); },
         [](auto& r) {
             // Six characters and the terminating NUL need 7 of the 8 bytes. The last argument,
             // the length, is optional and left out here.
             char s[8];
             ASSERT_EQ(matter_tlv_get_string(&r, s, sizeof s, nullptr), MatterTlvStatusOk);
             EXPECT_STREQ(s, "Hello!");
         }},
        {"empty utf8", "0c 00", [](auto* w) { matter_tlv_put_utf8(w, kAnon, nullptr, 0); },
         [](auto& r) {
             // One byte is the least that works for an empty string, since the NUL still needs
             // room.
             char s[1];
             ASSERT_EQ(matter_tlv_get_string(&r, s, sizeof s, nullptr), MatterTlvStatusOk);
             EXPECT_STREQ(s, "");
         }},
        {"bytes", "10 05 00 01 02 03 04",
         [](auto* w) {
             // The array lives just as long as this lambda, while the comparison happens after
             // write() returns, so the content has to be copied into the output during the call.
             const uint8_t b[] = {0, 1, 2, 3, 4};
             matter_tlv_put_bytes(w, kAnon, b, 5);
         },
         [](auto& r) {
             const uint8_t* d;
             size_t n;
             ASSERT_EQ(matter_tlv_get_bytes(&r, &d, &n), MatterTlvStatusOk);
             // The getter yields a pointer and a length, not a filled buffer, so the range is
             // copied into a vector to be compared.
             EXPECT_EQ(Bytes(d, d + n), (Bytes{0, 1, 2, 3, 4}));
         }},
        {"null", "14", [](auto* w) { matter_tlv_put_null(w, kAnon); },
         [](auto& r) { EXPECT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeNull); }},
        {"float 0", "0a 00 00 00 00", [](auto* w) { matter_tlv_put_float(w, kAnon, 0.0f); },
         [](auto& r) {
             // Starts at 1 because the expected value is 0; a zero start would hide a getter that
             // stores nothing.
             float f = 1;
             ASSERT_EQ(matter_tlv_get_float(&r, &f), MatterTlvStatusOk);
             EXPECT_EQ(f, 0.0f);
         }},
        {"float 1/3", "0a ab aa aa 3e", [](auto* w) { matter_tlv_put_float(w, kAnon, 1.0f / 3); },
         [](auto& r) {
             double d = 0;
             ASSERT_EQ(matter_tlv_get_double(&r, &d), MatterTlvStatusOk);
             // A 4-byte float may be read as a double. Widening is exact, so the result is the
             // rounded float, about 0.33333334, and comparing with 1.0 / 3 in double precision
             // would fail.
             EXPECT_EQ(d, (double)(1.0f / 3));
         }},
        {"float 17.9", "0a 33 33 8f 41", [](auto* w) { matter_tlv_put_float(w, kAnon, 17.9f); },
         [](auto& r) {
             float f = 0;
             ASSERT_EQ(matter_tlv_get_float(&r, &f), MatterTlvStatusOk);
             EXPECT_EQ(f, 17.9f);
         }},
        {"float -infinity", "0a 00 00 80 ff",
         [](auto* w) { matter_tlv_put_float(w, kAnon, -__builtin_inff()); },
         [](auto& r) {
             float f = 0;
             ASSERT_EQ(matter_tlv_get_float(&r, &f), MatterTlvStatusOk);
             // The bytes 00 00 80 ff are little-endian 0xFF800000: sign bit set, exponent all
             // ones, fraction zero, which is minus infinity in IEEE 754.
             EXPECT_EQ(f, -__builtin_inff());
         }},
        {"double 1/3", "0b 55 55 55 55 55 55 d5 3f",
         [](auto* w) { matter_tlv_put_double(w, kAnon, 1.0 / 3); },
         [](auto& r) {
             double d = 0;
             ASSERT_EQ(matter_tlv_get_double(&r, &d), MatterTlvStatusOk);
             EXPECT_EQ(d, 1.0 / 3);
         }},
        {"double 17.9", "0b 66 66 66 66 66 e6 31 40",
         [](auto* w) { matter_tlv_put_double(w, kAnon, 17.9); },
         [](auto& r) {
             double d = 0;
             ASSERT_EQ(matter_tlv_get_double(&r, &d), MatterTlvStatusOk);
             EXPECT_EQ(d, 17.9);
         }},
        {"empty structure", "15 18",
         [](auto* w) {
             // Start writes the control byte 15 and end writes the marker 18. An anonymous tag
             // adds no bytes, so an empty container takes two.
             matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
             matter_tlv_end_container(w);
         },
         [](auto& r) { EXPECT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeStructure); }},
        {"empty array", "16 18",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeArray);
             matter_tlv_end_container(w);
         },
         [](auto& r) { EXPECT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeArray); }},
        {"empty list", "17 18",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeList);
             matter_tlv_end_container(w);
         },
         [](auto& r) { EXPECT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeList); }},
        {"context tag 1", "15 24 01 2a 18",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
             // The control byte 24 joins the tag form in its upper bits, 20 for a one-byte context
             // tag, with the element type 04 for a one-byte unsigned integer. The tag number 01
             // and the value 2a follow.
             matter_tlv_put_uint(w, matter_tlv_tag_context(1), 42);
             matter_tlv_end_container(w);
         },
         nullptr},
        {"common profile, 2 bytes", "44 01 00 2a",
         [](auto* w) { matter_tlv_put_uint(w, matter_tlv_tag_common(1), 42); },
         [](auto& r) { expect_tag(r, matter_tlv_tag_common(1)); }},
        {"common profile, 4 bytes", "64 a0 86 01 00 2a",
         [](auto* w) { matter_tlv_put_uint(w, matter_tlv_tag_common(100000), 42); },
         [](auto& r) { expect_tag(r, matter_tlv_tag_common(100000)); }},
        {"implicit profile, 2 bytes", "84 01 00 2a",
         [](auto* w) { matter_tlv_put_uint(w, matter_tlv_tag_implicit(1), 42); },
         [](auto& r) { expect_tag(r, matter_tlv_tag_implicit(1)); }},
        {"implicit profile, 4 bytes", "a4 a0 86 01 00 2a",
         [](auto* w) { matter_tlv_put_uint(w, matter_tlv_tag_implicit(100000), 42); },
         [](auto& r) { expect_tag(r, matter_tlv_tag_implicit(100000)); }},
        {"fully qualified, 6 bytes", "c4 f1 ff ed de 01 00 2a",
         [](auto* w) {
             // The three arguments follow the control byte in this order, each little-endian:
             // 0xFFF1 as f1 ff, 0xDEED as ed de, and 1 as 01 00.
             matter_tlv_put_uint(w, matter_tlv_tag_fully_qualified(0xFFF1, 0xDEED, 1), 42);
         },
         [](auto& r) {
             expect_tag(r, matter_tlv_tag_fully_qualified(0xFFF1, 0xDEED, 1));
             // Differs from the tag read in the first argument alone, so a comparison that looked
             // just at the tag number would wrongly call them equal.
             EXPECT_FALSE(matter_tlv_tag_equal(matter_tlv_reader_tag(&r),
                                               matter_tlv_tag_fully_qualified(0xFFF2, 0xDEED, 1)));
         }},
        {"fully qualified, 8 bytes", "e4 f1 ff ed de ed fe 55 aa 2a",
         [](auto* w) {
             // The tag number 0xAA55FEED does not fit in 16 bits, so it takes four bytes, ed fe 55
             // aa, and the control byte changes from c4 to e4.
             matter_tlv_put_uint(w, matter_tlv_tag_fully_qualified(0xFFF1, 0xDEED, 0xAA55FEED), 42);
         },
         [](auto& r) { expect_tag(r, matter_tlv_tag_fully_qualified(0xFFF1, 0xDEED, 0xAA55FEED)); }},
        {"structure of two", "15 20 00 2a 20 01 ef 18",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
             matter_tlv_put_int(w, matter_tlv_tag_context(0), 42);
             // -17 is stored as its two's complement byte: 256 - 17 = 239, which is ef.
             matter_tlv_put_int(w, matter_tlv_tag_context(1), -17);
             matter_tlv_end_container(w);
         },
         nullptr},
        {"array of five", "16 00 00 00 01 00 02 00 03 00 04 18",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeArray);
             // Array members must be anonymous, so each costs two bytes here, the control byte 00
             // and the value. With the start and the end marker that makes 12 bytes.
             for(int i = 0; i < 5; i++) matter_tlv_put_int(w, kAnon, i);
             matter_tlv_end_container(w);
         },
         nullptr},
    };
    for(const Example& e : examples) {
        SCOPED_TRACE(e.name);
        // Kept in a named variable because the reader below uses its storage.
        const Bytes expected = hex(e.bytes);
        EXPECT_EQ(write(e.put), expected);
        MatterTlvReader r;
        matter_tlv_reader_init(&r, expected.data(), expected.size());
        // Moves onto the first element; a new reader has no current element until next succeeds. A
        // failure here ends the whole test, so later rows are not tried.
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        // Calling an empty std::function would throw, hence the test for rows without a check.
        if(e.check) e.check(r);
        // Starts again with a new reader and goes to the end. This covers what the check above
        // does not reach: members of containers, end markers and leftover bytes.
        EXPECT_EQ(walk_bytes(expected), MatterTlvStatusEnd);
    }
}

TEST(MatterTlv, IntegersTakeTheSmallestWidth) {
    struct Case {
        // Selects the put and get functions, and with them which of s and u is used. The other
        // field stays 0 and is ignored.
        bool is_signed;
        int64_t s;
        uint64_t u;
        const char* bytes;
    };
    // The rows sit on both sides of the width limits. For example, 127 fits a signed byte and
    // gives 00 7f, while 128 does not, so the type becomes 01 and the value takes two
    // little-endian bytes, 80 00. The unsigned limit is later: 255 still takes one byte and 256 is
    // the first to need two.
    const Case cases[] = {
        {true, 127, 0, "00 7f"},
        {true, -128, 0, "00 80"},
        {true, 128, 0, "01 80 00"},
        {true, -129, 0, "01 7f ff"},
        {true, 32767, 0, "01 ff 7f"},
        {true, 32768, 0, "02 00 80 00 00"},
        {true, -2147483648LL, 0, "02 00 00 00 80"},
        {true, 2147483648LL, 0, "03 00 00 00 80 00 00 00 00"},
        {true, INT64_MIN, 0, "03 00 00 00 00 00 00 00 80"},
        {false, 0, 0, "04 00"},
        {false, 0, 255, "04 ff"},
        {false, 0, 256, "05 00 01"},
        {false, 0, 65535, "05 ff ff"},
        {false, 0, 65536, "06 00 00 01 00"},
        {false, 0, 0xFFFFFFFFu, "06 ff ff ff ff"},
        {false, 0, 0x100000000ULL, "07 00 00 00 00 01 00 00 00"},
        {false, 0, UINT64_MAX, "07 ff ff ff ff ff ff ff ff"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes expected = hex(c.bytes);
        // Capturing the row by reference is fine because write() calls the lambda before it
        // returns.
        EXPECT_EQ(write([&](MatterTlvWriter* w) {
                      if(c.is_signed) {
                          matter_tlv_put_int(w, kAnon, c.s);
                      } else {
                          matter_tlv_put_uint(w, kAnon, c.u);
                      }
                  }),
                  expected);
        MatterTlvReader r;
        matter_tlv_reader_init(&r, expected.data(), expected.size());
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        // The reader keeps signed and unsigned elements apart, so the getter must match the
        // function that wrote the value.
        if(c.is_signed) {
            expect_int(r, c.s);
        } else {
            expect_uint(r, c.u);
        }
    }
}

TEST(MatterTlv, ReaderAcceptsWideEncodingsAndChecksRanges) {
    /* A peer may use a wider field than needed: 42 in 8 bytes. */
    const Bytes b = hex("07 2a 00 00 00 00 00 00 00 05 00 01 00 ff");
    MatterTlvReader r;
    matter_tlv_reader_init(&r, b.data(), b.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    uint8_t u8 = 0;
    // The range check looks at the value, not at the width of the field: 42 fits uint8_t although
    // it arrived in eight bytes.
    EXPECT_EQ(matter_tlv_get_u8(&r, &u8), MatterTlvStatusOk);
    EXPECT_EQ(u8, 42);
    int64_t i = 0;
    // 42 would fit in int64_t too, but the element is unsigned, and the signed getter refuses the
    // type before any question of range.
    EXPECT_EQ(matter_tlv_get_int(&r, &i), MatterTlvStatusErrorWrongType);
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk); /* 256 */
    // The bytes 00 01 are little-endian 0x0100, or 256, one more than uint8_t can hold.
    EXPECT_EQ(matter_tlv_get_u8(&r, &u8), MatterTlvStatusErrorOutOfRange);
    uint16_t u16 = 0;
    // A failed getter leaves the reader on the same element, so the value can be asked for again
    // with a wider type.
    EXPECT_EQ(matter_tlv_get_u16(&r, &u16), MatterTlvStatusOk);
    EXPECT_EQ(u16, 256);
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk); /* int8 -1 */
    uint32_t u32 = 0;
    // A signed element is a wrong type for the unsigned getters, not a value out of range.
    EXPECT_EQ(matter_tlv_get_u32(&r, &u32), MatterTlvStatusErrorWrongType);
    expect_int(r, -1);
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusEnd);
    // End is stable: asking again at the end of the input gives the same answer.
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusEnd);
}

/* { 0: [1, 2], 1: { 0: "x" }, 2: list[ 5, tag 3 = true ], 3: 9 } */
const char* const kNested = "15 36 00 04 01 04 02 18 35 01 2c 00 01 78 18 37 02 04 05 29 03 18 24 03 09 18";

TEST(MatterTlv, ContainersAreWalkedSkippedAndFound) {
    // In these bytes a context tag adds 20 to the control byte, so the containers 16, 15 and 17
    // appear as 36, 35 and 37, each followed by its tag number. An 18 closes the innermost open
    // container.
    const Bytes b = hex(kNested);
    EXPECT_EQ(write([](MatterTlvWriter* w) {
                  matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
                  matter_tlv_start_container(w, matter_tlv_tag_context(0), MatterTlvTypeArray);
                  matter_tlv_put_uint(w, kAnon, 1);
                  matter_tlv_put_uint(w, kAnon, 2);
                  matter_tlv_end_container(w);
                  matter_tlv_start_container(w, matter_tlv_tag_context(1), MatterTlvTypeStructure);
                  matter_tlv_put_utf8(w, matter_tlv_tag_context(0), "x", 1);
                  matter_tlv_end_container(w);
                  matter_tlv_start_container(w, matter_tlv_tag_context(2), MatterTlvTypeList);
                  // A list takes anonymous and tagged members side by side, unlike a structure,
                  // which needs tags, or an array, which refuses them.
                  matter_tlv_put_uint(w, kAnon, 5);
                  matter_tlv_put_bool(w, matter_tlv_tag_context(3), true);
                  matter_tlv_end_container(w);
                  matter_tlv_put_uint(w, matter_tlv_tag_context(3), 9);
                  matter_tlv_end_container(w);
              }),
              b);

    MatterTlvReader r;
    matter_tlv_reader_init(&r, b.data(), b.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    // Entering works on the current element, so next must have landed on the container first.
    // Afterwards next returns its members.
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_reader_depth(&r), 1);
    /* Skips the array and the inner structure without entering them. */
    ASSERT_EQ(matter_tlv_find(&r, matter_tlv_tag_context(2)), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeList);
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    expect_uint(r, 5);
    /* Leaves the list with an element unread. */
    ASSERT_EQ(matter_tlv_exit_container(&r), MatterTlvStatusOk);
    // The unread member of the list also has tag 3, but it is a boolean. Reading 9 here shows that
    // exit went past the list's end marker and that the tag was matched in the outer structure.
    ASSERT_EQ(matter_tlv_next_tagged(&r, matter_tlv_tag_context(3)), MatterTlvStatusOk);
    expect_uint(r, 9);
    // This End is the end of the structure, still at depth 1. The one after the exit is the end of
    // the input.
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusEnd);
    ASSERT_EQ(matter_tlv_exit_container(&r), MatterTlvStatusOk);
    EXPECT_EQ(matter_tlv_reader_depth(&r), 0);
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusEnd);

    /* A tag that is not there, and a wrong expected tag. */
    matter_tlv_reader_init(&r, b.data(), b.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    // next_tagged looks at the very next element, which has tag 0, and does not search further, so
    // tag 1 is not found although the structure has it.
    EXPECT_EQ(matter_tlv_next_tagged(&r, matter_tlv_tag_context(1)), MatterTlvStatusErrorNotFound);
    EXPECT_EQ(matter_tlv_find(&r, matter_tlv_tag_context(7)), MatterTlvStatusErrorNotFound);
    // The failed search went through the rest of the structure, so the reader no longer stands on
    // a container that could be entered.
    EXPECT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusErrorWrongType);
}

TEST(MatterTlv, AnElementTakenOutOfAContainerKeepsItsTag) {
    const Bytes b = hex("24 01 2a");
    MatterTlvReader r;
    matter_tlv_reader_init(&r, b.data(), b.size());
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusErrorMalformed) << "a context tag at top level";
    // This way of starting accepts a context tag on the outermost element, for bytes cut out of a
    // structure, where the plain start treats it as malformed.
    matter_tlv_reader_init_element(&r, b.data(), b.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    expect_tag(r, matter_tlv_tag_context(1));
    expect_uint(r, 42);
    // The new tag replaces the old one: 24 loses its tag form and becomes 04, the tag byte 01
    // goes, and the value 2a stays.
    EXPECT_EQ(write([&](MatterTlvWriter* w) { matter_tlv_put_element(w, kAnon, &r); }), hex("04 2a"));
}

TEST(MatterTlv, ElementsAreCopiedWithANewTag) {
    const Bytes b = hex(kNested);
    MatterTlvReader r;
    matter_tlv_reader_init(&r, b.data(), b.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk); /* the array under tag 0 */

    // The span runs from the control byte through the end marker, with the element's own tag:
    // seven bytes for this array. Taking it does not move the reader, so the same array can be
    // copied next.
    const uint8_t* span;
    size_t span_len;
    ASSERT_EQ(matter_tlv_get_element_span(&r, &span, &span_len), MatterTlvStatusOk);
    EXPECT_EQ(Bytes(span, span + span_len), hex("36 00 04 01 04 02 18"));

    const Bytes copied = write([&](MatterTlvWriter* w) {
        matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
        // Just the outer tag changes, from 36 00 to 36 09. The members and the end marker are
        // carried over as they are.
        matter_tlv_put_element(w, matter_tlv_tag_context(9), &r);
        matter_tlv_end_container(w);
    });
    EXPECT_EQ(copied, hex("15 36 09 04 01 04 02 18 18"));

    /* Scalars and strings re-encoded under the new tag. */
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk); /* structure 1 */
    // Copying left the reader on the array, so the next call above moved to its sibling, structure
    // 1, whose first member is the string "x".
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    EXPECT_EQ(write([&](MatterTlvWriter* w) { matter_tlv_put_element(w, kAnon, &r); }),
              hex("0c 01 78"));
    // The copy did not change the source: its span still has the tag form and the tag number 00
    // that the re-encoded element lost.
    ASSERT_EQ(matter_tlv_get_element_span(&r, &span, &span_len), MatterTlvStatusOk);
    EXPECT_EQ(Bytes(span, span + span_len), hex("2c 00 01 78"));
}

TEST(MatterTlv, MalformedInputIsReported) {
    struct Case {
        const char* name;
        // A std::string, not a literal pointer, because the two nesting rows are built at run time
        // from MATTER_TLV_MAX_DEPTH.
        std::string bytes;
        // End stands for valid input, since that is what the walk returns after reading
        // everything.
        MatterTlvStatus expected;
    };
    std::string deep;
    // The <= opens one container more than allowed. The matching end markers keep the input
    // otherwise well formed, so depth is the sole reason to refuse it.
    for(int i = 0; i <= MATTER_TLV_MAX_DEPTH; i++) deep += "16 ";
    for(int i = 0; i <= MATTER_TLV_MAX_DEPTH; i++) deep += "18 ";
    std::string deepest_allowed;
    // Exactly the limit, to catch a bound that is off by one in the other direction.
    for(int i = 0; i < MATTER_TLV_MAX_DEPTH; i++) deepest_allowed += "16 ";
    for(int i = 0; i < MATTER_TLV_MAX_DEPTH; i++) deepest_allowed += "18 ";
    // The two huge lengths guard the bounds check. In the 4-byte row the content starts at offset
    // 5, and 5 + 0xFFFFFFFF wraps to 4 in 32 bits, which would look like a position inside the
    // 6-byte input. Comparing the length with the bytes that remain avoids this.
    const Case cases[] = {
        {"reserved element type", "19", MatterTlvStatusErrorMalformed},
        {"reserved type inside a structure", "15 3f 01 18", MatterTlvStatusErrorMalformed},
        {"end marker at top level", "18", MatterTlvStatusErrorMalformed},
        {"end marker with a tag", "15 38 01 18", MatterTlvStatusErrorMalformed},
        {"context tag at top level", "24 01 2a", MatterTlvStatusErrorMalformed},
        {"anonymous element in a structure", "15 04 2a 18", MatterTlvStatusErrorMalformed},
        {"tagged element in an array", "16 24 01 2a 18", MatterTlvStatusErrorMalformed},
        {"integer cut short", "01 2a", MatterTlvStatusErrorTruncated},
        {"tag cut short", "c4 f1 ff", MatterTlvStatusErrorTruncated},
        {"string longer than the input", "0c 05 41 42", MatterTlvStatusErrorTruncated},
        {"length field cut short", "0d 05", MatterTlvStatusErrorTruncated},
        {"8-byte length beyond any buffer", "13 ff ff ff ff ff ff ff ff 00", MatterTlvStatusErrorTruncated},
        {"4-byte length that wraps a 32-bit sum", "12 ff ff ff ff 00", MatterTlvStatusErrorTruncated},
        {"structure never ended", "15 20 00 2a", MatterTlvStatusErrorTruncated},
        {"containers nested too deep", deep, MatterTlvStatusErrorTooDeep},
        {"deepest nesting allowed", deepest_allowed, MatterTlvStatusEnd},
        {"empty input", "", MatterTlvStatusEnd},
        {"list with anonymous and tagged", "17 04 01 24 02 03 18", MatterTlvStatusEnd},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Walks instead of calling next once, because many of these faults lie inside a container
        // and appear only after entering it.
        EXPECT_EQ(walk_bytes(hex(c.bytes.c_str())), c.expected);
    }
}

TEST(MatterTlv, MalformedContentIsFoundWhenSkipped) {
    /* The reader skips the structure it was not asked to enter and finds its end missing. */
    const Bytes cases[] = {hex("15 24 01 2a"), hex("16 19 18"), hex("17 0c 09 41 18")};
    for(const Bytes& b : cases) {
        MatterTlvReader r;
        matter_tlv_reader_init(&r, b.data(), b.size());
        // Succeeds although the content is bad, because landing on a container reads just its
        // start. The fault shows when the next call has to pass over the members.
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        // The cases fail for different reasons, a missing end marker, a reserved type and a string
        // longer than what is left, so no single status is expected.
        EXPECT_NE(matter_tlv_next(&r), MatterTlvStatusOk);
        EXPECT_NE(matter_tlv_next(&r), MatterTlvStatusOk); /* and stays stopped */
    }
    /* Skipping does not recurse: nesting far beyond the limit costs no stack. */
    Bytes deep(20000, 0x16);
    // As many end markers as starts, so the 40000 bytes form one valid array.
    deep.insert(deep.end(), 20000, 0x18);
    MatterTlvReader r;
    matter_tlv_reader_init(&r, deep.data(), deep.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    // The first call stands on the outermost array and this one passes over all that is inside it.
    // The depth limit applies to entering containers, not to skipping them, so the result is End
    // and not TooDeep.
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusEnd);
}

TEST(MatterTlv, AFullBufferFailsAndStaysFailed) {
    // Shared by the full run and the short ones, so both make the same calls. It ignores the
    // statuses, as a caller may, and relies on finish to report a failure.
    auto body = [](MatterTlvWriter* w) {
        matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
        matter_tlv_put_utf8(w, matter_tlv_tag_context(0), "name", 4);
        // 70000 is 0x00011170, more than 16 bits, so it takes the four-byte form 26 with the bytes
        // 70 11 01 00.
        matter_tlv_put_uint(w, matter_tlv_tag_context(1), 70000);
        matter_tlv_end_container(w);
    };
    const Bytes full = write(body);
    ASSERT_EQ(full, hex("15 2c 00 04 6e 61 6d 65 26 01 70 11 01 00 18"));
    // Tries sizes 0 to 14 for a 15-byte encoding, so the space runs out in each element in turn.
    // At size 7 the string does not fit, since it ends at byte 8; later calls must not make the
    // result look complete.
    for(size_t size = 0; size < full.size(); size++) {
        SCOPED_TRACE(size);
        // One byte more than the writer is told about. It holds a known value, so a write just
        // past the stated size is seen without touching foreign memory.
        Bytes buf(size + 1, 0xEE);
        MatterTlvWriter w;
        matter_tlv_writer_init(&w, buf.data(), size);
        body(&w);
        // Nonzero at the start, so the check for 0 shows that finish stores the length on failure
        // too.
        size_t len = 99;
        EXPECT_EQ(matter_tlv_writer_finish(&w, &len), MatterTlvStatusErrorBufferTooSmall);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(buf[size], 0xEE) << "wrote past the buffer";
    }
    /* Strings too long for the caller's buffer. */
    MatterTlvReader r;
    matter_tlv_reader_init(&r, full.data(), full.size());
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
    ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    // Filled beforehand so that the failure is visible: "name" needs five bytes with its NUL, and
    // the getter leaves an empty string, neither the old text nor a cut one.
    char small[4] = "abc";
    EXPECT_EQ(matter_tlv_get_string(&r, small, sizeof small, nullptr),
              MatterTlvStatusErrorBufferTooSmall);
    EXPECT_STREQ(small, "");
    // Exactly four characters and the NUL. The length returned does not count the NUL.
    char fits[5];
    size_t n = 0;
    EXPECT_EQ(matter_tlv_get_string(&r, fits, sizeof fits, &n), MatterTlvStatusOk);
    EXPECT_STREQ(fits, "name");
    EXPECT_EQ(n, 4u);
    const uint8_t* d;
    // Text and byte strings are separate types, so the bytes getter refuses a UTF-8 element.
    EXPECT_EQ(matter_tlv_get_bytes(&r, &d, &n), MatterTlvStatusErrorWrongType);
}

TEST(MatterTlvDeathTest, WriterMisuseIsACheckFailure) {
    struct Case {
        const char* name;
        // Receives a newly started writer with nothing open, and is expected to crash before it
        // returns.
        std::function<void(MatterTlvWriter*)> misuse;
        // Becomes part of a regular expression, so special characters in it would need escaping.
        const char* report;
    };
    const Case cases[] = {
        {"end without container", [](auto* w) { matter_tlv_end_container(w); },
         "TLV: no container to end"},
        {"context tag at top level",
         [](auto* w) { matter_tlv_put_uint(w, matter_tlv_tag_context(1), 1); },
         "TLV: tag not allowed in this container"},
        {"anonymous in a structure",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeStructure);
             matter_tlv_put_uint(w, kAnon, 1);
         },
         "TLV: tag not allowed in this container"},
        {"tagged in an array",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeArray);
             matter_tlv_put_null(w, matter_tlv_tag_common(1));
         },
         "TLV: tag not allowed in this container"},
        {"container left open",
         [](auto* w) {
             matter_tlv_start_container(w, kAnon, MatterTlvTypeList);
             // The open container is noticed at finish, so this row has to call it itself; the
             // loop below does not.
             matter_tlv_writer_finish(w, nullptr);
         },
         "TLV: container left open"},
        {"nested too deep",
         [](auto* w) {
             // One start beyond the limit. The writer treats this as a programming error and
             // crashes, while the reader returns a status for the same depth, since its input
             // comes from a peer.
             for(int i = 0; i <= MATTER_TLV_MAX_DEPTH; i++) {
                 matter_tlv_start_container(w, kAnon, MatterTlvTypeArray);
             }
         },
         "TLV: containers nested too deep"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer and the writer are made inside the lambda, so each row starts with fresh
        // state. The brackets are escaped because the expected report is matched as a regular
        // expression.
        KELO_EXPECT_CRASH(kelo_test::run_firmware([&] {
                              uint8_t buf[64];
                              MatterTlvWriter w;
                              matter_tlv_writer_init(&w, buf, sizeof buf);
                              c.misuse(&w);
                          }),
                          std::string("\\[CRASH\\]\\[Test\\] ") + c.report);
    }
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          const uint8_t b[] = {0x04, 0x01};
                          MatterTlvReader r;
                          matter_tlv_reader_init(&r, b, sizeof b);
                          // The reader was started but has not entered a container, so it is at
                          // depth 0 with no parent to return to. Unlike malformed input, this is
                          // the caller's mistake and crashes instead of giving a status.
                          matter_tlv_exit_container(&r);
                      }),
                      "\\[CRASH\\]\\[Test\\] TLV: no container to exit");
}

}  // namespace
