/* The interaction server over the real node, a secure session to a controller written here
 * from the protocol, and the stand-in's server on the test platform with the device's own
 * generated tables: reads of everything in
 * chunks, concrete paths and their statuses, data-version filters, writes and their checks,
 * commands with their fields, timed interactions, access by privilege, subscriptions with
 * their priming, change reports, keep-alives and their end, and the cluster-handler hook.
 * Virtual time (the caller's milliseconds); the firmware heap back at its figure. */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "app/util/attribute-storage.h"
#include "system/SystemClock.h"
#include "kelo_test.h"
#include "matter_im.h"
#include "interaction/testing/matter_interaction_testing.h"
#include "matter_interaction.h"
#include "matter_tlv.h"

// Fills the buffer with one fixed byte and reports the full length. mbedTLS calls this hook by its
// C name for hardware entropy, so what it seeds from here is the same in each run. A shorter *olen
// would count as less entropy gathered.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x5A, len);
    *olen = len;
    return 0;
}

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters;
using Access::Privilege;
using Protocols::InteractionModel::Status;

namespace {

using Bytes = std::vector<uint8_t>;

MatterTlvTag ctx(uint8_t n) { return matter_tlv_tag_context(n); }

// Runs `body` on a writer over a 2048-byte buffer and cuts the buffer to the bytes written. The
// builders ignore the results of their put calls, so the status of finish is the one check that a
// message was well formed and fitted. A larger test message needs a larger buffer.
Bytes tlv(const std::function<void(MatterTlvWriter*)>& body) {
    std::vector<uint8_t> buf(2048);
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf.data(), buf.size());
    body(&w);
    size_t n = 0;
    EXPECT_EQ(matter_tlv_writer_finish(&w, &n), MatterTlvStatusOk);
    buf.resize(n);
    return buf;
}

/* A message structure with the revision last, as every interaction message has. */
Bytes message(const std::function<void(MatterTlvWriter*)>& fields) {
    return tlv([&](MatterTlvWriter* w) {
        matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        fields(w);
        matter_tlv_put_uint(w, ctx(0xFF), MATTER_IM_REVISION);
        matter_tlv_end_container(w);
    });
}

// A negative field is a wildcard: put_path leaves its tag out of the path. Path{} therefore
// selects everything, and {1, OnOff, -1} selects the attributes of On/Off on endpoint 1. `append`
// makes the path address a new list item instead of the whole attribute.
struct Path {
    int endpoint = -1, cluster = -1, attribute = -1;
    bool append = false;
};

// Writes an attribute path as a TLV list with endpoint, cluster, attribute and list index under
// tags 2 to 5. read_path decodes the same numbers. The paths of commands and of data-version
// filters count their tags differently, so this helper cannot serve them.
void put_path(MatterTlvWriter* w, MatterTlvTag tag, const Path& p) {
    matter_tlv_start_container(w, tag, MatterTlvTypeList);
    if(p.endpoint >= 0) matter_tlv_put_uint(w, ctx(2), (uint64_t)p.endpoint);
    if(p.cluster >= 0) matter_tlv_put_uint(w, ctx(3), (uint64_t)p.cluster);
    if(p.attribute >= 0) matter_tlv_put_uint(w, ctx(4), (uint64_t)p.attribute);
    // A list index that is present but null means "append one item". With no index the written
    // value replaces the whole list.
    if(p.append) matter_tlv_put_null(w, ctx(5));
    matter_tlv_end_container(w);
}

struct Filter {
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t version;
};

// Data-version filters, each a structure of a cluster path and the version the client already
// holds. The cluster path has its endpoint at tag 1 and its cluster at tag 2, one lower than in an
// attribute path. With no filters the array is left out altogether, not sent empty.
void put_filters(MatterTlvWriter* w, uint8_t tag, const std::vector<Filter>& filters) {
    if(filters.empty()) return;
    matter_tlv_start_container(w, ctx(tag), MatterTlvTypeArray);
    for(const Filter& f : filters) {
        matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_start_container(w, ctx(0), MatterTlvTypeList);
        matter_tlv_put_uint(w, ctx(1), f.endpoint);
        matter_tlv_put_uint(w, ctx(2), f.cluster);
        matter_tlv_end_container(w);
        matter_tlv_put_uint(w, ctx(1), f.version);
        matter_tlv_end_container(w);
    }
    matter_tlv_end_container(w);
}

// Builds a ReadRequest with the paths at tag 0, the fabric-filtered flag at tag 3 and the filters
// at tag 4. The flag is set, so fabric-scoped lists come back with just the asking fabric's
// entries.
Bytes read_request(const std::vector<Path>& paths, const std::vector<Filter>& filters = {}) {
    return message([&](MatterTlvWriter* w) {
        matter_tlv_start_container(w, ctx(0), MatterTlvTypeArray);
        for(const Path& p : paths) put_path(w, matter_tlv_tag_anonymous(), p);
        matter_tlv_end_container(w);
        matter_tlv_put_bool(w, ctx(3), true);
        put_filters(w, 4, filters);
    });
}

// Builds a SubscribeRequest. The two intervals are in seconds, whereas the tests' clock runs in
// milliseconds. `keep` is KeepSubscriptions: false tells the server to drop the subject's earlier
// subscriptions.
Bytes subscribe_request(const std::vector<Path>& paths, uint16_t min_s, uint16_t max_s, bool keep = false,
                        bool events = false) {
    return message([&](MatterTlvWriter* w) {
        matter_tlv_put_bool(w, ctx(0), keep);
        matter_tlv_put_uint(w, ctx(1), min_s);
        matter_tlv_put_uint(w, ctx(2), max_s);
        // Written even when `paths` is empty, so a subscription to events alone carries an empty
        // attribute array.
        matter_tlv_start_container(w, ctx(3), MatterTlvTypeArray);
        for(const Path& p : paths) put_path(w, matter_tlv_tag_anonymous(), p);
        matter_tlv_end_container(w);
        if(events) {
            matter_tlv_start_container(w, ctx(4), MatterTlvTypeArray);
            // One event path with no fields in it, which is a wildcard for events.
            matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeList);
            matter_tlv_end_container(w);
            matter_tlv_end_container(w);
        }
        matter_tlv_put_bool(w, ctx(7), true);
    });
}

// One attribute write. The value is a function writing the TLV element itself, so a case can send
// a value of the wrong type, a null or a list where the attribute takes a number.
struct Write {
    Path path;
    std::function<void(MatterTlvWriter*, MatterTlvTag)> value;
    // Wider than the 32-bit version it holds, so that -1 can mean "send no version" while the
    // whole range of versions stays usable.
    int64_t data_version = -1;
};

// Builds a WriteRequest. SuppressResponse at tag 0 is false because the tests read the statuses
// from the answer. `timed` sets just the flag in the message; the TimedRequest that must come
// before it on the same exchange is sent by the caller.
Bytes write_request(const std::vector<Write>& writes, bool timed = false, bool more = false) {
    return message([&](MatterTlvWriter* w) {
        matter_tlv_put_bool(w, ctx(0), false);
        matter_tlv_put_bool(w, ctx(1), timed);
        matter_tlv_start_container(w, ctx(2), MatterTlvTypeArray);
        for(const Write& wr : writes) {
            matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
            if(wr.data_version >= 0) matter_tlv_put_uint(w, ctx(0), (uint64_t)wr.data_version);
            put_path(w, ctx(1), wr.path);
            wr.value(w, ctx(2));
            matter_tlv_end_container(w);
        }
        matter_tlv_end_container(w);
        if(more) matter_tlv_put_bool(w, ctx(3), true);
    });
}

/* `fields` null: no CommandFields at all. */
Bytes invoke_request(uint16_t endpoint, uint32_t cluster, uint32_t command,
                     const std::function<void(MatterTlvWriter*)>& fields, bool timed = false, int commands = 1) {
    return message([&](MatterTlvWriter* w) {
        matter_tlv_put_bool(w, ctx(0), false);
        matter_tlv_put_bool(w, ctx(1), timed);
        matter_tlv_start_container(w, ctx(2), MatterTlvTypeArray);
        // Repeats the same command `commands` times. With 2 the request is well formed but holds
        // more commands than the server accepts in one message.
        for(int i = 0; i < commands; i++) {
            matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
            matter_tlv_start_container(w, ctx(0), MatterTlvTypeList);
            matter_tlv_put_uint(w, ctx(0), endpoint);
            matter_tlv_put_uint(w, ctx(1), cluster);
            matter_tlv_put_uint(w, ctx(2), command);
            matter_tlv_end_container(w);
            // An empty function still writes an empty structure at tag 1, while a null one leaves
            // the tag out. Both forms must work for a command without fields, and the command test
            // sends both.
            if(fields) {
                matter_tlv_start_container(w, ctx(1), MatterTlvTypeStructure);
                fields(w);
                matter_tlv_end_container(w);
            }
            matter_tlv_end_container(w);
        }
        matter_tlv_end_container(w);
    });
}

