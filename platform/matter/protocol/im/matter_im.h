/* Interaction model messages (protocol 0x0001): read, write, invoke, subscribe and their
 * reports and responses, as TLV.
 *
 * Decoders read a request from a commissioner or controller (outside input) into fixed
 * structures without copying: attribute data and command fields stay in the payload, as TLV
 * element spans a cluster decodes itself. A request with more paths than
 * MATTER_IM_MAX_PATHS, a field of the wrong type, or malformed TLV is a returned status
 * (answered by the caller with a status response), never a crash. Encoders write into a
 * caller's buffer with the TLV writer; a full buffer is MatterImStatusErrorBufferTooSmall.
 *
 *   uint8_t buf[512];
 *   MatterImReportWriter rw;
 *   matter_im_report_begin(&rw, buf, sizeof buf, subscription_id_or_0, false);
 *   matter_im_report_add_data(&rw, &path, data_version, value_tlv, value_len);
 *   matter_im_report_end(&rw, suppress_response, &len);
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_tlv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opcodes of the interaction model protocol. */
#define MATTER_IM_STATUS_RESPONSE 0x01
#define MATTER_IM_READ_REQUEST 0x02
#define MATTER_IM_SUBSCRIBE_REQUEST 0x03
#define MATTER_IM_SUBSCRIBE_RESPONSE 0x04
#define MATTER_IM_REPORT_DATA 0x05
#define MATTER_IM_WRITE_REQUEST 0x06
#define MATTER_IM_WRITE_RESPONSE 0x07
#define MATTER_IM_INVOKE_REQUEST 0x08
#define MATTER_IM_INVOKE_RESPONSE 0x09
#define MATTER_IM_TIMED_REQUEST 0x0A

/* The revision this side writes in every message. */
#define MATTER_IM_REVISION 12
/* Paths (or commands, or writes) one request may carry. */
#define MATTER_IM_MAX_PATHS 9

/* Status codes of the interaction model. */
#define MATTER_IM_SUCCESS 0x00
#define MATTER_IM_FAILURE 0x01
#define MATTER_IM_INVALID_SUBSCRIPTION 0x7D
#define MATTER_IM_UNSUPPORTED_ACCESS 0x7E
#define MATTER_IM_UNSUPPORTED_ENDPOINT 0x7F
#define MATTER_IM_INVALID_ACTION 0x80
#define MATTER_IM_UNSUPPORTED_COMMAND 0x81
#define MATTER_IM_INVALID_COMMAND 0x85
#define MATTER_IM_UNSUPPORTED_ATTRIBUTE 0x86
#define MATTER_IM_CONSTRAINT_ERROR 0x87
#define MATTER_IM_UNSUPPORTED_WRITE 0x88
#define MATTER_IM_RESOURCE_EXHAUSTED 0x89
#define MATTER_IM_NOT_FOUND 0x8B
#define MATTER_IM_UNREPORTABLE_ATTRIBUTE 0x8C
#define MATTER_IM_INVALID_DATA_TYPE 0x8D
#define MATTER_IM_UNSUPPORTED_READ 0x8F
#define MATTER_IM_DATA_VERSION_MISMATCH 0x92
#define MATTER_IM_TIMEOUT 0x94
#define MATTER_IM_BUSY 0x9C
#define MATTER_IM_UNSUPPORTED_CLUSTER 0xC3
#define MATTER_IM_NEEDS_TIMED_INTERACTION 0xC6
#define MATTER_IM_UNSUPPORTED_EVENT 0xC7
#define MATTER_IM_TIMED_REQUEST_MISMATCH 0xC9

typedef enum {
    MatterImStatusOk = 0,
    MatterImStatusErrorMalformed,      /* not the message's TLV: answer INVALID_ACTION */
    MatterImStatusErrorTooManyPaths,   /* more than MATTER_IM_MAX_PATHS: RESOURCE_EXHAUSTED */
    MatterImStatusErrorBufferTooSmall, /* an encoder's buffer is full */
} MatterImStatus;

/* Which fields of a path are present; an absent one is a wildcard. */
#define MATTER_IM_PATH_NODE 0x01
#define MATTER_IM_PATH_ENDPOINT 0x02
#define MATTER_IM_PATH_CLUSTER 0x04
#define MATTER_IM_PATH_ATTRIBUTE 0x08
#define MATTER_IM_PATH_LIST_INDEX 0x10 /* list_index, or null when list_index_null */

typedef struct {
    uint8_t present;
    uint64_t node;
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t attribute;
    uint16_t list_index;
    bool list_index_null; /* appending to a list */
} MatterImAttributePath;

typedef struct {
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t command;
} MatterImCommandPath;

typedef struct {
    uint8_t status;
    bool has_cluster_status;
    uint8_t cluster_status;
} MatterImStatusIB;

/* A TLV element inside a received payload (its whole encoding, tag included). */
typedef struct {
    const uint8_t* data;
    size_t len;
} MatterImElement;

/* Data-version filters a request may carry; more are ignored (a filter only saves bytes). */
#define MATTER_IM_MAX_FILTERS 16

