/* Interaction model messages: requests as a controller writes them (hand-encoded TLV),
 * decoded into paths and element spans; the device's reports and responses; and what a
 * malformed or oversized request gives. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "matter_im.h"
#include "tlv/testing/matter_tlv_testing.h"

namespace {

using matter_testing::Bytes;
using matter_testing::hex;

// Builds a fully concrete path: all three presence bits are set and the list index fields stay
// zero. A test that wants a wildcard clears the matching bit afterwards, because the codec goes by
// the bits and not by the numbers.
MatterImAttributePath path(uint16_t endpoint, uint32_t cluster, uint32_t attribute) {
    MatterImAttributePath p = {};
    p.present = MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER | MATTER_IM_PATH_ATTRIBUTE;
    p.endpoint = endpoint;
    p.cluster = cluster;
    p.attribute = attribute;
    return p;
}

/* ReadRequest { 0: [ list{2: 1, 3: 6, 4: 0}, list{2: 0, 3: 0x28} ], 3: true, 0xFF: 12 } */
const char* const kRead = "15 36 00 17 24 02 01 24 03 06 24 04 00 18 17 24 02 00 24 03 28 18 18 29 03 24 ff 0c 18";

// Checks the decoder and the encoder against the same bytes, so a tag or width that changes on one
// side alone shows up here.
TEST(MatterIm, ReadRequestBothWays) {
    MatterImReadRequest req;
    const Bytes b = hex(kRead);
    ASSERT_EQ(matter_im_read_request_decode(b.data(), b.size(), &req), MatterImStatusOk);
    ASSERT_EQ(req.path_count, 2u);
    EXPECT_EQ(req.paths[0].present, MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER | MATTER_IM_PATH_ATTRIBUTE);
    EXPECT_EQ(req.paths[0].endpoint, 1);
    EXPECT_EQ(req.paths[0].cluster, 6u);
    EXPECT_EQ(req.paths[0].attribute, 0u);
    EXPECT_EQ(req.paths[1].present, MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER) << "attribute wildcard";
    EXPECT_EQ(req.paths[1].cluster, 0x28u);
    EXPECT_TRUE(req.fabric_filtered);
    EXPECT_FALSE(req.has_events);

    // The second path still carries attribute 0 in its field. With its bit cleared the encoder has
    // to leave tag 4 out altogether, which is why the second list in kRead stops after 24 03 28.
    // Writing 24 04 00 there would ask for attribute 0 instead of every attribute.
    MatterImAttributePath paths[2] = {path(1, 6, 0), path(0, 0x28, 0)};
    paths[1].present &= (uint8_t)~MATTER_IM_PATH_ATTRIBUTE;
    uint8_t out[128];
    size_t len = 0;
    ASSERT_EQ(matter_im_read_request_encode(paths, 2, true, out, sizeof out, &len), MatterImStatusOk);
    EXPECT_EQ(Bytes(out, out + len), b);
    // The message is 29 bytes long and gets 28. Only the last end-of-container byte is missing, so
    // this also covers the space check on the closing step.
    EXPECT_EQ(matter_im_read_request_encode(paths, 2, true, out, b.size() - 1, &len), MatterImStatusErrorBufferTooSmall);
}

