/* Matter messages: the message header (before the payload, in the clear or obfuscated by
 * privacy), the protocol header (first in the payload, encrypted with it on a secure session)
 * and the receive-side counter window that drops duplicates and replays.
 *
 *   message header   flags(1) session id(2) security flags(1) counter(4)
 *                    [source node id(8)] [destination node id(8) | group id(2)]
 *                    [extensions: length(2) bytes]
 *   protocol header  exchange flags(1) opcode(1) exchange id(2) [vendor id(2)] protocol id(2)
 *                    [acknowledged counter(4)] [secured extensions: length(2) bytes]
 *
 * All fields are little-endian. Decoding is of outside input: every length is checked and a
 * bad header is a returned status, never a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_tlv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MatterMsgStatusOk = 0,
    MatterMsgStatusErrorTruncated,      /* the input ends inside a header */
    MatterMsgStatusErrorUnsupported,    /* unknown version or destination size */
    MatterMsgStatusErrorBufferTooSmall, /* the output does not fit */
} MatterMsgStatus;

/* Sizes of the message integrity check and of the largest headers. */
#define MATTER_MSG_MIC_SIZE 16
#define MATTER_MSG_HEADER_MAX 24 /* without extensions */
#define MATTER_MSG_PROTOCOL_HEADER_MAX 12 /* without secured extensions */
/* The largest datagram either side sends or accepts (IPv6 minimum MTU less headers). */
#define MATTER_MSG_MAX_SIZE 1280

typedef enum {
    MatterMsgDestNone = 0,
    MatterMsgDestNode = 1,  /* 64-bit node id */
    MatterMsgDestGroup = 2, /* 16-bit group id */
} MatterMsgDest;

/* Security flags. */
#define MATTER_MSG_SEC_PRIVACY 0x80
#define MATTER_MSG_SEC_CONTROL 0x40
#define MATTER_MSG_SEC_EXTENSIONS 0x20
#define MATTER_MSG_SEC_SESSION_GROUP 0x01 /* session type: 0 unicast, 1 group */

typedef struct {
    uint16_t session_id;      /* 0 with a unicast session type: the unsecured session */
    uint8_t security_flags;   /* MATTER_MSG_SEC_* */
    uint32_t counter;
    bool has_source;
    uint64_t source_node_id;
    uint8_t dest;             /* MatterMsgDest */
    uint64_t dest_node_id;
    uint16_t dest_group_id;
    const uint8_t* extensions; /* decode: points into the input; encode: written when set */
    uint16_t extensions_len;
} MatterMsgHeader;

/* Decodes the message header at the start of `buf`; `header_len` receives its size. */
MatterMsgStatus matter_msg_header_decode(const uint8_t* buf, size_t len, MatterMsgHeader* h,
                                         size_t* header_len);
MatterMsgStatus matter_msg_header_encode(const MatterMsgHeader* h, uint8_t* buf, size_t size,
                                         size_t* len);
/* Whether the header is of the unsecured session (session id 0, unicast, no privacy). */
bool matter_msg_header_is_unsecured(const MatterMsgHeader* h);

/* Well-known protocols and the opcodes the device handles. */
#define MATTER_PROTOCOL_SECURE_CHANNEL 0x0000
#define MATTER_PROTOCOL_INTERACTION_MODEL 0x0001
#define MATTER_PROTOCOL_BDX 0x0002
#define MATTER_PROTOCOL_USER_DIRECTED_COMMISSIONING 0x0003

/* Secure channel opcodes. */
#define MATTER_SC_MSG_COUNTER_SYNC_REQ 0x00
#define MATTER_SC_MSG_COUNTER_SYNC_RSP 0x01
#define MATTER_SC_STANDALONE_ACK 0x10
#define MATTER_SC_PBKDF_PARAM_REQUEST 0x20
#define MATTER_SC_PBKDF_PARAM_RESPONSE 0x21
#define MATTER_SC_PASE_PAKE1 0x22
#define MATTER_SC_PASE_PAKE2 0x23
#define MATTER_SC_PASE_PAKE3 0x24
#define MATTER_SC_CASE_SIGMA1 0x30
#define MATTER_SC_CASE_SIGMA2 0x31
#define MATTER_SC_CASE_SIGMA3 0x32
#define MATTER_SC_CASE_SIGMA2_RESUME 0x33
#define MATTER_SC_STATUS_REPORT 0x40

