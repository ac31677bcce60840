/* Interaction model messages as TLV. */
#include "matter_im.h"

#include <string.h>

#include "kelo/core/check.h"

namespace {

// Turns interaction model messages from TLV bytes into fixed structures and back. On the decode
// side a message is entered once, then walked field by field by nested lambdas that return false
// to stop the whole walk; result() turns that outcome into a status. Fields with unknown or
// non-context tags are passed over, and nothing is copied out of the payload for attribute data
// and command fields, so the payload must outlive the decoded request. On the encode side
// begin_message, the puts, end_message and finish run in that order, and a write that does not fit
// shows up only in the status from finish.
constexpr uint8_t kRevisionTag = 0xFF;

MatterTlvTag ctx(uint8_t n) { return matter_tlv_tag_context(n); }

// The number is stored even when the tag is not a context tag, so a caller must test the return
// value before it uses the number.
bool is_context(const MatterTlvReader* r, uint32_t* number) {
    const MatterTlvTag t = matter_tlv_reader_tag(r);
    *number = t.number;
    return t.kind == MatterTlvTagKindContext;
}

/* Enters the message's anonymous structure. */
bool enter_message(MatterTlvReader* r, const uint8_t* p, size_t len) {
    // The reader starts in front of the first element, so matter_tlv_next must run before the type
    // can be tested, and the structure must be entered before its fields are read. An empty
    // payload has no first element and fails here, which the decoders report as malformed.
    matter_tlv_reader_init(r, p, len);
    return matter_tlv_next(r) == MatterTlvStatusOk && matter_tlv_reader_type(r) == MatterTlvTypeStructure &&
           matter_tlv_enter_container(r) == MatterTlvStatusOk;
}

// Enters the current element if it has type a, or type b when one is given. The None test keeps
// the default b from matching an element, so a one-type call accepts exactly that type.
bool enter_kind(MatterTlvReader* r, MatterTlvType a, MatterTlvType b = MatterTlvTypeNone) {
    const MatterTlvType t = matter_tlv_reader_type(r);
    return (t == a || (b != MatterTlvTypeNone && t == b)) && matter_tlv_enter_container(r) == MatterTlvStatusOk;
}

/* Reads the elements of the current container with `field` until its end, then leaves it. */
template <typename F> bool each_field(MatterTlvReader* r, F field) {
    MatterTlvStatus s;
    while((s = matter_tlv_next(r)) == MatterTlvStatusOk) {
        if(!field()) return false;
    }
    // The loop also stops on a TLV error, so only the End status counts as success. Leaving the
    // container puts the reader back in the parent, which lets these calls nest. After a false
    // return the reader is still inside, and the whole decode has to be given up.
    return s == MatterTlvStatusEnd && matter_tlv_exit_container(r) == MatterTlvStatusOk;
}

/* An array of structures, at most MATTER_IM_MAX_PATHS: `field(i, tag)` for each context-tagged
 * field of entry i, then `complete()`: whether the entry had what it needs. */
template <typename F, typename C>
bool each_entry(MatterTlvReader* r, size_t* count, bool* too_many, F field, C complete) {
    // A count that is not zero on entry is continued, not restarted: the decoders zero it once per
    // message, so the limit covers the entries of the message as a whole.
    if(!enter_kind(r, MatterTlvTypeArray)) return false;
    return each_field(r, [&] {
        // Tested before the entry is counted, so entry i is at most MATTER_IM_MAX_PATHS - 1 and
        // fits the output array. With the limit at 9, entries 0 to 8 are taken and a tenth finds
        // the count at 9, sets too_many and stops the walk.
        if(*count == MATTER_IM_MAX_PATHS) {
            *too_many = true;
            return false;
        }
        const size_t i = (*count)++;
        if(!enter_kind(r, MatterTlvTypeStructure)) return false;
        const bool fields_ok = each_field(r, [&] {
            uint32_t tag = 0;
            return !is_context(r, &tag) || field(i, tag);
        });
        // The completeness test runs only after the entry was read to its end. It is also the
        // place where callers reset their per-entry flags, so it has to run once for every entry
        // that is accepted.
        return fields_ok && complete();
    });
}

/* A message's structure: `field(tag)` for each of its context-tagged fields. */
template <typename F> bool decode_message(MatterTlvReader* r, const uint8_t* p, size_t len, F field) {
    // The callback gets the number of a context tag and reads the value through the same reader,
    // which the caller captures. Returning true without reading skips the field; that is how the
    // revision field that end_message writes passes through the decoders unchecked.
    return enter_message(r, p, len) && each_field(r, [&] {
        uint32_t tag = 0;
        return !is_context(r, &tag) || field(tag);
    });
}

// These three turn a TLV status into the bool that the field callbacks return, so a value the
// reader cannot deliver in the wanted type ends the decode as malformed.
bool get_u16(const MatterTlvReader* r, uint16_t* v) { return matter_tlv_get_u16(r, v) == MatterTlvStatusOk; }
bool get_u32(const MatterTlvReader* r, uint32_t* v) { return matter_tlv_get_u32(r, v) == MatterTlvStatusOk; }
bool get_bool(const MatterTlvReader* r, bool* v) { return matter_tlv_get_bool(r, v) == MatterTlvStatusOk; }

/* AttributePathIB: a list (a structure is read the same way). */
bool read_attribute_path(MatterTlvReader* r, MatterImAttributePath* path) {
    // Clearing first makes absent fields zero with their present bit off. A path holding only
    // endpoint 1 and cluster 6 ends with present 0x02 | 0x04 = 0x06, so the attribute is a
    // wildcard and not attribute 0.
    memset(path, 0, sizeof *path);
    if(!enter_kind(r, MatterTlvTypeList, MatterTlvTypeStructure)) return false;
    return each_field(r, [&] {
        uint32_t tag = 0;
        if(!is_context(r, &tag)) return true;
        switch(tag) {
        case 1:
            // The bit is set before the value is read. If the read fails the whole message fails
            // with it, so a set bit without a value is never part of a successful decode.
            path->present |= MATTER_IM_PATH_NODE;
            return matter_tlv_get_uint(r, &path->node) == MatterTlvStatusOk;
        case 2: path->present |= MATTER_IM_PATH_ENDPOINT; return get_u16(r, &path->endpoint);
        case 3: path->present |= MATTER_IM_PATH_CLUSTER; return get_u32(r, &path->cluster);
        case 4: path->present |= MATTER_IM_PATH_ATTRIBUTE; return get_u32(r, &path->attribute);
        case 5:
            path->present |= MATTER_IM_PATH_LIST_INDEX;
            // Null has to be recognised before the integer read, which would reject it. Three
            // cases stay apart: bit off means no index, bit on with list_index_null means null,
            // and bit on without it means list_index holds a number.
            if(matter_tlv_reader_type(r) == MatterTlvTypeNull) {
                path->list_index_null = true;
                return true;
            }
            return get_u16(r, &path->list_index);
        default: return true; /* tag compression, wildcard flags: not used by this device */
        }
    });
}

bool read_path_array(MatterTlvReader* r, MatterImAttributePath* paths, size_t* count, bool* too_many) {
    if(!enter_kind(r, MatterTlvTypeArray)) return false;
    return each_field(r, [&] {
        if(*count == MATTER_IM_MAX_PATHS) {
            *too_many = true;
            return false;
        }
        // The slot is counted before it is read, so after a failure the last counted path may be
        // half filled. Callers can use the paths only when the status is Ok.
        return read_attribute_path(r, &paths[(*count)++]);
    });
}

/* DataVersionFilterIB: {0: ClusterPathIB {1: endpoint, 2: cluster}, 1: version}. A filter
 * without endpoint, cluster or version is malformed; beyond MATTER_IM_MAX_FILTERS they are
 * read and dropped. */
bool read_filter(MatterTlvReader* r, MatterImDataVersionFilter* f) {
    memset(f, 0, sizeof *f);
    // One bit for each required part: 1 for the version, 2 for the endpoint, 4 for the cluster. A
    // filter with version and endpoint but no cluster reaches 1 | 2 = 3, not 7, and is refused.
    // Zero is a possible value for these fields, so the contents alone could not show what was
    // missing.
    unsigned seen = 0;
    if(!enter_kind(r, MatterTlvTypeStructure)) return false;
    const bool ok = each_field(r, [&] {
        uint32_t tag = 0;
        if(!is_context(r, &tag)) return true;
        if(tag == 1) {
            seen |= 1;
            return get_u32(r, &f->data_version);
        }
        if(tag != 0) return true;
        if(!enter_kind(r, MatterTlvTypeList, MatterTlvTypeStructure)) return false;
        return each_field(r, [&] {
            uint32_t t = 0;
            if(!is_context(r, &t)) return true;
            if(t == 1) {
                seen |= 2;
                return get_u16(r, &f->endpoint);
            }
            if(t == 2) {
                seen |= 4;
                return get_u32(r, &f->cluster);
            }
            return true;
        });
    });
    return ok && seen == 7;
}

bool read_filter_array(MatterTlvReader* r, MatterImDataVersionFilter* filters, size_t* count) {
    if(!enter_kind(r, MatterTlvTypeArray)) return false;
    return each_field(r, [&] {
        // Read into a local so that filters past the limit are still parsed. A seventeenth
        // well-formed filter is dropped without an error, unlike a path too many, while a
        // malformed one fails the message wherever it stands.
        MatterImDataVersionFilter f;
        if(!read_filter(r, &f)) return false;
        if(*count < MATTER_IM_MAX_FILTERS) filters[(*count)++] = f;
        return true;
    });
}

// Unlike an attribute path, the result has no present bits, so a zero in it does not tell an
// absent field from a field sent as zero.
bool read_command_path(MatterTlvReader* r, MatterImCommandPath* path) {
    memset(path, 0, sizeof *path);
    unsigned seen = 0;
    if(!enter_kind(r, MatterTlvTypeList, MatterTlvTypeStructure)) return false;
    const bool ok = each_field(r, [&] {
        uint32_t tag = 0;
        if(!is_context(r, &tag)) return true;
        seen |= 1u << (tag & 31);
        switch(tag) {
        case 0: return get_u16(r, &path->endpoint);
        case 1: return get_u32(r, &path->cluster);
        case 2: return get_u32(r, &path->command);
        default: return true;
        }
    });
    return ok && (seen & 7u) == 7u; /* a command path has no wildcards here */
}

// Stores a pointer into the payload, not a copy. The span starts at the element's own tag, so it
// can be handed to put_retagged to send the value back under another tag.
bool element_of(const MatterTlvReader* r, MatterImElement* e) {
    return matter_tlv_get_element_span(r, &e->data, &e->len) == MatterTlvStatusOk;
}

// too_many is tested first because hitting the limit also makes ok false. In the other order a
// request with ten paths would come out as malformed instead of too many paths.
MatterImStatus result(bool ok, bool too_many) {
    if(too_many) return MatterImStatusErrorTooManyPaths;
    return ok ? MatterImStatusOk : MatterImStatusErrorMalformed;
}

// The put calls before this ignore their return values; the writer keeps its error status and this
// is where it is collected. Whatever the writer reports other than Ok is returned as a buffer that
// is too small.
MatterImStatus finish(MatterTlvWriter* w, size_t* len) {
    return matter_tlv_writer_finish(w, len) == MatterTlvStatusOk ? MatterImStatusOk : MatterImStatusErrorBufferTooSmall;
}

// Mirror of read_attribute_path: the same tag numbers, with absent fields left out so that a
// wildcard stays a wildcard. The present bits decide, so a caller that fills in a field must also
// set its bit or it is not written.
void put_attribute_path(MatterTlvWriter* w, MatterTlvTag tag, const MatterImAttributePath* p) {
    matter_tlv_start_container(w, tag, MatterTlvTypeList);
    if(p->present & MATTER_IM_PATH_NODE) matter_tlv_put_uint(w, ctx(1), p->node);
    if(p->present & MATTER_IM_PATH_ENDPOINT) matter_tlv_put_uint(w, ctx(2), p->endpoint);
    if(p->present & MATTER_IM_PATH_CLUSTER) matter_tlv_put_uint(w, ctx(3), p->cluster);
    if(p->present & MATTER_IM_PATH_ATTRIBUTE) matter_tlv_put_uint(w, ctx(4), p->attribute);
    if(p->present & MATTER_IM_PATH_LIST_INDEX) {
        if(p->list_index_null) {
            matter_tlv_put_null(w, ctx(5));
        } else {
            matter_tlv_put_uint(w, ctx(5), p->list_index);
        }
    }
    matter_tlv_end_container(w);
}

void put_command_path(MatterTlvWriter* w, MatterTlvTag tag, const MatterImCommandPath* p) {
    matter_tlv_start_container(w, tag, MatterTlvTypeList);
    matter_tlv_put_uint(w, ctx(0), p->endpoint);
    matter_tlv_put_uint(w, ctx(1), p->cluster);
    matter_tlv_put_uint(w, ctx(2), p->command);
    matter_tlv_end_container(w);
}

// A cluster status of 0 is a value of its own, so has_cluster_status, not the number, decides
// whether it is written.
void put_status(MatterTlvWriter* w, MatterTlvTag tag, const MatterImStatusIB* s) {
    matter_tlv_start_container(w, tag, MatterTlvTypeStructure);
    matter_tlv_put_uint(w, ctx(0), s->status);
    if(s->has_cluster_status) matter_tlv_put_uint(w, ctx(1), s->cluster_status);
    matter_tlv_end_container(w);
}

/* Puts one TLV element (given with any tag, e.g. a span out of a request) under `tag`; false
 * only when it is not one element. */
bool put_retagged(MatterTlvWriter* w, MatterTlvTag tag, const uint8_t* value, size_t len) {
    MatterTlvReader r;
    matter_tlv_reader_init_element(&r, value, len);
    // The element reader also starts in front of its element and has to be moved onto it before it
    // can be copied.
    if(matter_tlv_next(&r) != MatterTlvStatusOk) return false;
    // A failed copy still returns true when the writer itself is in error, for example because the
    // buffer is full. Callers check this result as a programming error, and a full buffer must
    // reach them as a status from finish instead.
    return matter_tlv_put_element(w, tag, &r) == MatterTlvStatusOk || w->status != MatterTlvStatusOk;
}

void begin_message(MatterTlvWriter* w, uint8_t* buf, size_t size) {
    matter_tlv_writer_init(w, buf, size);
    matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
}

// Writes the revision as the last field and closes the structure opened by begin_message.
// Containers opened in between have to be closed by then, or the revision would land inside one of
// them.
void end_message(MatterTlvWriter* w) {
    matter_tlv_put_uint(w, ctx(kRevisionTag), MATTER_IM_REVISION);
    matter_tlv_end_container(w);
}

}  // namespace

