/* Matter message and protocol headers against hand-encoded datagrams, every truncation, and
 * the counter window's duplicates, replays and roll-over. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matter_message.h"
#include "tlv/testing/matter_tlv_testing.h"

namespace {

using matter_testing::Bytes;
using matter_testing::hex;

// Checks the message codecs in both directions against bytes written out by hand, so an error
// shared by encoder and decoder can't cancel itself out. Most tests walk a table: a row's struct
// is encoded and compared with its bytes, then the bytes are decoded and compared with the struct.
// Buffers one byte short and inputs cut off early must give an error status. The counter window
// has no bytes to compare, so its rows are sequences of counters fed to one window, where each
// result depends on the steps before it.
struct HeaderCase {
    const char* name;
    const char* bytes;
    MatterMsgHeader header;
};

// The decoded header points into its input and the case's header points here, so the test compares
// contents and not pointers.
const uint8_t kExt[] = {0xAA, 0xBB, 0xCC};

// The rows cover each destination kind, a source node id with and without a destination, and
// extensions. Multi-byte fields use distinct byte values where possible, so a wrong byte order
// shows.
TEST(MatterMessage, HeadersBothWays) {
    const HeaderCase cases[] = {
        {"unsecured with source (a commissioner's first message)",
         "04 00 00 00 78 56 34 12 88 77 66 55 44 33 22 11",
         {0, 0, 0x12345678, true, 0x1122334455667788ULL, MatterMsgDestNone, 0, 0, nullptr, 0}},
        {"secure unicast, no node ids", "00 34 12 00 01 00 00 00",
         {0x1234, 0, 1, false, 0, MatterMsgDestNone, 0, 0, nullptr, 0}},
        {"destination node id", "01 00 00 00 05 00 00 00 08 07 06 05 04 03 02 01",
         {0, 0, 5, false, 0, MatterMsgDestNode, 0x0102030405060708ULL, 0, nullptr, 0}},
        {"group message with source",
         "06 cd ab 01 ff ff ff ff 01 00 00 00 00 00 00 00 34 12",
         {0xABCD, MATTER_MSG_SEC_SESSION_GROUP, 0xFFFFFFFF, true, 1, MatterMsgDestGroup, 0,
          0x1234, nullptr, 0}},
        {"control message with extensions", "00 01 00 60 02 00 00 00 03 00 aa bb cc",
         {1, MATTER_MSG_SEC_CONTROL | MATTER_MSG_SEC_EXTENSIONS, 2, false, 0, MatterMsgDestNone, 0,
          0, kExt, 3}},
    };
    for(const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        uint8_t out[64];
        size_t len = 0;
        ASSERT_EQ(matter_msg_header_encode(&c.header, out, sizeof out, &len), MatterMsgStatusOk);
        EXPECT_EQ(Bytes(out, out + len), b);
        // One byte less than the exact size must be refused, which pins the encoder's size
        // calculation for every mix of optional fields.
        EXPECT_EQ(matter_msg_header_encode(&c.header, out, b.size() - 1, &len),
                  MatterMsgStatusErrorBufferTooSmall);

        // A payload byte after the header shows that `hlen` is where the header ends and not
        // simply the input's length.
        Bytes with_payload = b;
        with_payload.push_back(0x99);
        MatterMsgHeader h;
        size_t hlen = 0;
        ASSERT_EQ(matter_msg_header_decode(with_payload.data(), with_payload.size(), &h, &hlen),
                  MatterMsgStatusOk);
        EXPECT_EQ(hlen, b.size());
        EXPECT_EQ(h.session_id, c.header.session_id);
        EXPECT_EQ(h.security_flags, c.header.security_flags);
        EXPECT_EQ(h.counter, c.header.counter);
        EXPECT_EQ(h.has_source, c.header.has_source);
        EXPECT_EQ(h.source_node_id, c.header.source_node_id);
        EXPECT_EQ(h.dest, c.header.dest);
        EXPECT_EQ(h.dest_node_id, c.header.dest_node_id);
        EXPECT_EQ(h.dest_group_id, c.header.dest_group_id);
        EXPECT_EQ(h.extensions_len, c.header.extensions_len);
        // Rows without extensions hold a null pointer, so contents are compared only when there
        // are some.
        if(c.header.extensions_len) {
            EXPECT_EQ(Bytes(h.extensions, h.extensions + h.extensions_len),
                      Bytes(kExt, kExt + 3));
        }
        // Every proper prefix, the empty one included, must come back as truncated. A cut inside
        // the first 8 bytes is caught before the version is looked at, and a later one by the
        // cursor's final check.
        for(size_t cut = 0; cut < b.size(); cut++) {
            EXPECT_EQ(matter_msg_header_decode(b.data(), cut, &h, &hlen),
                      MatterMsgStatusErrorTruncated)
                << "cut at " << cut;
        }
    }
}

// The first row has version 1 in the top four bits, the second the undefined destination size 3,
// and the third announces 5 bytes of extensions but carries 1. The other four decode, and differ
// only in what makes a session unsecured.
TEST(MatterMessage, UnknownVersionsAndSizesAreRefused) {
    struct Case {
        const char* bytes;
        MatterMsgStatus expected;
        // Read only for rows that decode; in the error rows it is a filler.
        bool unsecured;
    };
    const Case cases[] = {
        {"10 00 00 00 01 00 00 00", MatterMsgStatusErrorUnsupported, false},
        {"03 00 00 00 01 00 00 00 00 00", MatterMsgStatusErrorUnsupported, false},
        {"00 00 00 20 01 00 00 00 05 00 01", MatterMsgStatusErrorTruncated, false},
        {"00 00 00 00 01 00 00 00", MatterMsgStatusOk, true},
        {"00 00 00 80 01 00 00 00", MatterMsgStatusOk, false},
        {"00 00 00 01 01 00 00 00", MatterMsgStatusOk, false},
        {"00 02 00 00 01 00 00 00", MatterMsgStatusOk, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        MatterMsgHeader h;
        size_t len;
        ASSERT_EQ(matter_msg_header_decode(b.data(), b.size(), &h, &len), c.expected);
        // Of the valid rows just the one with session id 0 and no security flags is unsecured. The
        // privacy flag (0x80), the group type (0x01) and session id 2 each turn the answer to
        // false.
        if(c.expected == MatterMsgStatusOk) {
            EXPECT_EQ(matter_msg_header_is_unsecured(&h), c.unsecured);
        }
    }
}

// The rows run from the bare 6-byte header to one with all five exchange flags set (0x1f), which
// fixes the order of vendor id, protocol id, acknowledged counter and extensions.
TEST(MatterMessage, ProtocolHeadersBothWays) {
    struct Case {
        const char* name;
        const char* bytes;
        MatterProtocolHeader header;
    };
    // The vendor row's header keeps a pointer to this array, so it has to live as long as `cases`.
    const uint8_t sx[] = {0x01, 0x02};
    const Case cases[] = {
        {"reliable PBKDF parameter request from the initiator", "05 20 34 12 00 00",
         {true, true, false, MATTER_SC_PBKDF_PARAM_REQUEST, 0x1234, false, 0, 0, 0, nullptr, 0}},
        {"standalone acknowledgement", "02 10 34 12 00 00 78 56 34 12",
         {false, false, true, MATTER_SC_STANDALONE_ACK, 0x1234, false, 0, 0, 0x12345678, nullptr,
          0}},
        {"vendor protocol with acknowledgement and secured extensions",
         "1f 07 01 00 f1 ff 05 00 09 00 00 00 02 00 01 02",
         {true, true, true, 7, 1, true, 0xFFF1, 5, 9, sx, 2}},
        {"interaction model read request", "05 02 00 80 01 00",
         {true, true, false, 0x02, 0x8000, false, 0, MATTER_PROTOCOL_INTERACTION_MODEL, 0,
          nullptr, 0}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        uint8_t out[32];
        size_t len = 0;
        ASSERT_EQ(matter_protocol_header_encode(&c.header, out, sizeof out, &len), MatterMsgStatusOk);
        EXPECT_EQ(Bytes(out, out + len), b);
        // The call fails before writing, so `out` and `len` keep the values of the successful
        // encode above.
        EXPECT_EQ(matter_protocol_header_encode(&c.header, out, b.size() - 1, &len),
                  MatterMsgStatusErrorBufferTooSmall);
        MatterProtocolHeader h;
        ASSERT_EQ(matter_protocol_header_decode(b.data(), b.size(), &h, &len), MatterMsgStatusOk);
        EXPECT_EQ(len, b.size());
        EXPECT_EQ(h.initiator, c.header.initiator);
        EXPECT_EQ(h.needs_ack, c.header.needs_ack);
        EXPECT_EQ(h.has_ack, c.header.has_ack);
        EXPECT_EQ(h.opcode, c.header.opcode);
        EXPECT_EQ(h.exchange_id, c.header.exchange_id);
        EXPECT_EQ(h.has_vendor, c.header.has_vendor);
        EXPECT_EQ(h.vendor_id, c.header.vendor_id);
        EXPECT_EQ(h.protocol_id, c.header.protocol_id);
        EXPECT_EQ(h.ack_counter, c.header.ack_counter);
        EXPECT_EQ(h.secured_extensions_len, c.header.secured_extensions_len);
        // Cutting the 16-byte vendor row covers a break in each optional field, including after
        // the extensions' length but before their bytes.
        for(size_t cut = 0; cut < b.size(); cut++) {
            EXPECT_EQ(matter_protocol_header_decode(b.data(), cut, &h, &len),
                      MatterMsgStatusErrorTruncated)
                << "cut at " << cut;
        }
    }
}

// Each step states whether the counter is accepted given all earlier steps in its row, so
// reordering or dropping a step changes what the later ones mean.
TEST(MatterMessage, CounterWindowDropsDuplicatesAndReplays) {
    struct Step {
        uint32_t counter;
        bool accepted;
    };
    struct Case {
        const char* name;
        MatterCounterMode mode;
        std::vector<Step> steps;
    };
    // In the 32-deep row the jump from 1000 to 1040 clears the marks; 1008 is then 32 behind and
    // fits once, while 1007 is 33 behind and too old. In the jump from 50 to 82 the old top lands
    // on the last bit, so 50 is a known duplicate and 51 is still free. In the roll-over row
    // 0xFFFFFFFF is 3 behind 2 and already marked, whereas 0xFFFFFFF1 is 17 behind and new.
    const Case cases[] = {
        {"in order, then a repeat", MatterCounterModeSecure, {{10, true}, {11, true}, {11, false}, {12, true}}},
        {"late arrivals inside the window, once each",
         MatterCounterModeSecure,
         {{100, true}, {105, true}, {101, true}, {104, true}, {101, false}, {100, false}, {103, true}}},
        {"the window is 32 counters deep",
         MatterCounterModeSecure,
         {{1000, true}, {1040, true}, {1008, true}, {1007, false}, {1008, false}, {1039, true}}},
        {"a jump of exactly 32 keeps the old top",
         MatterCounterModeSecure,
         {{50, true}, {82, true}, {50, false}, {51, true}, {49, false}}},
        {"secure counters never roll over",
         MatterCounterModeSecure,
         {{0xFFFFFFF0u, true}, {0xFFFFFFFFu, true}, {0, false}, {1, false}}},
        {"roll-over continues the window",
         MatterCounterModeRollover,
         {{0xFFFFFFF0u, true}, {0xFFFFFFFFu, true}, {0, true}, {2, true}, {1, true}, {0xFFFFFFFFu, false},
          {0xFFFFFFF1u, true}}},
        {"a peer that restarted far behind starts anew",
         MatterCounterModeRollover,
         {{5000, true}, {10, true}, {11, true}, {10, false}, {4999, true}}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed window is not synced, so the first step of each row is accepted whatever its
        // counter.
        MatterCounterWindow w = {};
        for(const Step& s : c.steps) {
            EXPECT_EQ(matter_counter_window_accept(&w, s.counter, c.mode), s.accepted)
                << "counter " << s.counter;
        }
    }
    /* Synchronised: everything up to the learned counter counts as seen. */
    MatterCounterWindow w = {};
    // 690 was never received, yet it is refused: it lies 10 behind, inside the window, where every
    // bit was set by the sync. Had 700 come through `matter_counter_window_accept` as a first
    // message, 690 would have been accepted.
    matter_counter_window_sync(&w, 700);
    EXPECT_FALSE(matter_counter_window_accept(&w, 700, MatterCounterModeSecure));
    EXPECT_FALSE(matter_counter_window_accept(&w, 690, MatterCounterModeSecure));
    // The sync must not block what follows; the next higher counter moves the window on as usual.
    EXPECT_TRUE(matter_counter_window_accept(&w, 701, MatterCounterModeSecure));
}

}  // namespace