TEST(MatterIm, MalformedAndOversizedRequests) {
    // One row per bad request. The std::function member lets rows for four different decoders
    // share a table, and each lambda keeps its own request struct, so nothing decoded by one row
    // reaches the next.
    struct Case {
        const char* name;
        std::string bytes;
        std::function<MatterImStatus(const Bytes&)> decode;
        MatterImStatus expected;
    };
    auto read = [](const Bytes& b) {
        MatterImReadRequest r;
        return matter_im_read_request_decode(b.data(), b.size(), &r);
    };
    auto invoke = [](const Bytes& b) {
        MatterImInvokeRequest r;
        return matter_im_invoke_request_decode(b.data(), b.size(), &r);
    };
    auto subscribe = [](const Bytes& b) {
        MatterImSubscribeRequest r;
        return matter_im_subscribe_request_decode(b.data(), b.size(), &r);
    };
    auto write = [](const Bytes& b) {
        MatterImWriteRequest r;
        return matter_im_write_request_decode(b.data(), b.size(), &r);
    };
    // Each 17 24 02 01 18 is a well-formed path with just an endpoint. The input is therefore
    // valid TLV with too many entries, and must give its own error: the server answers that one
    // with ResourceExhausted and other decode errors with InvalidAction.
    std::string ten_paths = "15 36 00 ";
    for(int i = 0; i < 10; i++) ten_paths += "17 24 02 01 18 ";
    ten_paths += "18 18";
    // Most rows are a valid message with one thing wrong. For example 16 18 is an empty array
    // where a structure belongs, 2c 02 01 41 is a one-character string under the endpoint's tag,
    // and 26 02 00 00 01 00 is the little-endian number 0x00010000, or 65536, one more than a
    // 16-bit endpoint holds. The last subscribe row has floor 10 and ceiling 5.
    const Case cases[] = {
        {"empty", "", read, MatterImStatusErrorMalformed},
        {"not a structure", "16 18", read, MatterImStatusErrorMalformed},
        {"cut short", "15 36 00 17 24 02 01", read, MatterImStatusErrorMalformed},
        {"endpoint of the wrong type", "15 36 00 17 2c 02 01 41 18 18 18", read, MatterImStatusErrorMalformed},
        {"endpoint above 16 bits", "15 36 00 17 26 02 00 00 01 00 18 18 18", read, MatterImStatusErrorMalformed},
        {"ten paths", ten_paths, read, MatterImStatusErrorTooManyPaths},
        {"path list that is a number", "15 24 00 01 18", read, MatterImStatusErrorMalformed},
        {"invoke without commands", "15 28 00 28 01 24 ff 0c 18", invoke, MatterImStatusErrorMalformed},
        {"invoke without a command id", "15 28 00 28 01 36 02 15 37 00 24 00 01 24 01 06 18 18 18 18", invoke,
         MatterImStatusErrorMalformed},
        {"invoke with fields that are no structure", "15 28 00 28 01 36 02 15 37 00 24 00 01 24 01 06 24 02 02 18 24 01 05 18 18 18",
         invoke, MatterImStatusErrorMalformed},
        {"subscribe without intervals", "15 28 00 18", subscribe, MatterImStatusErrorMalformed},
        {"subscribe floor above ceiling", "15 28 00 24 01 0a 24 02 05 18", subscribe, MatterImStatusErrorMalformed},
        {"write without data", "15 28 00 36 02 15 37 01 24 02 01 18 18 18 18", write, MatterImStatusErrorMalformed},
    };
    for(const Case& c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the trace adds the row's name to
        // the message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(hex(c.bytes.c_str())), c.expected);
    }
}

TEST(MatterIm, InvokeWriteAndSubscribeRequests) {
    /* InvokeRequest { 0: false, 1: false, 2: [ { 0: list{0: 1, 1: 6, 2: 2}, 1: {} } ], 0xFF: 12 }: Toggle */
    const Bytes invoke = hex("15 28 00 28 01 36 02 15 37 00 24 00 01 24 01 06 24 02 02 18 35 01 18 18 18 24 ff 0c 18");
    MatterImInvokeRequest ir;
    ASSERT_EQ(matter_im_invoke_request_decode(invoke.data(), invoke.size(), &ir), MatterImStatusOk);
    ASSERT_EQ(ir.count, 1u);
    EXPECT_EQ(ir.commands[0].path.endpoint, 1);
    EXPECT_EQ(ir.commands[0].path.cluster, 6u);
    EXPECT_EQ(ir.commands[0].path.command, 2u);
    ASSERT_TRUE(ir.commands[0].has_fields);
    // The span covers the whole element with its control byte and tag: 35 01 is a structure under
    // context tag 1, and 18 ends it. Code that takes such a span has to cope with the tag.
    EXPECT_EQ(Bytes(ir.commands[0].fields.data, ir.commands[0].fields.data + ir.commands[0].fields.len), hex("35 01 18"));
    const MatterImCommandPath toggle = {1, 6, 2};
    uint8_t out[128];
    size_t len = 0;
    // The caller passes the fields as an anonymous structure, 15 18. In the message they must
    // appear as 35 01 18, so the encoder replaces the anonymous head with one that carries tag 1.
    const uint8_t empty[] = {0x15, 0x18};
    ASSERT_EQ(matter_im_invoke_request_encode(&toggle, empty, 2, false, out, sizeof out, &len), MatterImStatusOk);
    EXPECT_EQ(Bytes(out, out + len), invoke);

    /* WriteRequest { 0: false, 1: false, 2: [ { 0: 7, 1: list{2: 1, 3: 6, 4: 0x4003}, 2: null } ], 0xFF: 12 } */
    const Bytes write = hex("15 28 00 28 01 36 02 15 24 00 07 37 01 24 02 01 24 03 06 25 04 03 40 18 34 02 18 18 24 ff 0c 18");
    MatterImWriteRequest wr;
    ASSERT_EQ(matter_im_write_request_decode(write.data(), write.size(), &wr), MatterImStatusOk);
    ASSERT_EQ(wr.count, 1u);
    EXPECT_TRUE(wr.writes[0].has_data_version);
    EXPECT_EQ(wr.writes[0].data_version, 7u);
    EXPECT_EQ(wr.writes[0].path.attribute, 0x4003u);
    // A null value still has a span of two bytes, control byte 34 and tag 02. It is an element
    // that is present, unlike the missing data that makes a write malformed.
    EXPECT_EQ(Bytes(wr.writes[0].data.data, wr.writes[0].data.data + wr.writes[0].data.len), hex("34 02"));

    /* SubscribeRequest { 0: true, 1: 1, 2: 60, 3: [ list{2: 1, 3: 6, 4: 0} ], 7: false, 0xFF: 12 } */
    const Bytes sub = hex("15 29 00 24 01 01 24 02 3c 36 03 17 24 02 01 24 03 06 24 04 00 18 18 28 07 24 ff 0c 18");
    MatterImSubscribeRequest sr;
    ASSERT_EQ(matter_im_subscribe_request_decode(sub.data(), sub.size(), &sr), MatterImStatusOk);
    EXPECT_TRUE(sr.keep_subscriptions);
    EXPECT_EQ(sr.min_interval_floor_s, 1);
    EXPECT_EQ(sr.max_interval_ceiling_s, 60);
    ASSERT_EQ(sr.path_count, 1u);
    EXPECT_EQ(sr.paths[0].cluster, 6u);

    // Starts at a value other than success, so a decoder that returned Ok without storing the
    // status would fail the check below.
    uint8_t status = 0xFF;
    const Bytes sresp = hex("15 24 00 00 24 ff 0c 18");
    ASSERT_EQ(matter_im_status_response_decode(sresp.data(), sresp.size(), &status), MatterImStatusOk);
    EXPECT_EQ(status, MATTER_IM_SUCCESS);
    uint16_t timeout = 0;
    // The timeout is a two-byte little-endian number: 10 27 reads as 0x2710, which is 10000 ms.
    const Bytes timed = hex("15 25 00 10 27 24 ff 0c 18");
    ASSERT_EQ(matter_im_timed_request_decode(timed.data(), timed.size(), &timeout), MatterImStatusOk);
    EXPECT_EQ(timeout, 10000);
}

