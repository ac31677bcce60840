/* Matter exchanges and reliable messaging over one node's sessions.
 *
 * An exchange is a conversation of request and responses on a session, named by its exchange
 * id and by which side began it. Reliable messages (the R flag) are kept and sent again with
 * growing intervals until the peer acknowledges them, at most MATTER_MRP_MAX_TRANSMISSIONS
 * times in all; an exchange has at most one such message outstanding. Received reliable
 * messages are acknowledged on the next message of the exchange, or by a standalone
 * acknowledgement MATTER_MRP_STANDALONE_ACK_MS later.
 *
 * Beneath, the delegate seals a message for a session (message header with a fresh counter,
 * encryption) and sends datagrams; above, it receives each exchange's messages. Time is the
 * caller's: every call that may start a timer takes the current time in milliseconds, and
 * matter_exchange_poll runs what is due and says when to call it again, so the whole layer
 * runs in virtual time in tests and on the Matter thread's timers on the device.
 *
 * Input is outside input: a message for no exchange, a duplicate, an acknowledgement of
 * nothing are dropped (a duplicate that asks for an acknowledgement gets one again). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_EXCHANGE_MAX 16
#define MATTER_MRP_MAX_TRANSMISSIONS 5
#define MATTER_MRP_STANDALONE_ACK_MS 200
#define MATTER_EXCHANGE_NO_DEADLINE UINT32_MAX

typedef struct MatterExchangeMgr MatterExchangeMgr;
typedef struct MatterExchange MatterExchange;

typedef struct {
    uint32_t idle_retrans_ms;     /* the peer's interval while it sleeps (default 500) */
    uint32_t active_retrans_ms;   /* ... while it is active (default 300) */
    uint32_t active_threshold_ms; /* how long a peer counts as active after a message (4000) */
} MatterMrpConfig;

typedef struct {
    void* context; /* passed to every callback */
    /* Seals `plain` (protocol header and payload) as one message of `session` into `out`:
     * returns the datagram's length (0 when it cannot be sealed) and the counter it used. */
    size_t (*seal)(void* context, uint16_t session, const uint8_t* plain, size_t plain_len,
                   uint8_t* out, size_t out_size, uint32_t* counter);
    /* Sends a sealed datagram to the session's peer. The bytes are valid only during the call. */
    void (*send)(void* context, uint16_t session, const uint8_t* datagram, size_t len);
    /* A message of an exchange (a new exchange when the peer began it). Header and payload are
     * valid only during the call. */
    void (*on_message)(void* context, MatterExchange* ex, const MatterProtocolHeader* header,
                       const uint8_t* payload, size_t len);
    /* The exchange's reliable message was never acknowledged; the exchange ends after this
     * call. May be null. */
    void (*on_send_failed)(void* context, MatterExchange* ex);
    /* Random bytes for exchange ids and retransmission jitter (mbedTLS f_rng form). */
    int (*random)(void* context, unsigned char* out, size_t len);
} MatterExchangeDelegate;

typedef enum {
    MatterExchangeStatusOk = 0,
    MatterExchangeStatusErrorBusy,     /* the exchange's last reliable message is not yet acknowledged */
    MatterExchangeStatusErrorTooLarge, /* the message does not fit a datagram */
    MatterExchangeStatusErrorSeal,     /* the session could not seal it */
    MatterExchangeStatusErrorNoExchange, /* every exchange is in use */
} MatterExchangeStatus;

/* `config` may be null for the defaults. The delegate is copied. */
MatterExchangeMgr* matter_exchange_mgr_alloc(const MatterExchangeDelegate* delegate,
                                             const MatterMrpConfig* config);
void matter_exchange_mgr_free(MatterExchangeMgr* mgr);

/* Begins an exchange on `session` (this side is the initiator); null when all are in use. */
MatterExchange* matter_exchange_open(MatterExchangeMgr* mgr, uint16_t session, uint16_t protocol_id);
/* Sends one message on the exchange, with a pending acknowledgement piggybacked. */
MatterExchangeStatus matter_exchange_send(MatterExchangeMgr* mgr, MatterExchange* ex, uint8_t opcode,
                                          const uint8_t* payload, size_t len, bool reliable,
                                          uint32_t now_ms);
/* Ends the exchange for its user: a pending acknowledgement goes out at once; an outstanding
 * reliable message is still retransmitted until acknowledged, then the exchange is released. */
void matter_exchange_close(MatterExchangeMgr* mgr, MatterExchange* ex, uint32_t now_ms);
/* A message opened by the session layer: `counter` as received, `duplicate` when the counter
 * window had seen it already. */
void matter_exchange_receive(MatterExchangeMgr* mgr, uint16_t session, uint32_t counter,
                             bool duplicate, const uint8_t* plain, size_t len, uint32_t now_ms);
/* Runs due retransmissions and standalone acknowledgements; milliseconds until the next
 * deadline, or MATTER_EXCHANGE_NO_DEADLINE. */
uint32_t matter_exchange_poll(MatterExchangeMgr* mgr, uint32_t now_ms);
/* The session ended: its exchanges end without callbacks. */
void matter_exchange_session_closed(MatterExchangeMgr* mgr, uint16_t session);

uint16_t matter_exchange_id(const MatterExchange* ex);
uint16_t matter_exchange_session(const MatterExchange* ex);
bool matter_exchange_is_initiator(const MatterExchange* ex);
void matter_exchange_set_user(MatterExchange* ex, void* user);
void* matter_exchange_user(const MatterExchange* ex);
/* Exchanges in use (closed ones that still wait for an acknowledgement count). */
size_t matter_exchange_count(const MatterExchangeMgr* mgr);

#ifdef __cplusplus
}
#endif