Bytes status_response(uint8_t status) {
    return message([&](MatterTlvWriter* w) { matter_tlv_put_uint(w, ctx(0), status); });
}

// The window is in milliseconds and applies to the exchange this message opens, so the action that
// follows has to go out on the same exchange.
Bytes timed_request(uint16_t timeout_ms) {
    return message([&](MatterTlvWriter* w) { matter_tlv_put_uint(w, ctx(0), timeout_ms); });
}

/* ---- what the device sends, decoded here ---- */

struct Entry {
    ConcreteAttributePath path;
    // Set when the path carried a null list index, so the data is one item to add to a list that
    // arrived in an earlier entry.
    bool appended = false;
    bool is_status = false;
    uint8_t status = 0;
    // The cluster's data version. It stays 0 for a status entry, which carries none.
    uint32_t version = 0;
    Bytes data; /* the value element, tag included */
};

// One decoded ReportData message. Fields missing from the message keep their defaults:
// subscription 0 marks the report of a plain read, and the two flags count as false.
struct Report {
    uint32_t subscription = 0;
    bool more = false, suppress = false;
    std::vector<Entry> entries;
};

bool enter(MatterTlvReader* r) { return matter_tlv_enter_container(r) == MatterTlvStatusOk; }

// Calls f with the tag number of each element of the container the reader has just entered, then
// leaves the container. The exit matters for nesting: an outer each() goes on with the next
// sibling only if the inner one has put the reader back at its level. f need not read an element
// it has no use for.
template <typename F> void each(MatterTlvReader* r, F f) {
    while(matter_tlv_next(r) == MatterTlvStatusOk) f(matter_tlv_reader_tag(r).number);
    matter_tlv_exit_container(r);
}

// A value that is not an unsigned integer fails the test here but does not stop it; the caller
// goes on with what the reader left, 0 at the start.
uint64_t uint_of(MatterTlvReader* r) {
    uint64_t v = 0;
    EXPECT_EQ(matter_tlv_get_uint(r, &v), MatterTlvStatusOk);
    return v;
}

void read_path(MatterTlvReader* r, Entry* e) {
    enter(r);
    each(r, [&](uint32_t t) {
        if(t == 2) e->path.mEndpointId = (EndpointId)uint_of(r);
        if(t == 3) e->path.mClusterId = (ClusterId)uint_of(r);
        if(t == 4) e->path.mAttributeId = (AttributeId)uint_of(r);
        // A numeric list index, or none, leaves the entry a replacement of the whole value.
        if(t == 5) e->appended = matter_tlv_reader_type(r) == MatterTlvTypeNull;
    });
}

// Decodes a ReportData message by nested each() calls: the message structure, the array of reports
// at tag 1, the one-field structure of each report, and the status or data block in it. Both kinds
// of block end up as an Entry in the order they arrived, which the test of long lists relies on.
Report decode_report(const Bytes& p) {
    Report rep;
    MatterTlvReader r;
    matter_tlv_reader_init(&r, p.data(), p.size());
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    enter(&r);
    each(&r, [&](uint32_t t) {
        bool b = false;
        if(t == 0) rep.subscription = (uint32_t)uint_of(&r);
        if(t == 3) rep.more = matter_tlv_get_bool(&r, &b) == MatterTlvStatusOk && b;
        if(t == 4) rep.suppress = matter_tlv_get_bool(&r, &b) == MatterTlvStatusOk && b;
        // Besides the three scalars above, tag 1 alone is decoded; other fields, such as the
        // revision, are passed over.
        if(t != 1) return;
        enter(&r);
        each(&r, [&](uint32_t) {
            enter(&r);
            each(&r, [&](uint32_t kind) {
                Entry e;
                // Tag 0 holds a status block and tag 1 a data block. Their inner tags overlap: the
                // path is field 0 of a status but field 1 of data, where field 0 is the version.
                // So the checks below test the kind first.
                e.is_status = kind == 0;
                enter(&r);
                each(&r, [&](uint32_t f) {
                    if(e.is_status && f == 0) read_path(&r, &e);
                    if(e.is_status && f == 1) {
                        enter(&r);
                        each(&r, [&](uint32_t s) {
                            if(s == 0) e.status = (uint8_t)uint_of(&r);
                        });
                    }
                    if(!e.is_status && f == 0) e.version = (uint32_t)uint_of(&r);
                    if(!e.is_status && f == 1) read_path(&r, &e);
                    if(!e.is_status && f == 2) {
                        const uint8_t* d;
                        size_t n;
                        EXPECT_EQ(matter_tlv_get_element_span(&r, &d, &n), MatterTlvStatusOk);
                        // The span points into the message's payload, which is gone once the
                        // caller moves on to the next chunk, so the value is copied.
                        e.data.assign(d, d + n);
                    }
                });
                rep.entries.push_back(e);
            });
        });
    });
    return rep;
}

/* A field of a response message's structure, by its path of context tags. */
bool dig(const Bytes& msg, std::vector<uint8_t> tags, MatterTlvReader* r) {
    matter_tlv_reader_init(r, msg.data(), msg.size());
    if(matter_tlv_next(r) != MatterTlvStatusOk) return false;
    // Each step enters the current element and then looks for the tag inside it, so the last
    // element found is left current and not entered. For a command's status the tags {1, 0xEE, 1,
    // 1, 0} lead through the response array, its first element, the command-status block and its
    // status structure to the status number.
    for(uint8_t t : tags) {
        if(!enter(r)) return false;
        if(t == 0xEE) { /* first element, whatever its tag */
            if(matter_tlv_next(r) != MatterTlvStatusOk) return false;
        } else if(matter_tlv_find(r, ctx(t)) != MatterTlvStatusOk) {
            return false;
        }
    }
    return true;
}

// 0xDEAD stands for "not there" as well as "not an unsigned integer". It is larger than any
// one-byte status, so a missing field can never pass for an expected status.
uint64_t dig_uint(const Bytes& msg, std::vector<uint8_t> tags) {
    MatterTlvReader r;
    if(!dig(msg, tags, &r)) return 0xDEAD;
    uint64_t v = 0;
    return matter_tlv_get_uint(&r, &v) == MatterTlvStatusOk ? v : 0xDEAD;
}

/* The value element's type and, for scalars, its number. */
MatterTlvType type_of(const Bytes& element) {
    MatterTlvReader r;
    // The bytes are a lone element that still has the context tag from its report, not a message
    // structure, hence init_element where decode_report uses init.
    matter_tlv_reader_init_element(&r, element.data(), element.size());
    EXPECT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
    return matter_tlv_reader_type(&r);
}

uint64_t uint_value(const Bytes& element) {
    MatterTlvReader r;
    matter_tlv_reader_init_element(&r, element.data(), element.size());
    matter_tlv_next(&r);
    uint64_t v = 0xDEAD;
    bool b;
    // Tried first so that booleans and integers can be compared alike: true reads as 1 and false
    // as 0.
    if(matter_tlv_get_bool(&r, &b) == MatterTlvStatusOk) return b;
    matter_tlv_get_uint(&r, &v);
    return v;
}

std::vector<uint64_t> uint_list(const Bytes& element) {
    MatterTlvReader r;
    matter_tlv_reader_init_element(&r, element.data(), element.size());
    matter_tlv_next(&r);
    std::vector<uint64_t> out;
    // A value that is not an array gives a list no test expects, so it cannot be mistaken for an
    // empty array.
    if(matter_tlv_reader_type(&r) != MatterTlvTypeArray) return {0xDEAD};
    enter(&r);
    each(&r, [&](uint32_t) { out.push_back(uint_of(&r)); });
    return out;
}

/* ---- the device and a controller with the steps of whole interactions ---- */

using matter_im_testing::Device;
using matter_im_testing::Msg;

// The device of the running test. with_world sets it before the body and clears it after, so the
// helpers that use it, and the Controller's constructor, work only inside a body.
Device* world;

struct Controller : matter_im_testing::Controller {
    explicit Controller(bool pase, uint64_t peer_node = 0) : matter_im_testing::Controller(*world, pase, peer_node) {}
    // Checks that hold for the whole conversation run once, when the controller goes out of scope
    // at the end of the body and the device still exists.
    ~Controller() {
        EXPECT_EQ(unreadable, 0) << "every datagram of the device opens";
        // IPv6 guarantees an MTU of 1280 bytes. Less 40 for the IPv6 header and 8 for the UDP
        // header, that leaves 1232.
        EXPECT_LE(largest, 1232u) << "a datagram fits the UDP payload of IPv6's minimum MTU";
    }