extern "C" {

MatterImStatus matter_im_read_request_decode(const uint8_t* p, size_t len, MatterImReadRequest* out) {
    // Wrong arguments from the caller are checked here, while wrong bytes come back as a status. A
    // null p is allowed together with length 0 and then decodes as malformed.
    kelo_check(out != nullptr && (p != nullptr || len == 0));
    // Optional fields the message leaves out keep these zeros: false flags and empty lists. The
    // counts also have to start at zero, because the array readers append at the current count.
    memset(out, 0, sizeof *out);
    MatterTlvReader r;
    bool too_many = false;
    const bool ok = decode_message(&r, p, len, [&](uint32_t tag) {
        switch(tag) {
        case 0: return read_path_array(&r, out->paths, &out->path_count, &too_many);
        // Only the presence of event requests is noted; their contents are not read into the
        // result.
        case 1: out->has_events = true; return true;
        case 3: return get_bool(&r, &out->fabric_filtered);
        case 4: return read_filter_array(&r, out->filters, &out->filter_count);
        default: return true;
        }
    });
    return result(ok, too_many);
}

MatterImStatus matter_im_subscribe_request_decode(const uint8_t* p, size_t len, MatterImSubscribeRequest* out) {
    kelo_check(out != nullptr && (p != nullptr || len == 0));
    memset(out, 0, sizeof *out);
    MatterTlvReader r;
    bool too_many = false;
    unsigned seen = 0;
    // The tags differ from those of a read request: paths are under 3 here and under 0 there, and
    // the filters are under 8 instead of 4.
    const bool ok = decode_message(&r, p, len, [&](uint32_t tag) {
        seen |= 1u << (tag & 31);
        switch(tag) {
        case 0: return get_bool(&r, &out->keep_subscriptions);
        case 1: return get_u16(&r, &out->min_interval_floor_s);
        case 2: return get_u16(&r, &out->max_interval_ceiling_s);
        case 3: return read_path_array(&r, out->paths, &out->path_count, &too_many);
        case 4: out->has_events = true; return true;
        case 7: return get_bool(&r, &out->fabric_filtered);
        case 8: return read_filter_array(&r, out->filters, &out->filter_count);
        default: return true;
        }
    });
    /* The intervals are required, and the floor may not exceed the ceiling. */
    const bool valid = ok && (seen & 7u) == 7u && out->min_interval_floor_s <= out->max_interval_ceiling_s;
    return result(valid, too_many);
}

MatterImStatus matter_im_write_request_decode(const uint8_t* p, size_t len, MatterImWriteRequest* out) {
    kelo_check(out != nullptr && (p != nullptr || len == 0));
    memset(out, 0, sizeof *out);
    MatterTlvReader r;
    bool too_many = false;
    const bool ok = decode_message(&r, p, len, [&](uint32_t tag) {
        switch(tag) {
        case 0: return get_bool(&r, &out->suppress_response);
        case 1: return get_bool(&r, &out->timed_request);
        case 3: return get_bool(&r, &out->more_chunks);
        case 2: {
            // Shared by the two callbacks below: the first sets them as fields arrive, the second
            // tests them at the end of the entry.
            bool has_path = false, has_data = false;
            return each_entry(
                &r, &out->count, &too_many,
                [&](size_t i, uint32_t t) {
                    MatterImAttributeData* d = &out->writes[i];
                    switch(t) {
                    case 0: d->has_data_version = true; return get_u32(&r, &d->data_version);
                    case 1: has_path = true; return read_attribute_path(&r, &d->path);
                    case 2: has_data = true; return element_of(&r, &d->data);
                    default: return true;
                    }
                },
                [&] {
                    const bool complete = has_path && has_data;
                    // Cleared for the next entry. Without this, a second write that lacks its path
                    // or data would pass on the flags left by the first.
                    has_path = has_data = false;
                    return complete;
                });
        }
        default: return true;
        }
    });
    return result(ok, too_many);
}

MatterImStatus matter_im_invoke_request_decode(const uint8_t* p, size_t len, MatterImInvokeRequest* out) {
    kelo_check(out != nullptr && (p != nullptr || len == 0));
    memset(out, 0, sizeof *out);
    MatterTlvReader r;
    bool too_many = false;
    bool has_list = false;
    const bool ok = decode_message(&r, p, len, [&](uint32_t tag) {
        switch(tag) {
        case 0: return get_bool(&r, &out->suppress_response);
        case 1: return get_bool(&r, &out->timed_request);
        case 2: {
            // Set when the list is seen, not when a command is found. A message without the list
            // is malformed, while one with an empty list decodes with count 0.
            has_list = true;
            bool has_path = false;
            return each_entry(
                &r, &out->count, &too_many,
                [&](size_t i, uint32_t t) {
                    MatterImCommandData* c = &out->commands[i];
                    switch(t) {
                    case 0: has_path = true; return read_command_path(&r, &c->path);
                    case 1:
                        // Fields of another type than a structure fail the whole message. A
                        // command sent without fields is accepted, with has_fields false and an
                        // empty span.
                        c->has_fields = matter_tlv_reader_type(&r) == MatterTlvTypeStructure;
                        return c->has_fields && element_of(&r, &c->fields);
                    case 2: c->has_ref = true; return get_u16(&r, &c->ref);
                    default: return true;
                    }
                },
                [&] {
                    const bool complete = has_path;
                    has_path = false;
                    return complete;
                });
        }
        default: return true;
        }
    });
    return result(ok && has_list, too_many);
}

MatterImStatus matter_im_status_response_decode(const uint8_t* p, size_t len, uint8_t* status) {
    // The output is not cleared here, so it holds a usable value only when the result is Ok. If
    // tag 0 appears twice, the later value replaces the earlier one.
    kelo_check(status != nullptr && (p != nullptr || len == 0));
    MatterTlvReader r;
    bool found = false;
    const bool ok = decode_message(&r, p, len, [&](uint32_t tag) {
        if(tag != 0) return true;
        found = true;
        return matter_tlv_get_u8(&r, status) == MatterTlvStatusOk;
    });
    return result(ok && found, false);
}

MatterImStatus matter_im_timed_request_decode(const uint8_t* p, size_t len, uint16_t* timeout_ms) {
    kelo_check(timeout_ms != nullptr && (p != nullptr || len == 0));
    MatterTlvReader r;
    bool found = false;
    const bool ok = decode_message(&r, p, len, [&](uint32_t tag) {
        if(tag != 0) return true;
        found = true;
        return get_u16(&r, timeout_ms);
    });
    // There is no path list in this message, so the too-many status cannot occur.
    return result(ok && found, false);
}

MatterImStatus matter_im_status_response_encode(uint8_t status, uint8_t* buf, size_t size, size_t* len) {
    MatterTlvWriter w;
    begin_message(&w, buf, size);
    matter_tlv_put_uint(&w, ctx(0), status);
    end_message(&w);
    return finish(&w, len);
}

MatterImStatus matter_im_subscribe_response_encode(uint32_t subscription_id, uint16_t max_interval_s, uint8_t* buf,
                                                   size_t size, size_t* len) {
    MatterTlvWriter w;
    begin_message(&w, buf, size);
    matter_tlv_put_uint(&w, ctx(0), subscription_id);
    matter_tlv_put_uint(&w, ctx(2), max_interval_s);
    end_message(&w);
    return finish(&w, len);
}

void matter_im_report_begin(MatterImReportWriter* rw, uint8_t* buf, size_t size, uint32_t subscription_id) {
    kelo_check(rw != nullptr);
    begin_message(&rw->w, buf, size);
    // Subscription id 0 stands for a report outside a subscription, so the field is left out and
    // not written as 0.
    if(subscription_id) matter_tlv_put_uint(&rw->w, ctx(0), subscription_id);
    rw->has_reports = false;
}

// The report array is opened by the first entry and stays open for the following ones. A report
// without entries therefore has no array at all, and matter_im_report_end uses the same flag to
// know whether there is one to close.
static void open_reports(MatterImReportWriter* rw) {
    if(!rw->has_reports) {
        matter_tlv_start_container(&rw->w, ctx(1), MatterTlvTypeArray);
        rw->has_reports = true;
    }
}

void matter_im_report_add_data(MatterImReportWriter* rw, const MatterImAttributePath* path, uint32_t data_version,
                               const uint8_t* value, size_t value_len) {
    kelo_check(rw != nullptr && path != nullptr && value != nullptr);
    open_reports(rw);
    matter_tlv_start_container(&rw->w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    // Context tag 1 marks the entry as data, with version, path and value under tags 0, 1 and 2. A
    // status entry uses tag 0 at this place, and its path moves to tag 0 as well.
    matter_tlv_start_container(&rw->w, ctx(1), MatterTlvTypeStructure);
    matter_tlv_put_uint(&rw->w, ctx(0), data_version);
    put_attribute_path(&rw->w, ctx(1), path);
    kelo_check(put_retagged(&rw->w, ctx(2), value, value_len), "IM: attribute value is not one TLV element");
    // Two containers end here, first the tagged inner structure and then the anonymous array
    // entry. The array itself stays open for the next attribute.
    matter_tlv_end_container(&rw->w);
    matter_tlv_end_container(&rw->w);
}

void matter_im_report_add_status(MatterImReportWriter* rw, const MatterImAttributePath* path,
                                 const MatterImStatusIB* status) {
    kelo_check(rw != nullptr && path != nullptr && status != nullptr);
    open_reports(rw);
    matter_tlv_start_container(&rw->w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_start_container(&rw->w, ctx(0), MatterTlvTypeStructure);
    put_attribute_path(&rw->w, ctx(0), path);
    put_status(&rw->w, ctx(1), status);
    matter_tlv_end_container(&rw->w);
    matter_tlv_end_container(&rw->w);
}

MatterImStatus matter_im_report_end(MatterImReportWriter* rw, bool more_chunks, bool suppress_response, size_t* len) {
    kelo_check(rw != nullptr);
    // The array must be closed before the flags, which belong to the message structure and not to
    // the list of reports.
    if(rw->has_reports) matter_tlv_end_container(&rw->w);
    // Both flags are written only when true; a reader takes their absence as false. After this
    // call the message is closed, so a further chunk needs a new matter_im_report_begin.
    if(more_chunks) matter_tlv_put_bool(&rw->w, ctx(3), true);
    if(suppress_response) matter_tlv_put_bool(&rw->w, ctx(4), true);
    end_message(&rw->w);
    return finish(&rw->w, len);
}

MatterImStatus matter_im_write_response_encode(const MatterImAttributePath* paths, const MatterImStatusIB* statuses,
                                               size_t count, uint8_t* buf, size_t size, size_t* len) {
    kelo_check((paths != nullptr && statuses != nullptr) || count == 0);
    MatterTlvWriter w;
    begin_message(&w, buf, size);
    matter_tlv_start_container(&w, ctx(0), MatterTlvTypeArray);
    // Entry i pairs paths[i] with statuses[i], so both arrays need count elements in the same
    // order. A count of 0 gives an empty array, since the container is opened regardless.
    for(size_t i = 0; i < count; i++) {
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        put_attribute_path(&w, ctx(0), &paths[i]);
        put_status(&w, ctx(1), &statuses[i]);
        matter_tlv_end_container(&w);
    }
    matter_tlv_end_container(&w);
    end_message(&w);
    return finish(&w, len);
}

/* An InvokeResponse of one entry: a status (CommandStatusIB under tag 1) or a response command
 * (CommandDataIB under tag 0). */
static MatterImStatus invoke_response(const MatterImCommandPath* path, const MatterImStatusIB* status,
                                      const uint8_t* fields, size_t fields_len, uint8_t* buf, size_t size,
                                      size_t* len) {
    MatterTlvWriter w;
    begin_message(&w, buf, size);
    matter_tlv_put_bool(&w, ctx(0), false);
    matter_tlv_start_container(&w, ctx(1), MatterTlvTypeArray);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    // A non-null status picks the form. With a status the entry is {1: {0: path, 1: status}},
    // without one it is {0: {0: path, 1: fields}}; the inner tags are the same, so only this outer
    // tag tells them apart.
    matter_tlv_start_container(&w, ctx(status ? 1 : 0), MatterTlvTypeStructure);
    put_command_path(&w, ctx(0), path);
    if(status) {
        put_status(&w, ctx(1), status);
    } else {
        kelo_check(put_retagged(&w, ctx(1), fields, fields_len), "IM: command fields are not one TLV element");
    }
    // Closes the tagged structure, the array entry and the array, in that order; end_message then
    // closes the message itself.
    matter_tlv_end_container(&w);
    matter_tlv_end_container(&w);
    matter_tlv_end_container(&w);
    end_message(&w);
    return finish(&w, len);
}

MatterImStatus matter_im_invoke_response_status_encode(const MatterImCommandPath* path, const MatterImStatusIB* status,
                                                       uint8_t* buf, size_t size, size_t* len) {
    kelo_check(path != nullptr && status != nullptr);
    // The null fields are never looked at, because a non-null status takes the other branch.
    return invoke_response(path, status, nullptr, 0, buf, size, len);
}

MatterImStatus matter_im_invoke_response_command_encode(const MatterImCommandPath* path, const uint8_t* fields,
                                                        size_t fields_len, uint8_t* buf, size_t size, size_t* len) {
    // Fields are required here, unlike in matter_im_invoke_request_encode. A response command
    // without values still needs an empty TLV structure.
    kelo_check(path != nullptr && fields != nullptr);
    return invoke_response(path, nullptr, fields, fields_len, buf, size, len);
}

MatterImStatus matter_im_read_request_encode(const MatterImAttributePath* paths, size_t count, bool fabric_filtered,
                                             uint8_t* buf, size_t size, size_t* len) {
    kelo_check(paths != nullptr || count == 0);
    MatterTlvWriter w;
    begin_message(&w, buf, size);
    matter_tlv_start_container(&w, ctx(0), MatterTlvTypeArray);
    // Array entries carry anonymous tags, and read_path_array takes them by position without
    // looking at the tag.
    for(size_t i = 0; i < count; i++) put_attribute_path(&w, matter_tlv_tag_anonymous(), &paths[i]);
    matter_tlv_end_container(&w);
    matter_tlv_put_bool(&w, ctx(3), fabric_filtered);
    end_message(&w);
    return finish(&w, len);
}

MatterImStatus matter_im_invoke_request_encode(const MatterImCommandPath* path, const uint8_t* fields,
                                               size_t fields_len, bool timed, uint8_t* buf, size_t size, size_t* len) {
    kelo_check(path != nullptr);
    MatterTlvWriter w;
    begin_message(&w, buf, size);
    matter_tlv_put_bool(&w, ctx(0), false);
    matter_tlv_put_bool(&w, ctx(1), timed);
    matter_tlv_start_container(&w, ctx(2), MatterTlvTypeArray);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    put_command_path(&w, ctx(0), path);
    // Null fields leave tag 1 out, which the decoder reads as has_fields false. The check accepts
    // one element of whatever type, but matter_im_invoke_request_decode takes only a structure
    // here.
    if(fields) kelo_check(put_retagged(&w, ctx(1), fields, fields_len), "IM: command fields are not one TLV element");
    matter_tlv_end_container(&w);
    matter_tlv_end_container(&w);
    end_message(&w);
    return finish(&w, len);
}

}  // extern "C"