// Runs each encoder twice, once with ample room to compare the bytes and once with a buffer one
// byte short. The encoders share a signature through the lambdas, so reports built in several
// calls and responses built in one go through the same checks.
TEST(MatterIm, ReportsAndResponses) {
    struct Case {
        const char* name;
        std::function<MatterImStatus(uint8_t*, size_t, size_t*)> encode;
        const char* bytes;
    };
    const Case cases[] = {
        {"report of OnOff true in a subscription",
         [](uint8_t* b, size_t n, size_t* len) {
             // Begin, add and end go in this order on one writer. The result of the add call is
             // dropped on purpose: the writer keeps an error, and end returns it, which the
             // short-buffer run below relies on. The id 0x11223344 appears low byte first, as 44
             // 33 22 11.
             MatterImReportWriter rw;
             matter_im_report_begin(&rw, b, n, 0x11223344);
             const MatterImAttributePath p = path(1, 6, 0);
             // 09 is an anonymous true. In the report it becomes 29 02, the same value under the
             // tag for data.
             const uint8_t value[] = {0x09};
             matter_im_report_add_data(&rw, &p, 0xAB, value, 1);
             return matter_im_report_end(&rw, false, true, len);
         },
         "15 26 00 44 33 22 11 36 01 15 35 01 24 00 ab 37 01 24 02 01 24 03 06 24 04 00 18 29 02 18 18 18 29 04 24 ff 0c 18"},
        {"report of an unsupported attribute",
         [](uint8_t* b, size_t n, size_t* len) {
             MatterImReportWriter rw;
             // Subscription id 0 means that there is none: the expected bytes go from the opening
             // 15 straight to the list, with no field under tag 0.
             matter_im_report_begin(&rw, b, n, 0);
             const MatterImAttributePath p = path(1, 6, 0x99);
             const MatterImStatusIB s = {MATTER_IM_UNSUPPORTED_ATTRIBUTE, false, 0};
             matter_im_report_add_status(&rw, &p, &s);
             return matter_im_report_end(&rw, false, false, len);
         },
         "15 36 01 15 35 00 37 00 24 02 01 24 03 06 24 04 99 18 35 01 24 00 86 18 18 18 18 24 ff 0c 18"},
        {"empty report", [](uint8_t* b, size_t n, size_t* len) {
             MatterImReportWriter rw;
             // With no entry added, the list itself is left out as well. What remains is the
             // subscription id, the more-chunks flag 29 03 and the revision.
             matter_im_report_begin(&rw, b, n, 5);
             return matter_im_report_end(&rw, true, false, len);
         },
         "15 24 00 05 29 03 24 ff 0c 18"},
        {"write response", [](uint8_t* b, size_t n, size_t* len) {
             const MatterImAttributePath p = path(1, 6, 0x4003);
             const MatterImStatusIB s = {MATTER_IM_CONSTRAINT_ERROR, false, 0};
             return matter_im_write_response_encode(&p, &s, 1, b, n, len);
         },
         "15 36 00 15 37 00 24 02 01 24 03 06 25 04 03 40 18 35 01 24 00 87 18 18 18 24 ff 0c 18"},
        {"invoke response with a status", [](uint8_t* b, size_t n, size_t* len) {
             const MatterImCommandPath c = {1, 6, 2};
             const MatterImStatusIB s = {MATTER_IM_SUCCESS, false, 0};
             return matter_im_invoke_response_status_encode(&c, &s, b, n, len);
         },
         "15 28 00 36 01 15 35 01 37 00 24 00 01 24 01 06 24 02 02 18 35 01 24 00 00 18 18 18 18 24 ff 0c 18"},
        {"invoke response with a command", [](uint8_t* b, size_t n, size_t* len) {
             const MatterImCommandPath c = {0, 0x30, 1};
             // An anonymous structure with two members. The members go into the response
             // unchanged, and just the head 15 turns into 35 01.
             const uint8_t fields[] = {0x15, 0x24, 0x00, 0x00, 0x2c, 0x01, 0x00, 0x18};
             return matter_im_invoke_response_command_encode(&c, fields, sizeof fields, b, n, len);
         },
         "15 28 00 36 01 15 35 00 37 00 24 00 00 24 01 30 24 02 01 18 35 01 24 00 00 2c 01 00 18 18 18 18 24 ff 0c 18"},
        {"subscribe response", [](uint8_t* b, size_t n, size_t* len) {
             return matter_im_subscribe_response_encode(0x01020304, 60, b, n, len);
         },
         "15 26 00 04 03 02 01 24 02 3c 24 ff 0c 18"},
        {"status response", [](uint8_t* b, size_t n, size_t* len) {
             return matter_im_status_response_encode(MATTER_IM_INVALID_ACTION, b, n, len);
         },
         "15 24 00 80 24 ff 0c 18"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[256];
        size_t len = 0;
        ASSERT_EQ(c.encode(buf, sizeof buf, &len), MatterImStatusOk);
        const Bytes expected = hex(c.bytes);
        EXPECT_EQ(Bytes(buf, buf + len), expected);
        // Each encoder must report a missing byte as an error, since the server decides by this
        // status whether a message may be sent.
        EXPECT_EQ(c.encode(buf, expected.size() - 1, &len), MatterImStatusErrorBufferTooSmall);
    }
}

TEST(MatterIm, DecodedValuesGoStraightIntoReplies) {
    /* The value of a write and the fields of a command are spans with their request's tags. */
    const Bytes write = hex("15 28 00 28 01 36 02 15 24 00 07 37 01 24 02 01 24 03 06 24 04 00 18 29 02 18 18 24 ff 0c 18");
    MatterImWriteRequest wr;
    ASSERT_EQ(matter_im_write_request_decode(write.data(), write.size(), &wr), MatterImStatusOk);
    uint8_t buf[256];
    size_t len = 0;
    MatterImReportWriter rw;
    matter_im_report_begin(&rw, buf, sizeof buf, 0);
    // The span is 29 02, already tagged as data, and it ends up in the report in the same form.
    // Together with the anonymous 09 in the test above, this shows that the report writer takes
    // values with either kind of tag. The version 8 comes from the argument, not from the 7 in the
    // request.
    matter_im_report_add_data(&rw, &wr.writes[0].path, 8, wr.writes[0].data.data, wr.writes[0].data.len);
    ASSERT_EQ(matter_im_report_end(&rw, false, false, &len), MatterImStatusOk);
    EXPECT_EQ(Bytes(buf, buf + len),
              hex("15 36 01 15 35 01 24 00 08 37 01 24 02 01 24 03 06 24 04 00 18 29 02 18 18 18 24 ff 0c 18"));

    const Bytes invoke = hex("15 28 00 28 01 36 02 15 37 00 24 00 01 24 01 06 24 02 42 18 35 01 24 00 05 18 18 18 24 ff 0c 18");
    MatterImInvokeRequest ir;
    ASSERT_EQ(matter_im_invoke_request_decode(invoke.data(), invoke.size(), &ir), MatterImStatusOk);
    ASSERT_TRUE(ir.commands[0].has_fields);
    // The same for command fields: the span starts with 35 01 from the request and keeps that head
    // in the response, although the surrounding tags differ between the two messages.
    ASSERT_EQ(matter_im_invoke_response_command_encode(&ir.commands[0].path, ir.commands[0].fields.data,
                                                       ir.commands[0].fields.len, buf, sizeof buf, &len),
              MatterImStatusOk);
    EXPECT_EQ(Bytes(buf, buf + len),
              hex("15 28 00 36 01 15 35 00 37 00 24 00 01 24 01 06 24 02 42 18 35 01 24 00 05 18 18 18 18 24 ff 0c 18"));
}

}  // namespace