    // Takes the next message and checks its opcode. A missing or different message fails the test
    // without stopping it, so callers that loop must look at the opcode themselves.
    Msg expect(uint8_t opcode) {
        Msg m = {};
        EXPECT_TRUE(receive(&m)) << "no message 0x" << std::hex << (int)opcode;
        EXPECT_EQ(m.h.opcode, opcode);
        return m;
    }
    /* A whole read: every chunk, answered. */
    std::vector<Report> read(const Bytes& request) {
        this->request(MATTER_IM_READ_REQUEST, request);
        std::vector<Report> out;
        for(;;) {
            const Msg m = expect(MATTER_IM_REPORT_DATA);
            // A refusal comes as a StatusResponse, and a missing message has opcode 0. Leaving
            // here keeps the loop from waiting for a last chunk that will not come.
            if(m.h.opcode != MATTER_IM_REPORT_DATA) break;
            out.push_back(decode_report(m.payload));
            if(!out.back().more) {
                EXPECT_TRUE(out.back().suppress) << "a read's last chunk wants no answer";
                break;
            }
            EXPECT_FALSE(out.back().suppress);
            // The server holds the next chunk back until this one has been answered with Success.
            answer(m, MATTER_IM_STATUS_RESPONSE, status_response(MATTER_IM_SUCCESS));
        }
        // The last chunk gets no answer that could carry its acknowledgement, so it is
        // acknowledged separately; otherwise the device would go on retransmitting it.
        ack_all();
        return out;
    }
    // Joins the entries of the chunks in order, for tests that do not care where the server split
    // its report.
    std::vector<Entry> read_entries(const std::vector<Path>& paths, const std::vector<Filter>& filters = {}) {
        std::vector<Entry> all;
        for(const Report& r : read(read_request(paths, filters))) all.insert(all.end(), r.entries.begin(), r.entries.end());
        return all;
    }
    /* One write's statuses, by path. */
    std::vector<uint8_t> write(const std::vector<Write>& writes, bool timed = false) {
        request(MATTER_IM_WRITE_REQUEST, write_request(writes, timed));
        const Msg m = expect(MATTER_IM_WRITE_RESPONSE);
        ack_all();
        std::vector<uint8_t> out;
        MatterTlvReader r;
        // An answer without tag 0 gives an empty vector, which differs from any expected list of
        // statuses.
        if(!dig(m.payload, {0}, &r)) return out;
        enter(&r);
        each(&r, [&](uint32_t) {
            enter(&r);
            each(&r, [&](uint32_t f) {
                // Field 0 is the path the status belongs to. It is skipped, so the statuses are
                // told apart by their order in the response alone.
                if(f != 1) return;
                enter(&r);
                each(&r, [&](uint32_t s) {
                    if(s == 0) out.push_back((uint8_t)uint_of(&r));
                });
            });
        });
        return out;
    }
    /* An invoke's answer: its message (an InvokeResponse or a StatusResponse). */
    Msg invoke(const Bytes& request) {
        this->request(MATTER_IM_INVOKE_REQUEST, request);
        Msg m = {};
        // Does not insist on an opcode, because a request refused as a whole is answered by a
        // StatusResponse and not an InvokeResponse. Callers tell the two apart by the opcode or by
        // the field they read.
        EXPECT_TRUE(receive(&m));
        ack_all();
        return m;
    }
    /* The status of an InvokeResponse's command status, or 0xDEAD. */
    static uint64_t command_status(const Msg& m) { return dig_uint(m.payload, {1, 0xEE, 1, 1, 0}); }
};

void poll() { world->poll(); }
void advance(uint32_t ms) { world->advance(ms); }

/* Runs `body` with the device (the stack lock held, as on the Matter thread). */
void with_world(const std::function<void()>& body) {
    kelo_test::run_firmware([&] {
        Device device;
        world = &device;
        // A failed ASSERT inside the body returns from the body alone, so the pointer is still
        // cleared and the device still torn down.
        body();
        world = nullptr;
    });
}

const ConcreteAttributePath kOnOff(1, OnOff::Id, OnOff::Attributes::OnOff::Id);

// Reads the attribute store directly, so a command's effect is checked without relying on the
// server's own read path.
bool on_off() {
    bool on = false;
    EXPECT_EQ(OnOff::Attributes::OnOff::Get(1, &on), Status::Success);
    return on;
}

// Returns the first matching entry, or null. The pointer is into the vector passed in: with a
// temporary vector it may be compared with null in the same expression but not kept.
const Entry* find(const std::vector<Entry>& entries, EndpointId e, ClusterId c, AttributeId a) {
    for(const Entry& x : entries) {
        if(x.path.mEndpointId == e && x.path.mClusterId == c && x.path.mAttributeId == a) return &x;
    }
    return nullptr;
}

auto put_uint(uint64_t v) {
    return [v](MatterTlvWriter* w, MatterTlvTag t) { matter_tlv_put_uint(w, t, v); };
}

}  // namespace

// Reads everything over PASE, which holds Administer, so no attribute is left out for lack of
// privilege. The answer is compared with the device's own tables in both directions: each
// attribute in the tables must be found, and the total count must match.
TEST(MatterInteraction, WildcardReadOfEverythingInChunks) {
    with_world([] {
        Controller c(true);
        const std::vector<Report> reports = c.read(read_request({Path{}}));
        ASSERT_GT(reports.size(), 1u) << "the whole data model takes more than one message";
        std::vector<Entry> all;
        for(const Report& r : reports) {
            EXPECT_EQ(r.subscription, 0u);
            all.insert(all.end(), r.entries.begin(), r.entries.end());
        }
        /* Every attribute of every cluster of every endpoint once, with the cluster's data version. */
        size_t expected = 0;
        for(uint16_t i = 0; i < emberAfEndpointCount(); i++) {
            const EndpointId ep = emberAfEndpointFromIndex(i);
            // The second argument asks for server clusters; client clusters have no attributes to
            // serve.
            for(uint8_t n = 0; n < emberAfClusterCount(ep, true); n++) {
                const EmberAfCluster* cl = emberAfGetNthCluster(ep, n, true);
                for(uint16_t a = 0; a < cl->attributeCount; a++) {
                    const Entry* e = find(all, ep, cl->clusterId, cl->attributes[a].attributeId);
                    ASSERT_NE(e, nullptr) << ep << "/" << cl->clusterId << "/" << cl->attributes[a].attributeId;
                    if(e->is_status) {
                        /* The test platform's diagnostics answer nothing: a failure, never a gap. */
                        EXPECT_EQ(cl->clusterId, GeneralDiagnostics::Id);
                        EXPECT_EQ(e->status, MATTER_IM_FAILURE);
                        continue;
                    }
                    // Compared with the live version, which works because nothing in this test
                    // changes an attribute between the read and the check.
                    EXPECT_EQ(e->version, *emberAfDataVersionStorage(ConcreteClusterPath(ep, cl->clusterId)));
                }
                // The three extra entries are the global lists fetched below, which the server
                // adds to what the tables hold. A cluster with five attributes in its table thus
                // counts for eight entries.
                expected += cl->attributeCount + 3;
                for(AttributeId g : {0xFFF8u, 0xFFF9u, 0xFFFBu}) {
                    const Entry* e = find(all, ep, cl->clusterId, g);
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(type_of(e->data), MatterTlvTypeArray);
                }
            }
        }
        // The loop has shown that nothing is missing, so an equal count also rules out duplicates
        // and surplus entries.
        EXPECT_EQ(all.size(), expected) << "nothing twice, nothing left out, no status for a wildcard";

        struct Case {
            EndpointId e;
            ClusterId c;
            AttributeId a;
            MatterTlvType type;
        };
        const Case cases[] = {
            {1, OnOff::Id, OnOff::Attributes::OnOff::Id, MatterTlvTypeBool},
            {1, OnOff::Id, OnOff::Attributes::StartUpOnOff::Id, MatterTlvTypeUnsignedInt},
            {1, OnOff::Id, 0xFFFC, MatterTlvTypeUnsignedInt},
            {1, Descriptor::Id, Descriptor::Attributes::DeviceTypeList::Id, MatterTlvTypeArray},
            {0, Descriptor::Id, Descriptor::Attributes::PartsList::Id, MatterTlvTypeArray},
            {0, BasicInformation::Id, BasicInformation::Attributes::VendorName::Id, MatterTlvTypeUtf8String},
            {0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id, MatterTlvTypeUtf8String},
            {0, BasicInformation::Id, BasicInformation::Attributes::CapabilityMinima::Id, MatterTlvTypeStructure},
            {0, GeneralCommissioning::Id, GeneralCommissioning::Attributes::BasicCommissioningInfo::Id,
             MatterTlvTypeStructure},
            {0, GeneralCommissioning::Id, GeneralCommissioning::Attributes::Breadcrumb::Id, MatterTlvTypeUnsignedInt},
            {0, AdministratorCommissioning::Id, AdministratorCommissioning::Attributes::AdminFabricIndex::Id,
             MatterTlvTypeNull},
            {0, AccessControl::Id, AccessControl::Attributes::Acl::Id, MatterTlvTypeArray},
        };
        for(const Case& k : cases) {
            const Entry* e = find(all, k.e, k.c, k.a);
            ASSERT_NE(e, nullptr) << k.c << "/" << k.a;
            EXPECT_EQ(type_of(e->data), k.type) << k.c << "/" << k.a;
        }
        EXPECT_EQ(uint_list(find(all, 1, Descriptor::Id, Descriptor::Attributes::ServerList::Id)->data),
                  (std::vector<uint64_t>{0x0003, 0x0004, 0x0006, 0x001D}));
        EXPECT_EQ(uint_list(find(all, 0, Descriptor::Id, Descriptor::Attributes::PartsList::Id)->data),
                  (std::vector<uint64_t>{1}));
        /* A device type is a structure {0: type, 1: revision}. */
        const Bytes& types = find(all, 1, Descriptor::Id, Descriptor::Attributes::DeviceTypeList::Id)->data;
        MatterTlvReader r;
        // The reader first stands on the array. One enter reaches the list's items and a second,
        // after the type check, the fields of the first device type.
        matter_tlv_reader_init_element(&r, types.data(), types.size());
        matter_tlv_next(&r);
        enter(&r);
        ASSERT_EQ(matter_tlv_next(&r), MatterTlvStatusOk);
        ASSERT_EQ(matter_tlv_reader_type(&r), MatterTlvTypeStructure);
        enter(&r);
        ASSERT_EQ(matter_tlv_next_tagged(&r, ctx(0)), MatterTlvStatusOk);
        EXPECT_EQ(uint_of(&r), 0x0100u);
        ASSERT_EQ(matter_tlv_next_tagged(&r, ctx(1)), MatterTlvStatusOk);
        EXPECT_EQ(uint_of(&r), 1u);
    });
}