/* A cluster instance whose data the requester holds at `data_version`. */
typedef struct {
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t data_version;
} MatterImDataVersionFilter;

typedef struct {
    size_t path_count;
    MatterImAttributePath paths[MATTER_IM_MAX_PATHS];
    bool has_events;     /* event requests were present (not served by this layer) */
    bool fabric_filtered;
    size_t filter_count;
    MatterImDataVersionFilter filters[MATTER_IM_MAX_FILTERS];
} MatterImReadRequest;

typedef struct {
    bool keep_subscriptions;
    uint16_t min_interval_floor_s;
    uint16_t max_interval_ceiling_s;
    size_t path_count;
    MatterImAttributePath paths[MATTER_IM_MAX_PATHS];
    bool has_events;
    bool fabric_filtered;
    size_t filter_count;
    MatterImDataVersionFilter filters[MATTER_IM_MAX_FILTERS];
} MatterImSubscribeRequest;

typedef struct {
    MatterImAttributePath path;
    bool has_data_version;
    uint32_t data_version;
    MatterImElement data; /* the value, under context tag 2 */
} MatterImAttributeData;

typedef struct {
    bool suppress_response;
    bool timed_request;
    bool more_chunks;
    size_t count;
    MatterImAttributeData writes[MATTER_IM_MAX_PATHS];
} MatterImWriteRequest;

typedef struct {
    MatterImCommandPath path;
    bool has_fields;
    MatterImElement fields; /* the command's structure, under context tag 1 */
    bool has_ref;
    uint16_t ref;
} MatterImCommandData;

typedef struct {
    bool suppress_response;
    bool timed_request;
    size_t count;
    MatterImCommandData commands[MATTER_IM_MAX_PATHS];
} MatterImInvokeRequest;

MatterImStatus matter_im_read_request_decode(const uint8_t* p, size_t len, MatterImReadRequest* out);
MatterImStatus matter_im_subscribe_request_decode(const uint8_t* p, size_t len, MatterImSubscribeRequest* out);
MatterImStatus matter_im_write_request_decode(const uint8_t* p, size_t len, MatterImWriteRequest* out);
MatterImStatus matter_im_invoke_request_decode(const uint8_t* p, size_t len, MatterImInvokeRequest* out);
/* A StatusResponse's status; a TimedRequest's timeout. */
MatterImStatus matter_im_status_response_decode(const uint8_t* p, size_t len, uint8_t* status);
MatterImStatus matter_im_timed_request_decode(const uint8_t* p, size_t len, uint16_t* timeout_ms);

/* ---- encoders ---- */

MatterImStatus matter_im_status_response_encode(uint8_t status, uint8_t* buf, size_t size, size_t* len);
MatterImStatus matter_im_subscribe_response_encode(uint32_t subscription_id, uint16_t max_interval_s, uint8_t* buf,
                                                   size_t size, size_t* len);

/* ReportData, built attribute by attribute. */
typedef struct {
    MatterTlvWriter w;
    bool has_reports;
} MatterImReportWriter;

/* `subscription_id` 0 leaves it out (a read's report). */
void matter_im_report_begin(MatterImReportWriter* rw, uint8_t* buf, size_t size, uint32_t subscription_id);
/* One attribute value: `value` is one TLV element with any tag (replaced by context tag 2), e.g.
 * the data span of a decoded write. */
void matter_im_report_add_data(MatterImReportWriter* rw, const MatterImAttributePath* path, uint32_t data_version,
                               const uint8_t* value, size_t value_len);
void matter_im_report_add_status(MatterImReportWriter* rw, const MatterImAttributePath* path,
                                 const MatterImStatusIB* status);
MatterImStatus matter_im_report_end(MatterImReportWriter* rw, bool more_chunks, bool suppress_response, size_t* len);

/* WriteResponse: one status per written path. */
MatterImStatus matter_im_write_response_encode(const MatterImAttributePath* paths, const MatterImStatusIB* statuses,
                                               size_t count, uint8_t* buf, size_t size, size_t* len);

/* InvokeResponse with one entry: the command's status, or a response command whose fields are
 * one TLV structure (`fields`, tag replaced by context tag 1). */
MatterImStatus matter_im_invoke_response_status_encode(const MatterImCommandPath* path, const MatterImStatusIB* status,
                                                       uint8_t* buf, size_t size, size_t* len);
MatterImStatus matter_im_invoke_response_command_encode(const MatterImCommandPath* path, const uint8_t* fields,
                                                        size_t fields_len, uint8_t* buf, size_t size, size_t* len);

/* The same requests, for tests and a controller side: encoders of what the device decodes. */
MatterImStatus matter_im_read_request_encode(const MatterImAttributePath* paths, size_t count, bool fabric_filtered,
                                             uint8_t* buf, size_t size, size_t* len);
MatterImStatus matter_im_invoke_request_encode(const MatterImCommandPath* path, const uint8_t* fields,
                                               size_t fields_len, bool timed, uint8_t* buf, size_t size, size_t* len);

#ifdef __cplusplus
}
#endif