typedef struct {
    bool initiator;    /* sent by the exchange's initiator */
    bool needs_ack;    /* reliability: the receiver must acknowledge */
    bool has_ack;      /* carries `ack_counter` */
    uint8_t opcode;
    uint16_t exchange_id;
    bool has_vendor;   /* a vendor's protocol */
    uint16_t vendor_id;
    uint16_t protocol_id;
    uint32_t ack_counter;
    const uint8_t* secured_extensions;
    uint16_t secured_extensions_len;
} MatterProtocolHeader;

MatterMsgStatus matter_protocol_header_decode(const uint8_t* buf, size_t len,
                                              MatterProtocolHeader* h, size_t* header_len);
MatterMsgStatus matter_protocol_header_encode(const MatterProtocolHeader* h, uint8_t* buf,
                                              size_t size, size_t* len);

/* A secure channel status report: general code, protocol (vendor << 16 | protocol id), the
 * protocol's code, then optional protocol data. */
typedef struct {
    uint16_t general_code;
    uint32_t protocol_id;
    uint16_t protocol_code;
} MatterStatusReport;

#define MATTER_STATUS_REPORT_SIZE 8
#define MATTER_GENERAL_SUCCESS 0
#define MATTER_GENERAL_FAILURE 1
#define MATTER_GENERAL_BUSY 7
#define MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS 0x0000
#define MATTER_SC_CODE_NO_SHARED_TRUST_ROOTS 0x0001
#define MATTER_SC_CODE_INVALID_PARAMETER 0x0002
#define MATTER_SC_CODE_CLOSE_SESSION 0x0003
#define MATTER_SC_CODE_BUSY 0x0004

/* Encodes into `out` (at least MATTER_STATUS_REPORT_SIZE bytes). */
void matter_status_report_encode(const MatterStatusReport* r, uint8_t out[MATTER_STATUS_REPORT_SIZE]);
MatterMsgStatus matter_status_report_decode(const uint8_t* buf, size_t len, MatterStatusReport* r);

/* The receive side of one peer's message counters: the highest counter seen and which of
 * the 32 below it arrived. */
typedef struct {
    bool synced;     /* a first counter was seen */
    uint32_t max;    /* highest counter accepted */
    uint32_t bitmap; /* bit i: counter max-1-i was accepted */
} MatterCounterWindow;

#define MATTER_COUNTER_WINDOW_SIZE 32

typedef enum {
    /* Counters of encrypted unicast sessions only grow: everything not newer than the window
     * is old. */
    MatterCounterModeSecure = 0,
    /* Unsecured and group sessions: counters may roll over, and a peer that restarted with a
     * counter behind the window starts it anew. */
    MatterCounterModeRollover,
} MatterCounterMode;

/* Accepts `counter` and records it (true), or reports a duplicate or replay (false). */
bool matter_counter_window_accept(MatterCounterWindow* w, uint32_t counter,
                                  MatterCounterMode mode);
/* Starts the window at a counter learned out of band (the peer's first message of a session,
 * or a counter synchronisation): everything up to `counter` counts as seen. */
void matter_counter_window_sync(MatterCounterWindow* w, uint32_t counter);

/* The session parameters a PASE or CASE message announces: a structure under `context_tag`
 * holding the idle (1) and active (2) retransmission intervals, each left out when 0; nothing
 * at all when both are 0. */
MatterTlvStatus matter_session_params_put(MatterTlvWriter* w, uint8_t context_tag, uint32_t idle_ms,
                                          uint32_t active_ms);
/* Reads that structure, the reader on it; the intervals it lacks are left as they are. False
 * when it is not a well-formed structure of such fields. */
bool matter_session_params_get(MatterTlvReader* rd, uint32_t* idle_ms, uint32_t* active_ms);

#ifdef __cplusplus
}
#endif