// A path naming endpoint, cluster and attribute gets exactly one entry, data or the status saying
// which part does not exist. Once any part is a wildcard, what does not match is skipped in
// silence, even when the endpoint or the attribute it does name is unknown.
TEST(MatterInteraction, ConcretePathsGetTheirStatusWildcardsSkip) {
    with_world([] {
        Controller c(true);
        struct Case {
            Path path;
            int status; /* -1: data; -2: nothing at all */
        };
        const Case cases[] = {
            {{1, (int)OnOff::Id, 0}, -1},
            {{7, (int)OnOff::Id, 0}, MATTER_IM_UNSUPPORTED_ENDPOINT},
            {{1, (int)BasicInformation::Id, 0}, MATTER_IM_UNSUPPORTED_CLUSTER},
            {{1, (int)OnOff::Id, 0x1234}, MATTER_IM_UNSUPPORTED_ATTRIBUTE},
            {{7, (int)OnOff::Id, -1}, -2},
            {{-1, 0x0031, -1}, -2}, /* no Network Commissioning anywhere */
            {{-1, (int)OnOff::Id, 0x1234}, -2},
        };
        for(const Case& k : cases) {
            const std::vector<Entry> e = c.read_entries({k.path});
            // Nothing at all is expected here: neither data nor a status for the path that matched
            // nothing.
            if(k.status == -2) {
                EXPECT_TRUE(e.empty()) << k.path.endpoint << "/" << k.path.cluster;
                continue;
            }
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0].is_status, k.status != -1);
            if(k.status != -1) {
                EXPECT_EQ(e[0].status, k.status);
            }
        }
        /* Eight paths in one request, as a commissioner's first read has. */
        std::vector<Path> eight(8, Path{0, (int)BasicInformation::Id, 2});
        EXPECT_EQ(c.read_entries(eight).size(), 8u);
        /* Ten are more than a request may hold. */
        c.request(MATTER_IM_READ_REQUEST, read_request(std::vector<Path>(10, Path{1, (int)OnOff::Id, 0})));
        // The refusal is one StatusResponse for the whole request, sent instead of a report, and
        // not a status per path.
        const Msg m = c.expect(MATTER_IM_STATUS_RESPONSE);
        EXPECT_EQ(dig_uint(m.payload, {0}), MATTER_IM_RESOURCE_EXHAUSTED);
        c.ack_all();
    });
}

// A filter drops a cluster from the answer when its version equals the current one. Any other
// version, even the one just before, brings the whole cluster back.
TEST(MatterInteraction, DataVersionFiltersLeaveKnownClustersOut) {
    with_world([] {
        Controller c(true);
        const uint32_t v = *emberAfDataVersionStorage(ConcreteClusterPath(1, OnOff::Id));
        EXPECT_TRUE(c.read_entries({{1, (int)OnOff::Id, -1}}, {{1, OnOff::Id, v}}).empty());
        EXPECT_FALSE(c.read_entries({{1, (int)OnOff::Id, -1}}, {{1, OnOff::Id, v - 1}}).empty());
        /* A filter of another cluster changes nothing. */
        const std::vector<Entry> both = c.read_entries({{1, -1, 0}}, {{1, OnOff::Id, v}});
        // The path asks for attribute 0 of every cluster on endpoint 1. The filter takes out
        // On/Off alone, and Identify on the same endpoint still answers.
        EXPECT_EQ(find(both, 1, OnOff::Id, 0), nullptr);
        EXPECT_NE(find(both, 1, Identify::Id, 0), nullptr);
    });
}

// Sends one write per case and compares its status, then reads the values back. The order of the
// cases matters: the read at the end sees what the successful writes left, so it also shows that
// the refused ones changed nothing.
TEST(MatterInteraction, WritesAreCheckedThenStored) {
    with_world([] {
        Controller c(true);
        const Path on_time{1, (int)OnOff::Id, (int)OnOff::Attributes::OnTime::Id};
        const Path startup{1, (int)OnOff::Id, (int)OnOff::Attributes::StartUpOnOff::Id};
        const Path label{0, (int)BasicInformation::Id, (int)BasicInformation::Attributes::NodeLabel::Id};
        auto null = [](MatterTlvWriter* w, MatterTlvTag t) { matter_tlv_put_null(w, t); };
        auto text = [](const char* s) {
            return [s](MatterTlvWriter* w, MatterTlvTag t) { matter_tlv_put_utf8(w, t, s, strlen(s)); };
        };
        // Taken before the writes below. The last case sends a version that differs from it and
        // expects the write to be refused for that.
        const uint32_t version = *emberAfDataVersionStorage(ConcreteClusterPath(1, OnOff::Id));
        struct Case {
            const char* what;
            Write write;
            uint8_t status;
        };
        const Case cases[] = {
            {"a u16", {on_time, put_uint(300)}, MATTER_IM_SUCCESS},
            {"beyond u16", {on_time, put_uint(70000)}, MATTER_IM_CONSTRAINT_ERROR},
            {"a string for a u16", {on_time, text("5")}, MATTER_IM_CONSTRAINT_ERROR},
            {"null where none is allowed", {on_time, null}, MATTER_IM_CONSTRAINT_ERROR},
            {"StartUpOnOff 3, out of its range", {startup, put_uint(3)}, MATTER_IM_CONSTRAINT_ERROR},
            {"StartUpOnOff 2", {startup, put_uint(2)}, MATTER_IM_SUCCESS},
            {"StartUpOnOff null", {startup, null}, MATTER_IM_SUCCESS},
            {"a label", {label, text("desk")}, MATTER_IM_SUCCESS},
            {"a label beyond 32 characters", {label, text("0123456789012345678901234567890123")},
             MATTER_IM_CONSTRAINT_ERROR},
            {"read-only OnOff", {{1, (int)OnOff::Id, 0}, [](MatterTlvWriter* w, MatterTlvTag t) {
                                      matter_tlv_put_bool(w, t, true);
                                  }},
             MATTER_IM_UNSUPPORTED_WRITE},
            {"no such endpoint", {{5, (int)OnOff::Id, 0x4001}, put_uint(1)}, MATTER_IM_UNSUPPORTED_ENDPOINT},
            {"no such attribute", {{1, (int)OnOff::Id, 0x4444}, put_uint(1)}, MATTER_IM_UNSUPPORTED_ATTRIBUTE},
            {"a list the store cannot take", {{0, (int)AccessControl::Id, 0}, [](MatterTlvWriter* w, MatterTlvTag t) {
                                                   matter_tlv_start_container(w, t, MatterTlvTypeArray);
                                                   matter_tlv_end_container(w);
                                               }},
             MATTER_IM_UNSUPPORTED_WRITE},
            {"a stale data version", {{1, (int)OnOff::Id, 0x4002}, put_uint(1), (int64_t)version - 7},
             MATTER_IM_DATA_VERSION_MISMATCH},
        };
        for(const Case& k : cases) EXPECT_EQ(c.write({k.write}), (std::vector<uint8_t>{k.status})) << k.what;

        // OnTime still holds 300 after 70000 (above the u16 limit of 65535), a string and a null
        // were refused. StartUpOnOff went to 2 and then to null, and the label kept "desk"
        // although a text of 34 characters followed.
        const std::vector<Entry> back = c.read_entries({{1, (int)OnOff::Id, -1}, label});
        EXPECT_EQ(uint_value(find(back, 1, OnOff::Id, OnOff::Attributes::OnTime::Id)->data), 300u);
        EXPECT_EQ(type_of(find(back, 1, OnOff::Id, OnOff::Attributes::StartUpOnOff::Id)->data), MatterTlvTypeNull);
        const Bytes& l = find(back, 0, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id)->data;
        // A TLV string ends with its characters, after the control byte, tag and length, so the
        // last four bytes of the element are the text.
        EXPECT_EQ(std::string(l.end() - 4, l.end()), "desk");
        /* Several writes in one request each get their status. */
        EXPECT_EQ(c.write({{on_time, put_uint(1)}, {startup, put_uint(9)}}),
                  (std::vector<uint8_t>{MATTER_IM_SUCCESS, MATTER_IM_CONSTRAINT_ERROR}));
    });
}