namespace {

// The third row has a vendor in the upper half of the protocol id: 0xFFF10005 is written as one
// little-endian 32-bit value, so the protocol's 05 00 comes before the vendor's f1 ff.
TEST(MatterMessage, StatusReportsBothWays) {
    struct Case {
        MatterStatusReport report;
        const char* bytes;
    };
    const Case cases[] = {
        {{MATTER_GENERAL_SUCCESS, 0, MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS}, "00 00 00 00 00 00 00 00"},
        {{MATTER_GENERAL_FAILURE, 0, MATTER_SC_CODE_INVALID_PARAMETER}, "01 00 00 00 00 00 02 00"},
        {{MATTER_GENERAL_BUSY, 0xFFF10005u, MATTER_SC_CODE_BUSY}, "07 00 05 00 f1 ff 04 00"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        uint8_t out[MATTER_STATUS_REPORT_SIZE];
        matter_status_report_encode(&c.report, out);
        const Bytes b = hex(c.bytes);
        EXPECT_EQ(Bytes(out, out + sizeof out), b);
        MatterStatusReport r;
        ASSERT_EQ(matter_status_report_decode(b.data(), b.size(), &r), MatterMsgStatusOk);
        EXPECT_EQ(r.general_code, c.report.general_code);
        EXPECT_EQ(r.protocol_id, c.report.protocol_id);
        EXPECT_EQ(r.protocol_code, c.report.protocol_code);
        // 7 bytes cut into the last field, and the decoder refuses them before reading any.
        EXPECT_EQ(matter_status_report_decode(b.data(), b.size() - 1, &r), MatterMsgStatusErrorTruncated);
    }
}

}  // namespace

namespace {

// The retransmission intervals PASE and CASE announce, inside the message's structure.
TEST(MatterMessage, SessionParametersBothWays) {
    struct Case {
        uint32_t idle, active;
        const char* bytes;
    };
    // Intervals appear low byte first: 500 is 0x01F4 and gives f4 01, 5000 is 0x1388 and gives 88
    // 13. An interval of 0 leaves out its field, and two zeros leave out the whole structure, so
    // only the outer one remains.
    const Case cases[] = {
        {500, 300, "15 35 05 25 01 f4 01 25 02 2c 01 18 18"},
        {0, 300, "15 35 05 25 02 2c 01 18 18"},
        {5000, 0, "15 35 05 25 01 88 13 18 18"},
        {0, 0, "15 18"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        uint8_t buf[32];
        MatterTlvWriter w;
        matter_tlv_writer_init(&w, buf, sizeof buf);
        // The parameters are written as a member of an outer structure, since their context tag
        // has meaning only inside one.
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        ASSERT_EQ(matter_session_params_put(&w, 5, c.idle, c.active), MatterTlvStatusOk);
        matter_tlv_end_container(&w);
        size_t len = 0;
        ASSERT_EQ(matter_tlv_writer_finish(&w, &len), MatterTlvStatusOk);
        EXPECT_EQ(Bytes(buf, buf + len), hex(c.bytes));

        // With both intervals 0 there is no element under tag 5 for the reader to find.
        if(c.idle == 0 && c.active == 0) continue;
        MatterTlvReader r;
        matter_tlv_reader_init(&r, buf, len);
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
        // `matter_session_params_get` expects the reader on the structure itself and does not
        // search for it, so the test moves there first.
        ASSERT_EQ(matter_tlv_next_tagged(&r, matter_tlv_tag_context(5)), MatterTlvStatusOk);
        // 7 occurs in no row, so finding it afterwards proves that the variable was not written.
        uint32_t idle = 7, active = 7;
        EXPECT_TRUE(matter_session_params_get(&r, &idle, &active));
        EXPECT_EQ(idle, c.idle ? c.idle : 7u) << "an interval left out keeps the caller's value";
        EXPECT_EQ(active, c.active ? c.active : 7u);
    }
    // an interval that is not an unsigned integer, or parameters that are not a structure
    for(const char* bad : {"15 35 05 2c 01 02 61 62 18 18", "15 25 05 f4 01 18"}) {
        SCOPED_TRACE(bad);
        Bytes b = hex(bad);
        MatterTlvReader r;
        matter_tlv_reader_init(&r, b.data(), b.size());
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        ASSERT_EQ(matter_tlv_enter_container(&r), MatterTlvStatusOk);
        // The outer structure has a single member in both inputs, so one step lands on it.
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        uint32_t idle = 0, active = 0;
        // The first input enters the structure and fails on tag 1, which holds the text "ab"
        // instead of a number. The second fails at once, because tag 5 holds a plain integer and
        // there is no structure to enter.
        EXPECT_FALSE(matter_session_params_get(&r, &idle, &active));
    }
}

}  // namespace