// Runs over CASE, where the privilege comes from the access control callback and not from the
// session type. Operate is enough for one writable attribute of On/Off and too little for another,
// so the server has to check the privilege of the attribute, not just of the cluster.
TEST(MatterInteraction, OperateMayToggleButNotSetTheStartUpBehaviour) {
    with_world([] {
        world->granted = Privilege::kOperate;
        Controller c(false, 0x1234);
        EXPECT_EQ(c.write({{{1, (int)OnOff::Id, (int)OnOff::Attributes::StartUpOnOff::Id}, put_uint(1)}}),
                  (std::vector<uint8_t>{MATTER_IM_UNSUPPORTED_ACCESS}));
        /* The access control was asked about the session's own subject. */
        EXPECT_EQ(world->asked.authMode, Access::AuthMode::kCase);
        EXPECT_EQ(world->asked.fabricIndex, 1);
        EXPECT_EQ(world->asked.subject, 0x1234u);
        EXPECT_EQ(world->asked.cats[0], matter_im_testing::kCaseTag);
        EXPECT_EQ(c.write({{{1, (int)OnOff::Id, (int)OnOff::Attributes::OnTime::Id}, put_uint(4)}}),
                  (std::vector<uint8_t>{MATTER_IM_SUCCESS}));
        const bool before = on_off();
        const Msg m = c.invoke(invoke_request(1, OnOff::Id, OnOff::Commands::Toggle::Id, [](MatterTlvWriter*) {}));
        EXPECT_EQ(Controller::command_status(m), MATTER_IM_SUCCESS);
        // Compared with the state from before and not with a fixed value, since the test does not
        // set the light first.
        EXPECT_NE(on_off(), before);
        /* Administer-only data: a concrete read says so, a wildcard leaves it out. */
        const std::vector<Entry> acl = c.read_entries({{0, (int)AccessControl::Id, 0}});
        ASSERT_EQ(acl.size(), 1u);
        EXPECT_EQ(acl[0].status, MATTER_IM_UNSUPPORTED_ACCESS);
        EXPECT_EQ(find(c.read_entries({{0, (int)AccessControl::Id, -1}}), 0, AccessControl::Id, 0), nullptr);
        /* A subject the access control knows nothing of reads nothing. */
        world->grant_nothing = true;
        const std::vector<Entry> none = c.read_entries({{1, (int)OnOff::Id, 0}});
        ASSERT_EQ(none.size(), 1u);
        EXPECT_EQ(none[0].status, MATTER_IM_UNSUPPORTED_ACCESS);
        // With nothing granted a full wildcard yields no entries, while the concrete path above
        // gets UnsupportedAccess. A wildcard therefore does not reveal that something was
        // withheld.
        EXPECT_TRUE(c.read_entries({Path{}}).empty());
    });
}

// Covers the command path from the fields in TLV to the cluster logic and back: a plain status, a
// status for bad or missing fields, and a response command with fields of its own. The later steps
// build on the group added midway.
TEST(MatterInteraction, CommandsWithTheirFields) {
    with_world([] {
        Controller c(true);
        struct Case {
            const char* what;
            Bytes request;
            uint64_t status;
        };
        auto none = [](MatterTlvWriter*) {};
        const Case cases[] = {
            {"On", invoke_request(1, OnOff::Id, OnOff::Commands::On::Id, none), MATTER_IM_SUCCESS},
            {"Off without a fields structure", invoke_request(1, OnOff::Id, OnOff::Commands::Off::Id, nullptr),
             MATTER_IM_SUCCESS},
            {"OnWithTimedOff", invoke_request(1, OnOff::Id, OnOff::Commands::OnWithTimedOff::Id,
                                              [](MatterTlvWriter* w) {
                                                  matter_tlv_put_uint(w, ctx(0), 0);
                                                  matter_tlv_put_uint(w, ctx(1), 50);
                                                  matter_tlv_put_uint(w, ctx(2), 10);
                                              }),
             MATTER_IM_SUCCESS},
            {"OnWithTimedOff lacking a field", invoke_request(1, OnOff::Id, OnOff::Commands::OnWithTimedOff::Id,
                                                              [](MatterTlvWriter* w) { matter_tlv_put_uint(w, ctx(0), 0); }),
             MATTER_IM_INVALID_COMMAND},
            {"Identify with a string for its time", invoke_request(1, Identify::Id, Identify::Commands::Identify::Id,
                                                                   [](MatterTlvWriter* w) {
                                                                       matter_tlv_put_utf8(w, ctx(0), "x", 1);
                                                                   }),
             MATTER_IM_INVALID_COMMAND},
            {"Identify for 0 s", invoke_request(1, Identify::Id, Identify::Commands::Identify::Id,
                                                [](MatterTlvWriter* w) { matter_tlv_put_uint(w, ctx(0), 0); }),
             MATTER_IM_SUCCESS},
            {"a command On/Off does not have", invoke_request(1, OnOff::Id, 0x77, none), MATTER_IM_UNSUPPORTED_COMMAND},
            {"no such cluster", invoke_request(1, 0x0008, 0, none), MATTER_IM_UNSUPPORTED_CLUSTER},
            {"no such endpoint", invoke_request(3, OnOff::Id, 0, none), MATTER_IM_UNSUPPORTED_ENDPOINT},
            {"a timed command without a timed interaction",
             invoke_request(0, AdministratorCommissioning::Id,
                            AdministratorCommissioning::Commands::RevokeCommissioning::Id, none),
             MATTER_IM_NEEDS_TIMED_INTERACTION},
        };
        // Each case is a request of its own on a new exchange, and the first command status of the
        // answer is compared. An answer of another shape reads as 0xDEAD and fails.
        for(const Case& k : cases) EXPECT_EQ(Controller::command_status(c.invoke(k.request)), k.status) << k.what;

        /* Toggle flips OnOff, twice back. */
        const bool before = on_off();
        EXPECT_EQ(Controller::command_status(c.invoke(invoke_request(1, OnOff::Id, 2, none))), MATTER_IM_SUCCESS);
        EXPECT_EQ(on_off(), !before);
        EXPECT_EQ(Controller::command_status(c.invoke(invoke_request(1, OnOff::Id, 2, none))), MATTER_IM_SUCCESS);
        EXPECT_EQ(on_off(), before);

        /* A command with a response: AddGroup answers AddGroupResponse(status, group). */
        const Msg added = c.invoke(invoke_request(1, Groups::Id, Groups::Commands::AddGroup::Id, [](MatterTlvWriter* w) {
            matter_tlv_put_uint(w, ctx(0), 0x0101);
            matter_tlv_put_utf8(w, ctx(1), "hall", 4);
        }));
        // These tags lead to the response's own command path and the id in it. Comparing with
        // AddGroup's id is right because request and response ids are numbered separately, and
        // AddGroupResponse has the same number as AddGroup.
        EXPECT_EQ(dig_uint(added.payload, {1, 0xEE, 0, 0, 2}), Groups::Commands::AddGroup::Id); /* response id */
        EXPECT_EQ(dig_uint(added.payload, {1, 0xEE, 0, 1, 0}), MATTER_IM_SUCCESS);
        EXPECT_EQ(dig_uint(added.payload, {1, 0xEE, 0, 1, 1}), 0x0101u);
        /* GetGroupMembership: the capacity left and the groups asked for (all for an empty list). */
        auto membership = [&](std::vector<uint16_t> asked) {
            const Msg m = c.invoke(invoke_request(1, Groups::Id, Groups::Commands::GetGroupMembership::Id,
                                                  [&](MatterTlvWriter* w) {
                                                      // The array is written even when no groups are asked
                                                      // for, because an empty list means "all groups" and
                                                      // a missing one would be a missing field.
                                                      matter_tlv_start_container(w, ctx(0), MatterTlvTypeArray);
                                                      for(uint16_t g : asked) {
                                                          matter_tlv_put_uint(w, matter_tlv_tag_anonymous(), g);
                                                      }
                                                      matter_tlv_end_container(w);
                                                  }));
            MatterTlvReader r;
            EXPECT_TRUE(dig(m.payload, {1, 0xEE, 0, 1, 1}, &r));
            Bytes list;
            const uint8_t* d;
            size_t n;
            matter_tlv_get_element_span(&r, &d, &n);
            list.assign(d, d + n);
            return std::make_pair(dig_uint(m.payload, {1, 0xEE, 0, 1, 0}), uint_list(list));
        };
        // One group has been added so far, and the response says there is room for seven more.
        // Both numbers depend on the AddGroup above having run first.
        EXPECT_EQ(membership({}), std::make_pair(uint64_t{7}, std::vector<uint64_t>{0x0101}));
        // The answer is the overlap of the groups asked for and those the endpoint has: 0x0202 was
        // never added, so it drops out.
        EXPECT_EQ(membership({0x0202, 0x0101}).second, std::vector<uint64_t>{0x0101});
        EXPECT_EQ(membership({0x0202}).second, std::vector<uint64_t>{});
        const Msg unknown = c.invoke(invoke_request(1, Groups::Id, Groups::Commands::ViewGroup::Id, [](MatterTlvWriter* w) {
            matter_tlv_put_uint(w, ctx(0), 0x0202);
        }));
        // The failure travels as the first field of the response command and not as a command
        // status, so command_status would read 0xDEAD here.
        EXPECT_EQ(dig_uint(unknown.payload, {1, 0xEE, 0, 1, 0}), MATTER_IM_NOT_FOUND);

        /* TimeSnapshot answers with the device's times: monotonic, real once known. */
        const Msg snap = c.invoke(invoke_request(0, GeneralDiagnostics::Id, 0x01, none));
        EXPECT_EQ(dig_uint(snap.payload, {1, 0xEE, 0, 0, 2}), 0x02u);
        // Equality to the millisecond is possible because the time is virtual and does not run on
        // between the answer and this check.
        EXPECT_EQ(dig_uint(snap.payload, {1, 0xEE, 0, 1, 0}),
                  System::SystemClock().GetMonotonicMilliseconds64().count());

        /* Two commands in one request: more than the device says it takes. */
        const Msg two = c.invoke(invoke_request(1, OnOff::Id, 2, none, false, 2));
        // Neither command gets a status of its own; the request is turned down as a whole.
        EXPECT_EQ(two.h.opcode, MATTER_IM_STATUS_RESPONSE);
        EXPECT_EQ(dig_uint(two.payload, {0}), MATTER_IM_INVALID_ACTION);
    });
}

// A timed action takes two messages on one exchange: the TimedRequest, which opens a window, and
// then the action with its timed flag set. The steps cover an action in time, one too late, one
// with the flag but no window, and a window left unused.
TEST(MatterInteraction, TimedInteractions) {
    with_world([] {
        Controller c(true);
        auto none = [](MatterTlvWriter*) {};
        // The timed flag is set. Reused below in a window, after one, and with none at all.
        const Bytes revoke = invoke_request(0, AdministratorCommissioning::Id,
                                            AdministratorCommissioning::Commands::RevokeCommissioning::Id, none, true);
        /* Within the window. */
        const uint16_t ex = c.request(MATTER_IM_TIMED_REQUEST, timed_request(500));
        Msg ok = c.expect(MATTER_IM_STATUS_RESPONSE);
        EXPECT_EQ(dig_uint(ok.payload, {0}), MATTER_IM_SUCCESS);
        // Moves the clock without polling the server, so the next message itself meets the changed
        // time. 100 ms lie inside the window of 500.
        world->now += 100;
        c.send(ex, true, MATTER_PROTOCOL_INTERACTION_MODEL, MATTER_IM_INVOKE_REQUEST, revoke);
        EXPECT_EQ(Controller::command_status(c.expect(MATTER_IM_INVOKE_RESPONSE)), MATTER_IM_SUCCESS);
        c.ack_all();
        /* After the window. */
        const uint16_t late = c.request(MATTER_IM_TIMED_REQUEST, timed_request(500));
        c.expect(MATTER_IM_STATUS_RESPONSE);
        // 600 ms are past the window of 500. No poll has run since, so the lateness must be
        // noticed when the action arrives.
        world->now += 600;
        c.send(late, true, MATTER_PROTOCOL_INTERACTION_MODEL, MATTER_IM_INVOKE_REQUEST, revoke);
        EXPECT_EQ(dig_uint(c.expect(MATTER_IM_STATUS_RESPONSE).payload, {0}), MATTER_IM_TIMEOUT);
        c.ack_all();
        /* Announced as timed without a TimedRequest: a write and a command. */
        const Msg m = c.invoke(revoke);
        EXPECT_EQ(m.h.opcode, MATTER_IM_STATUS_RESPONSE);
        // invoke() opens a new exchange. The windows opened earlier belong to other exchanges and
        // do not count for it.
        EXPECT_EQ(dig_uint(m.payload, {0}), MATTER_IM_TIMED_REQUEST_MISMATCH);
        c.request(MATTER_IM_WRITE_REQUEST,
                  write_request({{{1, (int)OnOff::Id, (int)OnOff::Attributes::OnTime::Id}, put_uint(1)}}, true));
        EXPECT_EQ(dig_uint(c.expect(MATTER_IM_STATUS_RESPONSE).payload, {0}), MATTER_IM_TIMED_REQUEST_MISMATCH);
        c.ack_all();
        /* A timed write: the TimedRequest, then the write with its flag. */
        const uint16_t w = c.request(MATTER_IM_TIMED_REQUEST, timed_request(300));
        c.expect(MATTER_IM_STATUS_RESPONSE);
        c.send(w, true, MATTER_PROTOCOL_INTERACTION_MODEL, MATTER_IM_WRITE_REQUEST,
               write_request({{{1, (int)OnOff::Id, (int)OnOff::Attributes::OnTime::Id}, put_uint(9)}}, true));
        // The tags lead through the array of write statuses, its first element and the status
        // structure at tag 1 to the number.
        EXPECT_EQ(dig_uint(c.expect(MATTER_IM_WRITE_RESPONSE).payload, {0, 0xEE, 1, 0}), MATTER_IM_SUCCESS);
        c.ack_all();
        /* An action well after its window still hears why. */
        const uint16_t later = c.request(MATTER_IM_TIMED_REQUEST, timed_request(200));
        c.expect(MATTER_IM_STATUS_RESPONSE);
        // Unlike the direct clock changes above this also lets the server run its timers. The
        // window of 200 ms is 2800 ms past, yet the server must still remember it to answer
        // Timeout and not a mismatch.
        advance(3000);
        c.send(later, true, MATTER_PROTOCOL_INTERACTION_MODEL, MATTER_IM_INVOKE_REQUEST, revoke);
        EXPECT_EQ(dig_uint(c.expect(MATTER_IM_STATUS_RESPONSE).payload, {0}), MATTER_IM_TIMEOUT);
        c.ack_all();
        /* A window nobody uses ends by itself. */
        c.request(MATTER_IM_TIMED_REQUEST, timed_request(200));
        c.expect(MATTER_IM_STATUS_RESPONSE);
        c.ack_all();
        advance(200);
        // The window has just run out, but its record is still held for a late action, so the
        // server still has a deadline.
        EXPECT_NE(matter_interaction_poll(world->im, world->now), MATTER_EXCHANGE_NO_DEADLINE);
        // Well past the end of the window, the record must be gone: with no subscription alive
        // either, the poll has nothing left to wait for.
        advance(5001);
        EXPECT_EQ(matter_interaction_poll(world->im, world->now), MATTER_EXCHANGE_NO_DEADLINE);
    });
}

// Sends the same broken payload under each opcode and expects InvalidAction in return. The list
// includes ReportData, which a controller would not send on its own, and 0x42, which is no opcode
// of the protocol. As every request opens a new exchange, one refusal does not affect the next.
TEST(MatterInteraction, MalformedRequestsGetAStatus) {
    with_world([] {
        Controller c(true);
        const Bytes junk = {0x15, 0x36, 0x00, 0x17};
        for(int op : {MATTER_IM_READ_REQUEST, MATTER_IM_SUBSCRIBE_REQUEST, MATTER_IM_WRITE_REQUEST,
                      MATTER_IM_INVOKE_REQUEST, MATTER_IM_TIMED_REQUEST, MATTER_IM_REPORT_DATA, 0x42}) {
            c.request((uint8_t)op, junk);
            const Msg m = c.expect(MATTER_IM_STATUS_RESPONSE);
            EXPECT_EQ(dig_uint(m.payload, {0}), MATTER_IM_INVALID_ACTION) << (int)op;
            c.ack_all();
        }
        /* A stray StatusResponse ends quietly. */
        c.request(MATTER_IM_STATUS_RESPONSE, status_response(0));
        Msg m;
        EXPECT_FALSE(c.receive(&m));
        // The exchange must be closed on the device as well, or each such message would leave one
        // behind.
        EXPECT_EQ(matter_exchange_count(matter_node_exchanges(world->node)), 0u);
    });
}

namespace {

/* Subscribes; answers the priming chunks; the SubscribeResponse's id and max interval. */
std::pair<uint32_t, uint16_t> subscribe(Controller& c, const std::vector<Path>& paths, uint16_t min_s, uint16_t max_s,
                                        std::vector<Report>* priming = nullptr, bool keep = false) {
    c.request(MATTER_IM_SUBSCRIBE_REQUEST, subscribe_request(paths, min_s, max_s, keep));
    for(;;) {
        Msg m = {};
        EXPECT_TRUE(c.receive(&m));
        if(m.h.opcode == MATTER_IM_SUBSCRIBE_RESPONSE) {
            c.ack_all();
            return {(uint32_t)dig_uint(m.payload, {0}), (uint16_t)dig_uint(m.payload, {2})};
        }
        // A refusal or a missing message ends the loop with id 0, which is no valid subscription
        // here; callers that need the subscription check the id.
        if(m.h.opcode != MATTER_IM_REPORT_DATA) return {0, 0};
        const Report r = decode_report(m.payload);
        // The id is assigned before priming starts and is already in the first chunk, ahead of the
        // SubscribeResponse that confirms it.
        EXPECT_NE(r.subscription, 0u);
        EXPECT_FALSE(r.suppress) << "every priming chunk is answered";
        if(priming) priming->push_back(r);
        // The last priming chunk is answered too, unlike the last chunk of a read: this answer is
        // what brings the SubscribeResponse.
        c.answer(m, MATTER_IM_STATUS_RESPONSE, status_response(MATTER_IM_SUCCESS));
    }
}

}  // namespace

// Follows one subscription with a min interval of 1 s and a max interval of 10 s from priming to
// its end. Time is moved by exact amounts, so a step added or removed shifts all the later
// expectations.
TEST(MatterInteraction, SubscriptionPrimesReportsChangesKeepsAliveAndEnds) {
    with_world([] {
        Controller c(true);
        std::vector<Report> priming;
        const auto [id, max_s] = subscribe(c, {{1, (int)OnOff::Id, 0}}, 1, 10, &priming);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(max_s, 10);
        ASSERT_EQ(priming.size(), 1u);
        EXPECT_EQ(priming[0].subscription, id);
        ASSERT_EQ(priming[0].entries.size(), 1u);
        const bool first = uint_value(priming[0].entries[0].data);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 1u);

        /* The host switches the light: the attribute changes in the store, the stack is woken. */
        const int woken = world->woken;
        ASSERT_EQ(OnOff::Attributes::OnOff::Set(1, !first), Status::Success);
        // The store notifies the server inside the Set call and the server calls wake there. The
        // report itself waits for a poll.
        EXPECT_GT(world->woken, woken);
        /* Not before the min interval. */
        advance(500);
        Msg m;
        EXPECT_FALSE(c.receive(&m));
        // Together with the 500 ms before, this makes 1000 ms since the priming, the min interval,
        // so the held change is now due.
        advance(500);
        m = c.expect(MATTER_IM_REPORT_DATA);
        Report r = decode_report(m.payload);
        EXPECT_EQ(r.subscription, id);
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].path, kOnOff);
        EXPECT_EQ(uint_value(r.entries[0].data), (uint64_t)!first);
        // The version has to be the one after the change; a client would otherwise filter by a
        // version that does not match the value it holds.
        EXPECT_EQ(r.entries[0].version, *emberAfDataVersionStorage(ConcreteClusterPath(1, OnOff::Id)));
        c.answer(m, MATTER_IM_STATUS_RESPONSE, status_response(MATTER_IM_SUCCESS));
        c.ack_all();
        /* A change elsewhere is not this subscription's. */
        Identify::Attributes::IdentifyTime::Set(1, 5);
        // IdentifyTime lies on the same endpoint but outside the subscribed path, so no report may
        // come, although the min interval has passed.
        advance(2000);
        EXPECT_FALSE(c.receive(&m));

        /* Nothing changes: an empty report at the max interval. */
        advance(8000 - 1);
        EXPECT_FALSE(c.receive(&m));
        // 2000 + 7999 + 1 makes exactly 10000 ms since the last report, the max interval. The
        // check before this step shows that the keep-alive is not sent a millisecond early.
        advance(1);
        m = c.expect(MATTER_IM_REPORT_DATA);
        r = decode_report(m.payload);
        EXPECT_EQ(r.subscription, id);
        EXPECT_TRUE(r.entries.empty());
        EXPECT_FALSE(r.suppress) << "the keep-alive is answered, so the device knows the controller is there";
        c.answer(m, MATTER_IM_STATUS_RESPONSE, status_response(MATTER_IM_SUCCESS));
        c.ack_all();

        /* The next keep-alive goes unanswered: the subscription ends. */
        advance(10000);
        c.expect(MATTER_IM_REPORT_DATA);
        // Twenty seconds in small steps, so the retransmissions and the wait for an answer run out
        // in turn as they would with regular polling, not in a single jump.
        for(int i = 0; i < 40; i++) advance(500);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 0u);
        c.ack_all();
        OnOff::Attributes::OnOff::Set(1, first);
        // Two max intervals with a changed value in the store: a subscription still alive would
        // have had both a change and a keep-alive to report.
        advance(20000);
        while(c.receive(&m)) EXPECT_NE(m.h.opcode, MATTER_IM_REPORT_DATA);
    });
}

// Subscribes to the whole data model, so the priming takes several messages with the same chunking
// as a read. The second half ends the subscription from the controller's side.
TEST(MatterInteraction, PrimingInChunksAndTheControllersRefusal) {
    with_world([] {
        Controller c(true);
        std::vector<Report> priming;
        const auto [id, max_s] = subscribe(c, {Path{}}, 0, 60, &priming);
        ASSERT_NE(id, 0u);
        EXPECT_GT(priming.size(), 1u);
        // Stops before the last report, which must be the one chunk without the flag.
        for(size_t i = 0; i + 1 < priming.size(); i++) EXPECT_TRUE(priming[i].more);
        EXPECT_FALSE(priming.back().more);
        /* A change is reported at once (min interval 0); the controller says it forgot the subscription. */
        OnOff::Attributes::OnTime::Set(1, 77);
        // No time passes here; with a min interval of 0 one poll is enough to send the change.
        poll();
        const Msg m = c.expect(MATTER_IM_REPORT_DATA);
        const Report r = decode_report(m.payload);
        // Although the subscription covers everything, the report holds just the attribute that
        // changed and not the rest of its cluster.
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].path.mAttributeId, OnOff::Attributes::OnTime::Id);
        c.answer(m, MATTER_IM_STATUS_RESPONSE, status_response(MATTER_IM_INVALID_SUBSCRIPTION));
        // The controller's InvalidSubscription answer ends the subscription at once, without
        // waiting for a timeout or the next keep-alive.
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 0u);
        c.ack_all();
    });
}

// Checks how subscriptions replace each other and add up, the limit per fabric, and two ways a
// session can end: announced to the server, and behind its back.
TEST(MatterInteraction, SubscriptionLimitsReplacementAndTheirEnd) {
    with_world([] {
        Controller c(true);
        const Path p{1, (int)OnOff::Id, 0};
        /* KeepSubscriptions false replaces the subject's earlier ones. */
        subscribe(c, {p}, 0, 30);
        subscribe(c, {p}, 0, 30);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 1u);
        subscribe(c, {p}, 0, 30, nullptr, true);
        subscribe(c, {p}, 0, 30, nullptr, true);
        // The one left from the replacement plus two kept ones make three, which is
        // MATTER_IM_SUBSCRIPTIONS_PER_FABRIC. The next request must therefore be refused, and it
        // is refused before any priming report.
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 3u);
        c.request(MATTER_IM_SUBSCRIBE_REQUEST, subscribe_request({p}, 0, 30, true));
        EXPECT_EQ(dig_uint(c.expect(MATTER_IM_STATUS_RESPONSE).payload, {0}), MATTER_IM_RESOURCE_EXHAUSTED);
        c.ack_all();
        /* Events alone: primed empty. */
        matter_interaction_session_closed(world->im, world->session);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 0u);
        c.request(MATTER_IM_SUBSCRIBE_REQUEST, subscribe_request({}, 0, 30, false, true));
        const Msg prime = c.expect(MATTER_IM_REPORT_DATA);
        EXPECT_TRUE(decode_report(prime.payload).entries.empty());
        c.answer(prime, MATTER_IM_STATUS_RESPONSE, status_response(MATTER_IM_SUCCESS));
        c.expect(MATTER_IM_SUBSCRIBE_RESPONSE);
        c.ack_all();
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 1u);
        /* The session goes away behind the server's back: the next poll ends it. */
        matter_sessions_remove(matter_node_sessions(world->node), world->session);
        // Time has to move for the server to poll. Without the call to session_closed, this is
        // where it finds that the session no longer exists.
        advance(1);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 0u);
    });
}

// Subscriptions belong to a fabric and to one particular session. Removing another fabric leaves
// them alone, and a session handle given out again does not hand them to the new session.
TEST(MatterInteraction, FabricRemovalEndsItsSubscriptions) {
    with_world([] {
        Controller c(false, 0x77); /* fabric 1 */
        subscribe(c, {{1, (int)OnOff::Id, 0}}, 0, 30);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 1u);
        matter_interaction_fabric_removed(world->im, 3);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 1u);
        matter_interaction_fabric_removed(world->im, 1);
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 0u);
        /* A session that ends unannounced and whose handle the next controller gets: the
         * subscription is not the newcomer's. */
        subscribe(c, {{1, (int)OnOff::Id, 0}}, 0, 30);
        const MatterSessionHandle old = world->session;
        matter_sessions_remove(matter_node_sessions(world->node), old);
        Controller other(false, 0x99);
        // A precondition of the check below: if the table gave out a different handle, the test
        // would pass without showing anything about reused ones.
        ASSERT_EQ(world->session, old) << "the table gives the freed handle out again";
        advance(1);
        // The handle is valid again but stands for another peer, so the server has to compare more
        // than the handle to see that the subscriber is gone.
        EXPECT_EQ(matter_interaction_subscription_count(world->im), 0u);
    });
}

namespace {

/* A cluster handler as the commissioning clusters register one: an attribute served as a
 * list of structures, a write it takes, a command with a response. */
struct Handled {
    // The callbacks are plain functions, so they leave their traces in one global record. The test
    // resets it at the start, as counts from an earlier run would add up.
    int reads = 0, writes = 0;
    ConcreteDataAttributePath::ListOperation op = ConcreteDataAttributePath::ListOperation::NotList;
    MatterSessionHandle session = MATTER_SESSION_NONE;
};
Handled handled;

// Serves the access control list and returns false for other attributes, which sends those to the
// attribute store. It writes one element under the tag it was given; with another tag the value
// would not be found in the report.
bool h_read(void*, const MatterImSubject&, const ConcreteAttributePath& path, bool, MatterTlvWriter* w, MatterTlvTag tag,
            Status* status) {
    if(path.mAttributeId != AccessControl::Attributes::Acl::Id) return false;
    handled.reads++;
    matter_tlv_start_container(w, tag, MatterTlvTypeArray);
    for(int i = 0; i < 3; i++) {
        matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_put_uint(w, ctx(1), 5);
        matter_tlv_put_bytes(w, ctx(2), (const uint8_t*)"0123456789012345678901234567890123456789", 40);
        matter_tlv_end_container(w);
    }
    matter_tlv_end_container(w);
    *status = Status::Success;
    return true;
}

bool h_write(void*, const MatterImSubject&, const ConcreteDataAttributePath& path, const uint8_t*, size_t,
             Status* status) {
    handled.writes++;
    // Keeps which list operation the server derived from the path, so the test can tell a
    // whole-list write from an appended item. The data itself is not looked at.
    handled.op = path.mListOp;
    *status = Status::Success;
    return true;
}

bool h_invoke(void* context, const MatterImSubject&, const ConcreteCommandPath& path, const uint8_t*, size_t,
              MatterImCommandReply* reply) {
    if(path.mCommandId != Groups::Commands::AddGroup::Id) return false;
    // The handler is registered with the server itself as its context, so it can ask for the
    // session while the request is being handled.
    handled.session = matter_interaction_current_session((MatterInteraction*)context);
    reply->has_response = true;
    // An id and a field value (7) that the cluster logic's own AddGroup answer would not have, so
    // the test can see whose answer came back.
    reply->response_command = 0x42;
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, reply->fields, reply->fields_cap);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_uint(&w, ctx(0), 7);
    matter_tlv_end_container(&w);
    // Sets fields_len to the bytes written, which tells the server how much of its buffer holds
    // the response. The status is left at its default, Success.
    matter_tlv_writer_finish(&w, &reply->fields_len);
    return true;
}

}  // namespace

// Registers handlers for two clusters and checks both outcomes of each kind of request they serve:
// what a handler takes is answered from it, and what it declines falls through to the store or the
// cluster logic.
TEST(MatterInteraction, ClusterHandlersComeFirst) {
    with_world([] {
        handled = Handled{};
        const MatterImClusterHandler acl = {AccessControl::Id, world->im, h_read, h_write, nullptr};
        const MatterImClusterHandler groups = {Groups::Id, world->im, nullptr, nullptr, h_invoke};
        matter_interaction_register(world->im, &acl);
        matter_interaction_register(world->im, &groups);
        Controller c(true);
        const std::vector<Entry> e = c.read_entries({{0, (int)AccessControl::Id, -1}});
        const Entry* list = find(e, 0, AccessControl::Id, AccessControl::Attributes::Acl::Id);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(type_of(list->data), MatterTlvTypeArray);
        EXPECT_NE(find(e, 0, AccessControl::Id, AccessControl::Attributes::SubjectsPerAccessControlEntry::Id), nullptr)
            << "what the handler declines comes from the store";
        // The handler counts only when it serves the list, so 1 also means that a single read does
        // not call it twice, for instance to measure the value first.
        EXPECT_EQ(handled.reads, 1);
        auto empty_list = [](MatterTlvWriter* w, MatterTlvTag t) {
            matter_tlv_start_container(w, t, MatterTlvTypeArray);
            matter_tlv_end_container(w);
        };
        EXPECT_EQ(c.write({{{0, (int)AccessControl::Id, 0}, empty_list}}), (std::vector<uint8_t>{MATTER_IM_SUCCESS}));
        EXPECT_EQ(handled.op, ConcreteDataAttributePath::ListOperation::ReplaceAll);
        // `append` puts the null list index into the path, so the handler is given one item here
        // and not a list.
        EXPECT_EQ(c.write({{{0, (int)AccessControl::Id, 0, true}, put_uint(1)}}), (std::vector<uint8_t>{MATTER_IM_SUCCESS}));
        EXPECT_EQ(handled.op, ConcreteDataAttributePath::ListOperation::AppendItem);
        /* A command the handler serves answers with its response; the others reach the cluster logic. */
        const Msg m = c.invoke(invoke_request(1, Groups::Id, Groups::Commands::AddGroup::Id, [](MatterTlvWriter*) {}));
        EXPECT_EQ(dig_uint(m.payload, {1, 0xEE, 0, 0, 2}), 0x42u);
        EXPECT_EQ(dig_uint(m.payload, {1, 0xEE, 0, 1, 0}), 7u);
        EXPECT_EQ(handled.session, world->session);
        // The session is known just while a request is handled; afterwards a handler must not find
        // a stale one.
        EXPECT_EQ(matter_interaction_current_session(world->im), MATTER_SESSION_NONE);
        // h_invoke returns false for this command of the same cluster, so the answer is the
        // cluster logic's plain status and not a response command.
        const Msg all = c.invoke(invoke_request(1, Groups::Id, Groups::Commands::RemoveAllGroups::Id, [](MatterTlvWriter*) {}));
        EXPECT_EQ(Controller::command_status(all), MATTER_IM_SUCCESS);
    });
}

// A list too long for one message is split by the server, though the handler writes it in one go.
// The client gets an empty list that replaces the old one, then one appended item per entry.
TEST(MatterInteraction, AListLongerThanAMessageGoesItemByItem) {
    with_world([] {
        struct Big {
            static bool read(void*, const MatterImSubject&, const ConcreteAttributePath& path, bool, MatterTlvWriter* w,
                             MatterTlvTag tag, Status*) {
                if(path.mAttributeId != AccessControl::Attributes::Acl::Id) return false;
                matter_tlv_start_container(w, tag, MatterTlvTypeArray);
                // Six items of 300 bytes are 1800 bytes, more than the 1232 a datagram may carry,
                // while a single item fits easily. Smaller items would let the list go out whole
                // and leave the splitting untested.
                uint8_t blob[300];
                for(int i = 0; i < 6; i++) {
                    memset(blob, i, sizeof blob);
                    matter_tlv_put_bytes(w, matter_tlv_tag_anonymous(), blob, sizeof blob);
                }
                matter_tlv_end_container(w);
                return true;
            }
        };
        const MatterImClusterHandler acl = {AccessControl::Id, nullptr, Big::read, nullptr, nullptr};
        matter_interaction_register(world->im, &acl);
        Controller c(true);
        const std::vector<Report> reports = c.read(read_request({{0, (int)AccessControl::Id, 0}}));
        EXPECT_GE(reports.size(), 2u);
        std::vector<Entry> all;
        for(const Report& r : reports) all.insert(all.end(), r.entries.begin(), r.entries.end());
        ASSERT_EQ(all.size(), 7u) << "an empty list, then six items appended";
        EXPECT_FALSE(all[0].appended);
        EXPECT_TRUE(uint_list(all[0].data).empty());
        for(size_t i = 1; i < all.size(); i++) {
            EXPECT_TRUE(all[i].appended);
            EXPECT_EQ(type_of(all[i].data), MatterTlvTypeByteString);
            // The entries are one ahead of the items because of the empty list at the start: entry
            // 1 holds the item filled with 0, entry 6 the one filled with 5. This shows that the
            // order of the list survives the split.
            EXPECT_EQ(all[i].data.back(), (uint8_t)(i - 1));
        }
    });
}

// Registering a second handler for a cluster is a programming error that crashes, even when it is
// the very same handler object. With two accepted, it would be unclear which of them answers.
TEST(MatterInteractionDeathTest, OneHandlerPerCluster) {
    KELO_EXPECT_CRASH(with_world([] {
                          static const MatterImClusterHandler a = {OnOff::Id, nullptr, nullptr, nullptr, nullptr};
                          matter_interaction_register(world->im, &a);
                          matter_interaction_register(world->im, &a);
                      }),
                      "\\[CRASH\\]\\[Test\\] interaction: a second handler for one cluster");
}
