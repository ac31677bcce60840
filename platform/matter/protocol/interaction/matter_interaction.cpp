/* The interaction-model server: requests, their reports in chunks, subscriptions. */
#include "matter_interaction.h"

#include <stdlib.h>
#include <string.h>

#include "app/util/attribute-storage.h"
#include "crypto/RandUtils.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "matter_im.h"
#include "matter_interaction_i.h"

#define TAG "MatterIm"

using namespace chip;
using namespace chip::app;
using chip::Access::Privilege;
using chip::Protocols::InteractionModel::Status;

namespace {

/* A report or response: what one datagram carries after its headers (1232 bytes of UDP in
 * IPv6's minimum MTU, less about 40 of message header, protocol header and integrity check). */
constexpr size_t kMessageCap = 1150;
/* Bytes a report keeps free for its closing fields (end of the list, flags, revision). */
constexpr size_t kReportReserve = 12;
/* One attribute's value as TLV: a list may be longer than a message, and then goes item by item. */
constexpr size_t kValueCap = 3072;
// A seventeenth registration stops in a kelo_check, so raise this along with the number of
// clusters that bring a handler.
constexpr size_t kHandlersMax = 16;
// Shared by reads, subscription reports, timed windows and chunked writes. When all are taken, a
// new read, subscribe or timed request is answered with Busy and a due report waits for a later
// poll. Plain writes and invokes need no slot.
constexpr size_t kTransactionsMax = 12;
/* How long a report waits for the peer's StatusResponse before its interaction ends. */
constexpr uint32_t kResponseTimeoutMs = 10000;
/* Attributes a subscription remembers as changed before it reports all it covers. */
constexpr size_t kDirtyMax = 8;
/* How long a timed window's exchange waits past its end, so a late action hears TIMEOUT. */
constexpr uint32_t kTimedGraceMs = 5000;
/* A subscription that found every exchange busy tries again after this long. */
constexpr uint32_t kRetryMs = 100;

// The order here is the order in which a wildcard reports these lists, after the cluster's own
// attributes. cursor_path adds their number as a literal 3, so a fourth entry needs a change there
// too.
constexpr AttributeId kGlobalLists[] = {Globals::Attributes::GeneratedCommandList,
                                        Globals::Attributes::AcceptedCommandList,
                                        Globals::Attributes::AttributeList};

bool is_global_list(AttributeId a) {
    for(AttributeId g : kGlobalLists) {
        if(g == a) return true;
    }
    return false;
}

// The signed difference keeps working when the millisecond counter wraps. With deadline 0xFFFFFFF0
// and now 0x10, the difference is 0x20, or 32, so the deadline has passed. Deadline and now must
// lie less than 2^31 ms apart, about 24 days.
bool due(uint32_t deadline, uint32_t now) { return (int32_t)(now - deadline) >= 0; }
// A passed deadline gives 0. Plain subtraction would wrap to a huge wait.
uint32_t until(uint32_t deadline, uint32_t now) { return due(deadline, now) ? 0 : deadline - now; }

/* Changed attributes (kInvalidAttributeId: the whole cluster), or all when more changed. */
struct Dirty {
    // Once set, paths and count no longer matter and every attribute counts as changed. It stays
    // set until the whole struct is replaced.
    bool all;
    uint8_t count;
    ConcreteAttributePath paths[kDirtyMax];
};

/* What a read or a subscription asks for. */
struct Wanted {
    // Plain values with no pointers, so a read can keep its own copy in the transaction after the
    // decoded request and its message are gone.
    uint8_t path_count;
    MatterImAttributePath paths[MATTER_IM_MAX_PATHS];
    uint8_t filter_count;
    MatterImDataVersionFilter filters[MATTER_IM_MAX_FILTERS];
    bool fabric_filtered;
};

/* Where a report stands in the expansion of its paths. */
struct Cursor {
    // Indexes, not ids: path counts in Wanted, and the others count in the device's composition.
    // When an outer index moves on, the inner ones return to 0. An attribute index at or past the
    // cluster's attributeCount points into kGlobalLists.
    uint8_t path;
    uint16_t endpoint;  /* index (wildcard) or 0/1 (concrete: not yet / already reported) */
    uint8_t cluster;
    uint16_t attribute;
    uint16_t item;      /* a list sent item by item: 1 + the next item */
};

// Says what the exchange is waiting for. Read, Priming and Report wait for a StatusResponse after
// a chunk, Timed waits for the write or invoke it announced, and ChunkedWrite waits for the next
// WriteRequest.
enum class TxKind : uint8_t { Read, Priming, Report, Timed, ChunkedWrite };

struct Subscription;

/* An interaction that spans several messages on one exchange. */
struct Transaction {
    TxKind kind;
    // The exchange layer may end this exchange and give it to someone else, so ask
    // tx_owns_exchange before closing it or changing its user pointer.
    MatterExchange* ex;
    MatterSessionHandle session;
    // matter_interaction_poll ends the transaction when this passes. tx_alloc leaves it at 0, so
    // the code that starts an interaction must set it before control returns to the poll.
    uint32_t deadline_ms;
    // Who asked, fixed when the interaction starts. The privilege is looked up again per attribute
    // by grant, so a change of access rights takes effect between two chunks.
    MatterImSubject subject;
    Wanted want;        /* reads; a subscription's own otherwise */
    Cursor cursor;
    // Null except for priming and reports. It pairs with Subscription::tx, and whichever side goes
    // first has to clear the other's pointer.
    Subscription* sub;
    Dirty only;           /* a subscription report: what changed */
    bool final_sent;      /* the last chunk is out: the next StatusResponse ends it */
    bool timed;           /* a chunked write begun in a timed interaction */
    uint32_t window_end_ms; /* a timed window's end */
};

// Created inactive by on_subscribe, activated by finish_priming once the controller has taken the
// last priming chunk, and freed through sub_free. Changes gather in dirty from the moment it is in
// the table, so one that happens during priming is reported afterwards.
struct Subscription {
    uint32_t id;
    bool active;          /* primed and answered */
    MatterSessionHandle session;
    MatterImSubject subject;
    Wanted want;
    // Even a changed attribute waits until this many seconds after the last report began.
    uint16_t min_s;
    // After this many seconds a report goes out even if nothing changed. It is then empty and
    // serves as a keep-alive.
    uint16_t max_s;
    uint32_t last_ms;     /* when its last report began */
    Dirty dirty;
    Transaction* tx;      /* its report (or priming) in flight */
};

}  // namespace

// One server's state. The four buffers are shared by all interactions, which works because a
// message or a poll is handled to its end before the next. Whatever sits in message is lost as
// soon as another answer is encoded, so a finished message must be sent first.
struct MatterInteraction {
    MatterInteractionConfig config;
    const MatterImClusterHandler* handlers[kHandlersMax];
    size_t handler_count;
    Subscription* subs[MATTER_IM_SUBSCRIPTIONS_MAX];
    Transaction* txs[kTransactionsMax];
    MatterSessionHandle current;
    // Set on entry to matter_interaction_on_message and matter_interaction_poll, and read by
    // everything below them. The fabric and session notifications have no time of their own and
    // close exchanges with the last value.
    uint32_t now_ms;
    // Used for subscription ids only when the random generator fails.
    uint32_t next_id;
    uint8_t* message;     /* kMessageCap: the message being built */
    uint8_t* value;       /* kValueCap: one attribute's TLV */
    uint8_t* store;       /* kStoreValueMax: one attribute's store bytes */
    uint8_t* fields;      /* MATTER_IM_REPLY_FIELDS_MIN: a handler's response fields */
};

namespace {

using namespace matter_im_server;

MatterExchangeMgr* mgr(MatterInteraction* im) { return matter_node_exchanges(im->config.node); }
MatterSessions* sessions(MatterInteraction* im) { return matter_node_sessions(im->config.node); }

const MatterImClusterHandler* handler_of(MatterInteraction* im, ClusterId cluster) {
    for(size_t i = 0; i < im->handler_count; i++) {
        if(im->handlers[i]->cluster == cluster) return im->handlers[i];
    }
    return nullptr;
}

/* ---- subjects and access ---- */

void subject_of(MatterInteraction* im, MatterSessionHandle session, MatterImSubject* s) {
    *s = MatterImSubject{};
    // A PASE session has no node id to look up. Its subject gets Administer here, and grant leaves
    // that privilege as it is. Without a pase_fabric callback the fabric index is 0.
    if(matter_sessions_is_pase(sessions(im), session)) {
        s->authMode = Access::AuthMode::kPase;
        s->fabricIndex = im->config.pase_fabric ? im->config.pase_fabric(im->config.access_context) : 0;
        s->privilege = Privilege::kAdminister;
        return;
    }
    MatterSessionInfo info;
    // Nothing is known about the session, so the subject stays as its defaults made it.
    if(!matter_sessions_info(sessions(im), session, &info)) return;
    s->authMode = Access::AuthMode::kCase;
    s->fabricIndex = info.fabric_index;
    s->subject = info.peer_node_id;
    /* CASE Authenticated Tags are 32-bit values (identifier and version). */
    for(size_t i = 0; i < 3; i++) s->cats[i] = static_cast<uint32_t>(info.peer_cats[i]);
}

/* The subscription's session is still there, and still its subject's (a handle is reused). */
bool session_alive(MatterInteraction* im, const Subscription* sub) {
    // Checking that the handle is in use is not enough: it may by now name another peer's session.
    // Rebuilding the subject and comparing mode, fabric and node id catches that.
    if(!matter_sessions_is_secure(sessions(im), sub->session)) return false;
    MatterImSubject now;
    subject_of(im, sub->session, &now);
    return now.authMode == sub->subject.authMode && now.fabricIndex == sub->subject.fabricIndex &&
           now.subject == sub->subject.subject;
}

/* The subject with the privilege it holds on the cluster; whether that covers `required`. */
bool grant(MatterInteraction* im, const MatterImSubject& base, EndpointId endpoint, ClusterId cluster,
           Privilege required, MatterImSubject* out) {
    *out = base;
    // For any subject but PASE the privilege in base is ignored and asked for afresh for this
    // endpoint and cluster. It is stored in out, so handlers and store code called with that
    // subject see the privilege for the right place.
    if(base.authMode != Access::AuthMode::kPase) {
        out->privilege = im->config.privilege
                             ? im->config.privilege(im->config.access_context, base, endpoint, cluster)
                             : static_cast<Privilege>(0);
    }
    return Access::PrivilegeCovers(out->privilege, required);
}

/* Why a concrete attribute path cannot be served, or Success; `meta` is null for the global lists. */
Status attribute_status(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                        const EmberAfAttributeMetadata** meta) {
    *meta = nullptr;
    // Goes from the outside in, so the status names the outermost thing that is missing: a wrong
    // endpoint gives UnsupportedEndpoint whatever the cluster and attribute are.
    if(!emberAfEndpointIsEnabled(endpoint)) return Status::UnsupportedEndpoint;
    if(!emberAfContainsServer(endpoint, cluster)) return Status::UnsupportedCluster;
    *meta = emberAfLocateAttributeMetadata(endpoint, cluster, attribute);
    // For the global lists this lets Success through with a null meta. Callers have to allow for
    // that, as write_one does before it asks IsWritable.
    if(*meta == nullptr && !is_global_list(attribute)) return Status::UnsupportedAttribute;
    return Status::Success;
}

/* ---- transactions ---- */

Transaction* tx_alloc(MatterInteraction* im, TxKind kind, MatterExchange* ex, const MatterImSubject& subject) {
    for(Transaction*& slot : im->txs) {
        if(slot) continue;
        // Zeroed memory is the starting state: the cursor stands on the first path, there is no
        // subscription and final_sent is false.
        slot = (Transaction*)calloc(1, sizeof(Transaction));
        slot->kind = kind;
        slot->ex = ex;
        slot->session = matter_exchange_session(ex);
        slot->subject = subject;
        // The user pointer ties the exchange to the transaction. tx_of_exchange finds the
        // transaction through it when the next message arrives, and tx_owns_exchange uses it to
        // notice that the exchange has passed on.
        matter_exchange_set_user(ex, slot);
        return slot;
    }
    return nullptr;
}

/* The exchange is still the transaction's (the exchange layer ends one it gave up on). */
bool tx_owns_exchange(const Transaction* tx) {
    return tx->ex != nullptr && matter_exchange_user(tx->ex) == tx;
}

Transaction* tx_of_exchange(MatterInteraction* im, MatterExchange* ex) {
    void* user = matter_exchange_user(ex);
    if(user == nullptr) return nullptr;
    // The pointer is matched against the table before anything treats it as a Transaction. One
    // that matches no slot gives null, and the message is then handled as a new request.
    for(Transaction* tx : im->txs) {
        if(tx == user) return tx;
    }
    return nullptr;
}

/* Ends the transaction and closes its exchange. */
void tx_end(MatterInteraction* im, Transaction* tx) {
    // The user pointer goes first, so the exchange no longer refers to memory that is about to be
    // freed. An exchange that is no longer ours is left alone.
    if(tx_owns_exchange(tx)) {
        matter_exchange_set_user(tx->ex, nullptr);
        matter_exchange_close(mgr(im), tx->ex, im->now_ms);
    }
    // A subscription outlives its report. Clearing this link tells the poll that the next report
    // may start.
    if(tx->sub && tx->sub->tx == tx) tx->sub->tx = nullptr;
    for(Transaction*& slot : im->txs) {
        if(slot == tx) slot = nullptr;
    }
    free(tx);
}

/* Ends the transaction but leaves its exchange open for a last answer. */
void tx_detach(MatterInteraction* im, Transaction* tx) {
    if(tx_owns_exchange(tx)) matter_exchange_set_user(tx->ex, nullptr);
    // With no exchange left, tx_end skips the closing. The caller must have kept the exchange
    // pointer, and now has the duty to answer on it or close it.
    tx->ex = nullptr;
    tx_end(im, tx);
}

void close_exchange(MatterInteraction* im, MatterExchange* ex) {
    matter_exchange_close(mgr(im), ex, im->now_ms);
}

bool send(MatterInteraction* im, MatterExchange* ex, uint8_t opcode, const uint8_t* payload, size_t len) {
    const MatterExchangeStatus st = matter_exchange_send(mgr(im), ex, opcode, payload, len, true, im->now_ms);
    if(st != MatterExchangeStatusOk) {
        KELO_LOG_W(TAG, "Could not send message 0x%02x (%d)", opcode, (int)st);
        return false;
    }
    return true;
}

/* A StatusResponse, and the exchange closed. */
void answer_status(MatterInteraction* im, MatterExchange* ex, Status status) {
    size_t len = 0;
    // Encodes into im->message, so a message prepared there must have been sent before. The
    // exchange is closed even when encoding or sending fails, and the caller must not use it
    // afterwards.
    if(matter_im_status_response_encode(static_cast<uint8_t>(status), im->message, kMessageCap, &len) ==
       MatterImStatusOk) {
        send(im, ex, MATTER_IM_STATUS_RESPONSE, im->message, len);
    }
    close_exchange(im, ex);
}

Status decode_status(MatterImStatus st) {
    // MatterImStatusOk also gives InvalidAction. on_read and on_subscribe rely on that for a
    // request that decodes well but asks for no paths and no events.
    return st == MatterImStatusErrorTooManyPaths ? Status::ResourceExhausted : Status::InvalidAction;
}

/* ---- subscriptions ---- */

void sub_free(MatterInteraction* im, Subscription* sub) {
    // Ends a report in flight before the memory goes, since that transaction would otherwise keep
    // a pointer to a freed subscription.
    if(sub->tx) {
        sub->tx->sub = nullptr;
        tx_end(im, sub->tx);
    }
    for(Subscription*& slot : im->subs) {
        if(slot == sub) slot = nullptr;
    }
    free(sub);
}

void sub_drop(MatterInteraction* im, Subscription* sub, const char* why) {
    KELO_LOG_I(TAG, "Subscription 0x%08lx ended: %s", (unsigned long)sub->id, why);
    // Both the subscription and its transaction are gone after this, so callers return or go on to
    // the next slot without touching either.
    sub_free(im, sub);
}

// A field the path leaves out matches anything. A change with kInvalidAttributeId concerns the
// whole cluster, so it also matches a path that names one attribute: path {1, 6, 0} covers a
// change of {1, 6, kInvalidAttributeId}.
bool path_covers(const MatterImAttributePath& p, const ConcreteAttributePath& a) {
    if((p.present & MATTER_IM_PATH_ENDPOINT) && p.endpoint != a.mEndpointId) return false;
    if((p.present & MATTER_IM_PATH_CLUSTER) && p.cluster != a.mClusterId) return false;
    if((p.present & MATTER_IM_PATH_ATTRIBUTE) && a.mAttributeId != kInvalidAttributeId &&
       p.attribute != a.mAttributeId) {
        return false;
    }
    return true;
}

bool wanted_covers(const Wanted& want, const ConcreteAttributePath& a) {
    for(uint8_t i = 0; i < want.path_count; i++) {
        if(path_covers(want.paths[i], a)) return true;
    }
    return false;
}

void dirty_add(Dirty* d, const ConcreteAttributePath& a) {
    if(d->all) return;
    // A change already covered adds nothing, be it the same attribute or an earlier entry for its
    // whole cluster. This keeps an attribute that changes often from filling the table.
    for(uint8_t i = 0; i < d->count; i++) {
        const ConcreteAttributePath& p = d->paths[i];
        if(p.mEndpointId == a.mEndpointId && p.mClusterId == a.mClusterId &&
           (p.mAttributeId == kInvalidAttributeId || p.mAttributeId == a.mAttributeId)) {
            return;
        }
    }
    // The ninth distinct change no longer fits. From then on all that the subscription covers is
    // reported: more than needed, but no change is lost.
    if(d->count == kDirtyMax) {
        d->all = true;
        return;
    }
    d->paths[d->count++] = a;
}

bool dirty_covers(const Dirty& d, const ConcreteAttributePath& a) {
    if(d.all) return true;
    for(uint8_t i = 0; i < d.count; i++) {
        const ConcreteAttributePath& p = d.paths[i];
        if(p.mEndpointId == a.mEndpointId && p.mClusterId == a.mClusterId &&
           (p.mAttributeId == kInvalidAttributeId || p.mAttributeId == a.mAttributeId)) {
            return true;
        }
    }
    return false;
}

// Called when a cluster's data version changes. It just marks subscriptions and calls the wake
// callback, at most once per change; the report itself starts in matter_interaction_poll, so no
// message is sent from inside the code that changed the attribute.
void version_changed(void* context, const ConcreteAttributePath& path) {
    MatterInteraction* im = (MatterInteraction*)context;
    bool any = false;
    for(Subscription* sub : im->subs) {
        if(sub == nullptr || !wanted_covers(sub->want, path)) continue;
        dirty_add(&sub->dirty, path);
        any = true;
    }
    if(any && im->config.wake) im->config.wake(im->config.wake_context);
}

size_t subs_of_fabric(MatterInteraction* im, FabricIndex fabric) {
    size_t n = 0;
    for(Subscription* sub : im->subs) {
        // Subscriptions still being primed count too, so several requests in quick succession
        // cannot pass the limit together.
        if(sub && sub->subject.fabricIndex == fabric) n++;
    }
    return n;
}

bool same_subject(const Subscription* sub, const MatterImSubject& s, MatterSessionHandle session) {
    // A PASE subject is told apart by its session alone. Otherwise fabric and node id decide, so a
    // controller that comes back on a new session still replaces the subscriptions it made on the
    // old one.
    if(s.authMode == Access::AuthMode::kPase || sub->subject.authMode == Access::AuthMode::kPase) {
        return sub->session == session;
    }
    return sub->subject.fabricIndex == s.fabricIndex && sub->subject.subject == s.subject;
}

uint32_t new_subscription_id(MatterInteraction* im) {
    for(;;) {
        uint32_t id = 0;
        if(!Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&id), sizeof id).IsSuccess()) id = ++im->next_id;
        // 0 is kept free because build_report passes it for a plain read, where the report has no
        // subscription id. Any id in use is drawn again too, so the loop ends with one that is
        // unique in the table.
        if(id == 0) continue;
        bool taken = false;
        for(Subscription* sub : im->subs) taken = taken || (sub && sub->id == id);
        if(!taken) return id;
    }
}

/* ---- reports ---- */

/* The attribute at the cursor, stepping over what the composition does not have; false when
 * every path is done. `wildcard`: the path had a wildcard (errors are then left out). */
bool cursor_path(const Wanted& want, Cursor* c, ConcreteAttributePath* out, bool* wildcard) {
    // Returns the attribute at the cursor without moving past it. A second call gives the same
    // answer until cursor_advance runs, which is what lets a new chunk go on with the attribute
    // that did not fit the last one.
    while(c->path < want.path_count) {
        const MatterImAttributePath& p = want.paths[c->path];
        const bool has_ep = p.present & MATTER_IM_PATH_ENDPOINT;
        const bool has_cl = p.present & MATTER_IM_PATH_CLUSTER;
        const bool has_at = p.present & MATTER_IM_PATH_ATTRIBUTE;
        auto next_path = [&] { *c = Cursor{static_cast<uint8_t>(c->path + 1), 0, 0, 0, 0}; };
        auto next_endpoint = [&] {
            c->endpoint++;
            c->cluster = 0;
            c->attribute = 0;
        };
        auto next_cluster = [&] {
            c->cluster++;
            c->attribute = 0;
        };
        // A concrete path is returned without asking whether it exists, so that build_report can
        // give the controller the reason for a failure. The endpoint field serves as a done flag:
        // 0 before, 1 after cursor_advance.
        if(has_ep && has_cl && has_at) {
            if(c->endpoint != 0) {
                next_path();
                continue;
            }
            *out = ConcreteAttributePath(p.endpoint, p.cluster, p.attribute);
            *wildcard = false;
            return true;
        }
        const uint16_t endpoints = has_ep ? 1 : emberAfEndpointCount();
        if(c->endpoint >= endpoints) {
            next_path();
            continue;
        }
        const EndpointId ep = has_ep ? p.endpoint : emberAfEndpointFromIndex(c->endpoint);
        if(!emberAfEndpointIsEnabled(ep)) {
            next_endpoint();
            continue;
        }
        const uint8_t clusters = has_cl ? 1 : emberAfClusterCount(ep, true);
        if(c->cluster >= clusters) {
            next_endpoint();
            continue;
        }
        const EmberAfCluster* cluster =
            has_cl ? emberAfFindServerCluster(ep, p.cluster) : emberAfGetNthCluster(ep, c->cluster, true);
        // The path names a cluster this endpoint lacks. The search moves to the next endpoint, and
        // a path with a fixed endpoint then ends, since its count of endpoints is 1.
        if(cluster == nullptr) {
            next_endpoint();
            continue;
        }
        // The three global lists follow the cluster's own attributes. In a cluster with 5
        // attributes, indexes 0 to 4 come from its metadata and 5 to 7 from kGlobalLists.
        const uint16_t attributes = has_at ? 1 : cluster->attributeCount + 3;
        if(c->attribute >= attributes) {
            next_cluster();
            continue;
        }
        AttributeId a = p.attribute;
        if(!has_at) {
            a = c->attribute < cluster->attributeCount ? cluster->attributes[c->attribute].attributeId
                                                       : kGlobalLists[c->attribute - cluster->attributeCount];
        } else if(emberAfLocateAttributeMetadata(ep, cluster->clusterId, a) == nullptr && !is_global_list(a)) {
            // A wildcard path for one attribute passes over clusters that do not have it, without
            // an error entry.
            next_cluster();
            continue;
        }
        *out = ConcreteAttributePath(ep, cluster->clusterId, a);
        *wildcard = true;
        return true;
    }
    return false;
}

void cursor_advance(const Wanted& want, Cursor* c) {
    const MatterImAttributePath& p = want.paths[c->path];
    const uint8_t concrete = MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER | MATTER_IM_PATH_ATTRIBUTE;
    // For a wildcard this just counts the attribute up, possibly past the end. cursor_path notices
    // that on its next call and carries over into the next cluster, endpoint or path.
    if((p.present & concrete) == concrete) {
        c->endpoint = 1;
    } else {
        c->attribute++;
    }
    // A list sent item by item is finished at this point, and the next attribute has to start as a
    // whole value again.
    c->item = 0;
}

/* What a wildcard leaves out without a word: what the device lacks, or the subject may not see. */
bool skipped_in_wildcards(Status s) {
    // Other failures, such as ResourceExhausted from encode_value, still get a status entry even
    // when the path had a wildcard.
    return s == Status::UnsupportedAccess || s == Status::UnsupportedEndpoint || s == Status::UnsupportedCluster ||
           s == Status::UnsupportedAttribute || s == Status::UnsupportedRead;
}

bool filtered(const Wanted& want, const ConcreteAttributePath& a) {
    for(uint8_t i = 0; i < want.filter_count; i++) {
        const MatterImDataVersionFilter& f = want.filters[i];
        // A filter speaks for one cluster on one endpoint. If the controller holds version 7 and
        // the cluster is still at 7, its attributes are left out; at version 8 they are reported.
        // A cluster without version storage is reported in any case.
        if(f.endpoint != a.mEndpointId || f.cluster != a.mClusterId) continue;
        const DataVersion* v = emberAfDataVersionStorage(a);
        if(v != nullptr && *v == f.data_version) return true;
    }
    return false;
}

MatterImAttributePath report_path(const ConcreteAttributePath& a) {
    MatterImAttributePath p = {};
    p.present = MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER | MATTER_IM_PATH_ATTRIBUTE;
    p.endpoint = a.mEndpointId;
    p.cluster = a.mClusterId;
    p.attribute = a.mAttributeId;
    return p;
}

/* The attribute's value as one anonymous TLV element in im->value: the cluster's handler
 * first, then the store. */
Status encode_value(MatterInteraction* im, const MatterImSubject& subject, const ConcreteAttributePath& path,
                    const EmberAfAttributeMetadata* meta, bool fabric_filtered, size_t* len) {
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, im->value, kValueCap);
    Status status = Status::Success;
    const MatterImClusterHandler* h = handler_of(im, path.mClusterId);
    bool served = false;
    if(h && h->read) {
        // False means that the handler leaves this attribute to the store. When it returns true,
        // its status counts, failures included.
        served = h->read(h->context, subject, path, fabric_filtered, &w, matter_tlv_tag_anonymous(), &status);
    }
    if(!served) {
        // Starts the writer again, so that anything a handler wrote before it declined does not
        // end up in front of the stored value.
        matter_tlv_writer_init(&w, im->value, kValueCap);
        status = read_value(subject, path, meta, im->store, kStoreValueMax, &w, matter_tlv_tag_anonymous());
    }
    if(status != Status::Success) return status;
    // The writer's error shows up here, for example when the value is larger than kValueCap. An
    // empty result counts as a failure too, because a report entry needs one element.
    if(matter_tlv_writer_finish(&w, len) != MatterTlvStatusOk || *len == 0) return Status::ResourceExhausted;
    return Status::Success;
}

/* Adds an entry unless it does not fit: the writer is then as before. */
template <typename F> bool try_add(MatterImReportWriter* rw, F add) {
    // The copy holds both the write position and the error status. Putting it back removes the
    // half-written entry and makes the writer usable again; the leftover bytes behind the position
    // are overwritten by what follows.
    const MatterImReportWriter saved = *rw;
    add();
    if(rw->w.status == MatterTlvStatusOk) return true;
    *rw = saved;
    return false;
}

/* The elements of an array value, one at a time. */
bool nth_element(const uint8_t* value, size_t len, size_t n, const uint8_t** elem, size_t* elem_len) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, value, len);
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_reader_type(&r) != MatterTlvTypeArray ||
       matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        return false;
    }
    // n counts from 0, so the loop steps n + 1 times: once for the first element. Running past the
    // last element gives false, which is how add_list_items learns that the list is finished. The
    // search starts from the front on each call, and no reader has to survive between chunks.
    for(size_t i = 0; i <= n; i++) {
        if(matter_tlv_next(&r) != MatterTlvStatusOk) return false;
    }
    return matter_tlv_get_element_span(&r, elem, elem_len) == MatterTlvStatusOk;
}

// Full means that the report needs another chunk and that the cursor still points at the item that
// did not fit.
enum class AddResult { Added, Full, Skip };

/* A list too long for one message: an empty list, then its items appended one by one, as
 * many as fit; the cursor's item says where the next chunk goes on. */
AddResult add_list_items(MatterImReportWriter* rw, Cursor* c, const ConcreteAttributePath& a, DataVersion version,
                         const uint8_t* value, size_t len, bool* any) {
    MatterImAttributePath p = report_path(a);
    // The empty array 16 18 makes the peer clear its copy of the list, so it has to go out once
    // and before the first item. Setting item to 1 records that, and a later chunk goes straight
    // to the items.
    if(c->item == 0) {
        static const uint8_t kEmptyArray[] = {0x16, 0x18};
        if(!try_add(rw, [&] { matter_im_report_add_data(rw, &p, version, kEmptyArray, sizeof kEmptyArray); })) {
            return AddResult::Full;
        }
        *any = true;
        c->item = 1;
    }
    // A null list index means append. With items A and B the controller receives an empty list,
    // then append A, then append B.
    p.present |= MATTER_IM_PATH_LIST_INDEX;
    p.list_index_null = true;
    const uint8_t* elem = nullptr;
    size_t elem_len = 0;
    while(nth_element(value, len, c->item - 1u, &elem, &elem_len)) {
        if(!try_add(rw, [&] { matter_im_report_add_data(rw, &p, version, elem, elem_len); })) {
            // If the chunk already holds something, it is closed and the item is tried again in
            // the next one, where any starts as false. An item that fails there too can fit no
            // message and is passed over, since asking for yet another chunk would go on without
            // end.
            if(*any) return AddResult::Full;
            KELO_LOG_W(TAG, "List item of %u bytes too long for a report: left out", (unsigned)elem_len);
        } else {
            *any = true;
        }
        c->item++;
    }
    return AddResult::Added;
}

/* Builds the next chunk of the transaction's report into im->message; `more`: not the last. */
bool build_report(MatterInteraction* im, Transaction* tx, bool* more, size_t* out_len) {
    // Walks the paths from the stored cursor until they are done or the message is full. An
    // attribute goes through the filter for changes, existence, access, version filters and
    // encoding, in that order. The cursor moves on when an entry was added or left out, and stays
    // put when it has to be tried again.
    MatterImReportWriter rw;
    const uint32_t sub_id = tx->sub ? tx->sub->id : 0;
    // Entries may use 1150 - 12 = 1138 bytes. The limit is raised to the full size below, just
    // before the closing fields are written, so a report filled to the brim can still be closed.
    matter_im_report_begin(&rw, im->message, kMessageCap - kReportReserve, sub_id);
    Wanted& want = tx->sub ? tx->sub->want : tx->want;
    bool any = false;
    *more = false;
    ConcreteAttributePath a;
    bool wildcard = false;
    while(cursor_path(want, &tx->cursor, &a, &wildcard)) {
        // Attributes that did not change are passed over. A keep-alive has an empty only, so every
        // attribute is passed over and the report has no entries.
        if(tx->kind == TxKind::Report && !dirty_covers(tx->only, a)) {
            cursor_advance(want, &tx->cursor);
            continue;
        }
        const EmberAfAttributeMetadata* meta = nullptr;
        Status status = attribute_status(a.mEndpointId, a.mClusterId, a.mAttributeId, &meta);
        MatterImSubject subject;
        if(status == Status::Success &&
           !grant(im, tx->subject, a.mEndpointId, a.mClusterId,
                  emberAfRequiredPrivilege(EmberAfAccessKind::kReadAttribute, a.mClusterId, a.mAttributeId), &subject)) {
            status = Status::UnsupportedAccess;
        }
        // Version filters apply to reads and priming. A report after a change must not be cut down
        // by what the controller held when it subscribed.
        if(status == Status::Success && tx->kind != TxKind::Report && filtered(want, a)) {
            cursor_advance(want, &tx->cursor);
            continue;
        }
        size_t len = 0;
        if(status == Status::Success) status = encode_value(im, subject, a, meta, want.fabric_filtered, &len);
        if(status != Status::Success) {
            if(wildcard && skipped_in_wildcards(status)) {
                cursor_advance(want, &tx->cursor);
                continue;
            }
            const MatterImAttributePath p = report_path(a);
            const MatterImStatusIB ib = {static_cast<uint8_t>(status), false, 0};
            // No room for the status: the cursor has not moved, so the next chunk begins with this
            // entry.
            if(!try_add(&rw, [&] { matter_im_report_add_status(&rw, &p, &ib); })) {
                *more = true;
                break;
            }
            any = true;
            cursor_advance(want, &tx->cursor);
            continue;
        }
        const DataVersion* version = emberAfDataVersionStorage(a);
        // A cluster without version storage is reported with version 0.
        const DataVersion v = version ? *version : 0;
        const MatterImAttributePath p = report_path(a);
        // A value is first tried in one piece. With item above 0 the empty list is already out,
        // and sending the value whole would start it over.
        if(tx->cursor.item == 0 &&
           try_add(&rw, [&] { matter_im_report_add_data(&rw, &p, v, im->value, len); })) {
            any = true;
            cursor_advance(want, &tx->cursor);
            continue;
        }
        // Other entries share the chunk, so the value may still fit an empty one. Close this chunk
        // and try again in the next, before a list is split up.
        if(any && tx->cursor.item == 0) {
            *more = true;
            break;
        }
        /* Alone in a report and still too long: a list goes item by item, anything else fails. */
        if(im->value[0] == 0x16 || tx->cursor.item != 0) {
            // The value was encoded again for this chunk, and item counts into that fresh
            // encoding.
            if(add_list_items(&rw, &tx->cursor, a, v, im->value, len, &any) == AddResult::Full) {
                *more = true;
                break;
            }
        } else {
            KELO_LOG_W(TAG, "Attribute 0x%lx of %u bytes too long for a report", (unsigned long)a.mAttributeId,
                       (unsigned)len);
            const MatterImStatusIB ib = {static_cast<uint8_t>(Status::ResourceExhausted), false, 0};
            // The controller gets ResourceExhausted in place of the value, also under a wildcard,
            // and the report goes on with the next attribute.
            try_add(&rw, [&] { matter_im_report_add_status(&rw, &p, &ib); });
            any = true;
        }
        cursor_advance(want, &tx->cursor);
    }
    // Releases the 12 bytes held back above for matter_im_report_end.
    rw.w.size = kMessageCap;
    /* A read's last chunk needs no answer; chunks before it, and every report of a
     * subscription, wait for the peer's StatusResponse. */
    const bool suppress = !*more && tx->kind == TxKind::Read;
    return matter_im_report_end(&rw, *more, suppress, out_len) == MatterImStatusOk;
}

/* Sends the next chunk; false when the interaction had to end. */
bool send_chunk(MatterInteraction* im, Transaction* tx) {
    bool more = false;
    size_t len = 0;
    // On false nothing has been cleaned up: the caller ends the transaction, or drops the
    // subscription if there is one.
    if(!build_report(im, tx, &more, &len) || !send(im, tx->ex, MATTER_IM_REPORT_DATA, im->message, len)) {
        return false;
    }
    // Decides what the next StatusResponse does in on_transaction_message: send another chunk, or
    // finish the interaction.
    tx->final_sent = !more;
    tx->deadline_ms = im->now_ms + kResponseTimeoutMs;
    return true;
}

// Runs when the controller has confirmed the last priming chunk. The subscribe response goes out
// on the same exchange, and only then does the subscription become active and enter the poll's
// schedule. If it cannot be sent, the subscription is dropped, and its transaction with it.
void finish_priming(MatterInteraction* im, Transaction* tx) {
    Subscription* sub = tx->sub;
    size_t len = 0;
    if(matter_im_subscribe_response_encode(sub->id, sub->max_s, im->message, kMessageCap, &len) != MatterImStatusOk ||
       !send(im, tx->ex, MATTER_IM_SUBSCRIBE_RESPONSE, im->message, len)) {
        sub_drop(im, sub, "no subscribe response");
        return;
    }
    sub->active = true;
    sub->last_ms = im->now_ms;
    /* Filters served the priming report only. */
    sub->want.filter_count = 0;
    KELO_LOG_I(TAG, "Subscription 0x%08lx: %u paths, intervals %u to %u s", (unsigned long)sub->id,
               (unsigned)sub->want.path_count, (unsigned)sub->min_s, (unsigned)sub->max_s);
    tx_end(im, tx);
}

void start_report(MatterInteraction* im, Subscription* sub) {
    MatterExchange* ex = matter_exchange_open(mgr(im), sub->session, MATTER_PROTOCOL_INTERACTION_MODEL);
    // Returns before dirty is touched, so the changes stay recorded for the next attempt. The same
    // holds when no transaction slot is free.
    if(ex == nullptr) return; /* every exchange busy: the next poll tries again */
    Transaction* tx = tx_alloc(im, TxKind::Report, ex, sub->subject);
    if(tx == nullptr) {
        close_exchange(im, ex);
        return;
    }
    tx->sub = sub;
    // The changes move from the subscription to the report. Those that arrive while the chunks are
    // on their way gather in the emptied dirty and go into the next report.
    tx->only = sub->dirty;
    sub->dirty = Dirty{};
    sub->tx = tx;
    sub->last_ms = im->now_ms;
    if(!send_chunk(im, tx)) sub_drop(im, sub, "report not sent");
}

/* A message on an exchange of one of the server's interactions. */
void on_transaction_message(MatterInteraction* im, Transaction* tx, const MatterProtocolHeader* h,
                            const uint8_t* payload, size_t len);

/* ---- requests ---- */

void copy_paths(Wanted* want, const MatterImAttributePath* paths, size_t n, const MatterImDataVersionFilter* filters,
                size_t nf, bool fabric_filtered) {
    // Precondition: n and nf fit the arrays in Wanted, MATTER_IM_MAX_PATHS and
    // MATTER_IM_MAX_FILTERS. Both arrays are copied by value, so the decoded request can be freed
    // right after.
    want->path_count = (uint8_t)n;
    memcpy(want->paths, paths, n * sizeof *paths);
    want->filter_count = (uint8_t)nf;
    memcpy(want->filters, filters, nf * sizeof *filters);
    want->fabric_filtered = fabric_filtered;
}

void on_read(MatterInteraction* im, MatterExchange* ex, const MatterImSubject& subject, const uint8_t* payload,
             size_t len) {
    MatterImReadRequest* req = (MatterImReadRequest*)malloc(sizeof *req);
    const MatterImStatus st = matter_im_read_request_decode(payload, len, req);
    // A request for events alone is accepted and gets a report without entries.
    if(st != MatterImStatusOk || (req->path_count == 0 && !req->has_events)) {
        free(req);
        answer_status(im, ex, decode_status(st));
        return;
    }
    Transaction* tx = tx_alloc(im, TxKind::Read, ex, subject);
    if(tx == nullptr) {
        free(req);
        answer_status(im, ex, Status::Busy);
        return;
    }
    copy_paths(&tx->want, req->paths, req->path_count, req->filters, req->filter_count, req->fabric_filtered);
    free(req);
    // A read that fits one message is over at once, because its last chunk asks for no answer.
    // Otherwise the transaction stays and on_transaction_message sends the rest.
    if(!send_chunk(im, tx) || tx->final_sent) tx_end(im, tx);
}

void on_subscribe(MatterInteraction* im, MatterExchange* ex, const MatterImSubject& subject, const uint8_t* payload,
                  size_t len) {
    MatterImSubscribeRequest* req = (MatterImSubscribeRequest*)malloc(sizeof *req);
    const MatterImStatus st = matter_im_subscribe_request_decode(payload, len, req);
    if(st != MatterImStatusOk || (req->path_count == 0 && !req->has_events)) {
        free(req);
        answer_status(im, ex, decode_status(st));
        return;
    }
    const MatterSessionHandle session = matter_exchange_session(ex);
    // Runs before the limits are checked, so a controller that already has its full share can
    // replace its subscriptions. They are gone even if the new one is then refused.
    if(!req->keep_subscriptions) {
        for(Subscription* sub : im->subs) {
            if(sub && same_subject(sub, subject, session)) sub_drop(im, sub, "replaced");
        }
    }
    size_t total = 0;
    Subscription** slot = nullptr;
    for(Subscription*& s : im->subs) {
        if(s) {
            total++;
        } else if(!slot) {
            slot = &s;
        }
    }
    // Two limits apply: the table as a whole, and the share of one fabric, so that one fabric
    // cannot take all the slots.
    if(slot == nullptr || total >= MATTER_IM_SUBSCRIPTIONS_MAX ||
       subs_of_fabric(im, subject.fabricIndex) >= MATTER_IM_SUBSCRIPTIONS_PER_FABRIC) {
        free(req);
        KELO_LOG_W(TAG, "Subscription refused: %u in all, the limit per fabric is %u", (unsigned)total,
                   (unsigned)MATTER_IM_SUBSCRIPTIONS_PER_FABRIC);
        answer_status(im, ex, Status::ResourceExhausted);
        return;
    }
    // The transaction comes before the subscription. If none is free, the answer is Busy and there
    // is nothing to undo.
    Transaction* tx = tx_alloc(im, TxKind::Priming, ex, subject);
    if(tx == nullptr) {
        free(req);
        answer_status(im, ex, Status::Busy);
        return;
    }
    Subscription* sub = (Subscription*)calloc(1, sizeof *sub);
    *slot = sub;
    sub->id = new_subscription_id(im);
    sub->session = session;
    sub->subject = subject;
    copy_paths(&sub->want, req->paths, req->path_count, req->filters, req->filter_count, req->fabric_filtered);
    sub->min_s = req->min_interval_floor_s;
    /* The ceiling the controller allows, and never less than a second between keep-alives. */
    sub->max_s = req->max_interval_ceiling_s > 0 ? req->max_interval_ceiling_s : 1;
    // Keeps min_s at or below max_s. Otherwise the keep-alive in the poll would fall due before
    // the shortest interval is over.
    if(sub->max_s < sub->min_s) sub->max_s = sub->min_s;
    free(req);
    // Both links have to be set before the first chunk: build_report takes the paths and the id
    // from tx->sub, and sub_drop ends the transaction through sub->tx.
    sub->tx = tx;
    tx->sub = sub;
    if(!send_chunk(im, tx)) sub_drop(im, sub, "priming report not sent");
}

/* The write of one attribute: its status. */
Status write_one(MatterInteraction* im, const MatterImSubject& base, const MatterImAttributeData& d, bool timed) {
    const uint8_t concrete = MATTER_IM_PATH_ENDPOINT | MATTER_IM_PATH_CLUSTER | MATTER_IM_PATH_ATTRIBUTE;
    // A write needs endpoint, cluster and attribute; one with a wildcard is refused as a whole.
    if((d.path.present & concrete) != concrete) return Status::UnsupportedAttribute;
    const EmberAfAttributeMetadata* meta = nullptr;
    Status status = attribute_status(d.path.endpoint, d.path.cluster, d.path.attribute, &meta);
    if(status != Status::Success) return status;
    MatterImSubject subject;
    if(!grant(im, base, d.path.endpoint, d.path.cluster,
              emberAfRequiredPrivilege(EmberAfAccessKind::kWriteAttribute, d.path.cluster, d.path.attribute),
              &subject)) {
        return Status::UnsupportedAccess;
    }
    // A null meta means one of the global lists, which cannot be written.
    if(meta == nullptr || !meta->IsWritable()) return Status::UnsupportedWrite;
    if((meta->mask & ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE) && !timed) return Status::NeedsTimedInteraction;
    const ConcreteClusterPath cluster(d.path.endpoint, d.path.cluster);
    const DataVersion* version = emberAfDataVersionStorage(cluster);
    // The controller based its write on a certain version. If the cluster has changed since, or
    // has no version to compare, the write is refused and nothing is stored.
    if(d.has_data_version && (version == nullptr || *version != d.data_version)) return Status::DataVersionMismatch;
    using Op = ConcreteDataAttributePath::ListOperation;
    // For a list attribute, no index replaces the whole list and a null index appends one item. An
    // index on an attribute that is no list is an error.
    Op op = Op::NotList;
    if(meta->attributeType == ZCL_ARRAY_ATTRIBUTE_TYPE) {
        op = !(d.path.present & MATTER_IM_PATH_LIST_INDEX) ? Op::ReplaceAll
             : d.path.list_index_null                   ? Op::AppendItem
                                                        : Op::ReplaceItem;
        if(op == Op::ReplaceItem) return Status::InvalidAction; /* only whole lists and appends exist */
    } else if(d.path.present & MATTER_IM_PATH_LIST_INDEX) {
        return Status::InvalidAction;
    }
    const ConcreteDataAttributePath path(d.path.endpoint, d.path.cluster, d.path.attribute, op);
    const MatterImClusterHandler* h = handler_of(im, d.path.cluster);
    if(h && h->write) {
        status = Status::Success;
        // False passes the write on to the store path below. When the handler returns true, its
        // status is the answer, whether the write succeeded or not.
        if(h->write(h->context, subject, path, d.data.data, d.data.len, &status)) return status;
    }
    size_t len = 0;
    // Converts the TLV value to the store's form for this attribute type. WriteAttribute runs only
    // if that succeeded.
    status = value_to_store(*meta, d.data.data, d.data.len, im->store, kStoreValueMax, &len);
    if(status != Status::Success) return status;
    return WriteAttribute(subject, path, ByteSpan(im->store, len));
}

void on_write(MatterInteraction* im, MatterExchange* ex, const MatterImSubject& subject, const uint8_t* payload,
              size_t len, bool timed, Transaction* chunked) {
    MatterImWriteRequest* req = (MatterImWriteRequest*)malloc(sizeof *req);
    const MatterImStatus st = matter_im_write_request_decode(payload, len, req);
    if(st != MatterImStatusOk) {
        free(req);
        // Frees the transaction but keeps the exchange, since answer_status still has to send on
        // it and then closes it.
        if(chunked) tx_detach(im, chunked);
        answer_status(im, ex, decode_status(st));
        return;
    }
    // The request's flag has to agree with how it arrived, in both directions. This is checked
    // before any value is written, so a mismatch changes nothing.
    if(req->timed_request != timed) {
        free(req);
        if(chunked) tx_detach(im, chunked);
        answer_status(im, ex, Status::TimedRequestMismatch);
        return;
    }
    MatterImAttributePath paths[MATTER_IM_MAX_PATHS];
    MatterImStatusIB statuses[MATTER_IM_MAX_PATHS];
    // The writes are carried out in order and on their own: a failed one gets its status and the
    // next still runs. With a good write followed by a bad one, the first stays in effect.
    for(size_t i = 0; i < req->count; i++) {
        paths[i] = req->writes[i].path;
        statuses[i] = MatterImStatusIB{static_cast<uint8_t>(write_one(im, subject, req->writes[i], timed)), false, 0};
    }
    size_t out = 0;
    // Both flags are copied out because req is freed before they are used.
    const bool more = req->more_chunks;
    const bool reply = !req->suppress_response;
    const bool ok = matter_im_write_response_encode(paths, statuses, req->count, im->message, kMessageCap, &out) ==
                    MatterImStatusOk;
    free(req);
    if(reply && ok) send(im, ex, MATTER_IM_WRITE_RESPONSE, im->message, out);
    if(more) {
        /* The next chunk comes on this exchange. */
        if(chunked == nullptr) chunked = tx_alloc(im, TxKind::ChunkedWrite, ex, subject);
        // Each chunk restarts the wait for the next one. If no transaction slot was free, chunked
        // is null here and the exchange is closed below.
        if(chunked) {
            chunked->timed = timed;
            chunked->deadline_ms = im->now_ms + kResponseTimeoutMs;
            return;
        }
    }
    if(chunked) {
        tx_end(im, chunked);
    } else {
        close_exchange(im, ex);
    }
}

void send_invoke_status(MatterInteraction* im, MatterExchange* ex, const MatterImCommandPath& p, Status status,
                        bool has_cluster_status, uint8_t cluster_status) {
    const MatterImStatusIB ib = {static_cast<uint8_t>(status), has_cluster_status, cluster_status};
    size_t len = 0;
    if(matter_im_invoke_response_status_encode(&p, &ib, im->message, kMessageCap, &len) == MatterImStatusOk) {
        send(im, ex, MATTER_IM_INVOKE_RESPONSE, im->message, len);
    }
}

bool accepts(const EmberAfCluster* cluster, CommandId command) {
    // The list ends with kInvalidCommandId. A cluster without a list accepts no command.
    for(const CommandId* c = cluster->acceptedCommandList; c != nullptr && *c != kInvalidCommandId; c++) {
        if(*c == command) return true;
    }
    return false;
}

void on_invoke(MatterInteraction* im, MatterExchange* ex, const MatterImSubject& base, const uint8_t* payload,
               size_t len, bool timed) {
    MatterImInvokeRequest* req = (MatterImInvokeRequest*)malloc(sizeof *req);
    const MatterImStatus st = matter_im_invoke_request_decode(payload, len, req);
    if(st != MatterImStatusOk || req->count != 1) {
        /* One command per request: the device says MaxPathsPerInvoke 1. */
        const Status status = st != MatterImStatusOk ? decode_status(st) : Status::InvalidAction;
        free(req);
        answer_status(im, ex, status);
        return;
    }
    if(req->timed_request != timed) {
        free(req);
        answer_status(im, ex, Status::TimedRequestMismatch);
        return;
    }
    // A copy, because req is freed next while the fields are used until the command is done.
    // c.fields.data refers to the received message, so payload has to stay in place for the whole
    // call.
    const MatterImCommandData c = req->commands[0];
    const bool reply = !req->suppress_response;
    free(req);
    const ConcreteCommandPath path(c.path.endpoint, c.path.cluster, c.path.command);
    // Stands in for fields the controller left out, so handlers and command_payload find a
    // structure either way.
    static const uint8_t kEmptyFields[] = {0x15, 0x18};
    const uint8_t* fields = c.has_fields ? c.fields.data : kEmptyFields;
    const size_t fields_len = c.has_fields ? c.fields.len : sizeof kEmptyFields;

    // The first failing check gives the status: endpoint, cluster, command, access, then the need
    // for a timed interaction. Nothing is carried out until all have passed.
    Status status = Status::Success;
    MatterImSubject subject = base;
    const EmberAfCluster* cluster = nullptr;
    if(!emberAfEndpointIsEnabled(path.mEndpointId)) {
        status = Status::UnsupportedEndpoint;
    } else if((cluster = emberAfFindServerCluster(path.mEndpointId, path.mClusterId)) == nullptr) {
        status = Status::UnsupportedCluster;
    } else if(!accepts(cluster, path.mCommandId)) {
        status = Status::UnsupportedCommand;
    } else if(!grant(im, base, path.mEndpointId, path.mClusterId,
                     emberAfRequiredPrivilege(EmberAfAccessKind::kInvokeCommand, path.mClusterId, path.mCommandId),
                     &subject)) {
        status = Status::UnsupportedAccess;
    } else if(command_needs_timed(path.mClusterId, path.mCommandId) && !timed) {
        status = Status::NeedsTimedInteraction;
    }
    if(status != Status::Success) {
        if(reply) send_invoke_status(im, ex, c.path, status, false, 0);
        close_exchange(im, ex);
        return;
    }
    const MatterImClusterHandler* h = handler_of(im, path.mClusterId);
    if(h && h->invoke) {
        // The handler writes its response fields into im->fields and not into im->message, because
        // the encoder below copies them from the one into the other.
        MatterImCommandReply r = {};
        r.status = Status::Success;
        r.fields = im->fields;
        r.fields_cap = MATTER_IM_REPLY_FIELDS_MIN;
        if(h->invoke(h->context, subject, path, fields, fields_len, &r)) {
            // Stops a wrong length from making the encoder read beyond im->fields.
            kelo_check(r.fields_len <= r.fields_cap, "interaction: handler reply beyond its buffer");
            size_t out = 0;
            if(reply && r.has_response) {
                // The response names the same endpoint and cluster as the request, and the
                // response's own command id.
                MatterImCommandPath rp = c.path;
                rp.command = r.response_command;
                if(matter_im_invoke_response_command_encode(&rp, r.fields, r.fields_len, im->message, kMessageCap,
                                                            &out) == MatterImStatusOk) {
                    send(im, ex, MATTER_IM_INVOKE_RESPONSE, im->message, out);
                } else {
                    KELO_LOG_W(TAG, "Response 0x%lx of %u bytes does not fit a message",
                               (unsigned long)r.response_command, (unsigned)r.fields_len);
                    // The controller still gets an answer when the fields do not fit, though the
                    // command has already run.
                    send_invoke_status(im, ex, c.path, Status::ResourceExhausted, false, 0);
                }
            } else if(reply) {
                send_invoke_status(im, ex, c.path, r.status, r.has_cluster_status, r.cluster_status);
            }
            close_exchange(im, ex);
            return;
        }
    }
    size_t payload_len = 0;
    // Reached when the cluster has no invoke handler or it declined. The fields are turned into
    // the payload form in im->store, which InvokeCommand then reads.
    status = command_payload(path, fields, fields_len, im->store, kStoreValueMax, &payload_len);
    if(status == Status::Success) status = InvokeCommand(subject, path, ByteSpan(im->store, payload_len));
    if(reply) {
        CommandId response = 0;
        size_t out = 0;
        // True when this command answers with a command of its own, whose fields are then in
        // im->fields. Otherwise the plain status goes out.
        if(command_response(path, subject.fabricIndex, status, fields, fields_len, &response, im->fields,
                            MATTER_IM_REPLY_FIELDS_MIN, &out)) {
            MatterImCommandPath rp = c.path;
            rp.command = response;
            size_t mlen = 0;
            if(matter_im_invoke_response_command_encode(&rp, im->fields, out, im->message, kMessageCap, &mlen) ==
               MatterImStatusOk) {
                send(im, ex, MATTER_IM_INVOKE_RESPONSE, im->message, mlen);
            }
        } else {
            send_invoke_status(im, ex, c.path, status, false, 0);
        }
    }
    close_exchange(im, ex);
}

void on_timed(MatterInteraction* im, MatterExchange* ex, const MatterImSubject& subject, const uint8_t* payload,
              size_t len) {
    uint16_t timeout_ms = 0;
    if(matter_im_timed_request_decode(payload, len, &timeout_ms) != MatterImStatusOk) {
        answer_status(im, ex, Status::InvalidAction);
        return;
    }
    Transaction* tx = tx_alloc(im, TxKind::Timed, ex, subject);
    if(tx == nullptr) {
        answer_status(im, ex, Status::Busy);
        return;
    }
    // A timeout of 10000 ms at time 50000 closes the window at 60000, and the transaction lasts
    // until 65000. An action in between is answered with Timeout; after that the poll has closed
    // the exchange.
    tx->window_end_ms = im->now_ms + timeout_ms;
    tx->deadline_ms = tx->window_end_ms + kTimedGraceMs;
    size_t out = 0;
    // The controller waits for this success before it sends its write or invoke on the same
    // exchange, so without it the transaction is pointless and ends.
    if(matter_im_status_response_encode(MATTER_IM_SUCCESS, im->message, kMessageCap, &out) != MatterImStatusOk ||
       !send(im, ex, MATTER_IM_STATUS_RESPONSE, im->message, out)) {
        tx_end(im, tx);
    }
}

void on_request(MatterInteraction* im, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* payload,
                size_t len) {
    MatterImSubject subject;
    // Called for exchanges without a transaction, so the subject is built from the session.
    // Messages of a running interaction use the subject stored in it.
    subject_of(im, matter_exchange_session(ex), &subject);
    switch(h->opcode) {
    case MATTER_IM_READ_REQUEST: on_read(im, ex, subject, payload, len); return;
    case MATTER_IM_SUBSCRIBE_REQUEST: on_subscribe(im, ex, subject, payload, len); return;
    case MATTER_IM_WRITE_REQUEST: on_write(im, ex, subject, payload, len, false, nullptr); return;
    case MATTER_IM_INVOKE_REQUEST: on_invoke(im, ex, subject, payload, len, false); return;
    case MATTER_IM_TIMED_REQUEST: on_timed(im, ex, subject, payload, len); return;
    case MATTER_IM_STATUS_RESPONSE:
        /* An answer to an interaction that is over. */
        close_exchange(im, ex);
        return;
    default:
        KELO_LOG_D(TAG, "Unexpected message 0x%02x", h->opcode);
        answer_status(im, ex, Status::InvalidAction);
        return;
    }
}

void on_transaction_message(MatterInteraction* im, Transaction* tx, const MatterProtocolHeader* h,
                            const uint8_t* payload, size_t len) {
    MatterExchange* ex = tx->ex;
    if(tx->kind == TxKind::Timed) {
        // The added 1 keeps the last millisecond inside the window: with the end at 60000, an
        // action at 60000 is in time and one at 60001 is late.
        const bool expired = due(tx->window_end_ms + 1, im->now_ms);
        const MatterImSubject subject = tx->subject;
        // The exchange and the subject were copied first because this frees tx. The user pointer
        // has to be clear before on_write runs, as a chunked write opens a transaction of its own
        // on this exchange.
        tx_detach(im, tx);
        if(h->opcode != MATTER_IM_WRITE_REQUEST && h->opcode != MATTER_IM_INVOKE_REQUEST) {
            answer_status(im, ex, Status::InvalidAction);
        } else if(expired) {
            answer_status(im, ex, Status::Timeout);
        } else if(h->opcode == MATTER_IM_WRITE_REQUEST) {
            on_write(im, ex, subject, payload, len, true, nullptr);
        } else {
            on_invoke(im, ex, subject, payload, len, true);
        }
        return;
    }
    if(tx->kind == TxKind::ChunkedWrite) {
        if(h->opcode != MATTER_IM_WRITE_REQUEST) {
            tx_detach(im, tx);
            answer_status(im, ex, Status::InvalidAction);
            return;
        }
        // The subject is passed by reference and lies inside tx, which on_write may free. on_write
        // therefore has to be done with it before it ends the transaction.
        on_write(im, ex, tx->subject, payload, len, tx->timed, tx);
        return;
    }
    /* A report's chunk waits for the peer's StatusResponse. */
    uint8_t status = MATTER_IM_FAILURE;
    // The status starts as a failure, so a message of another kind or one that cannot be decoded
    // counts as a refusal. For a subscription that ends the subscription, not just the report.
    if(h->opcode != MATTER_IM_STATUS_RESPONSE || matter_im_status_response_decode(payload, len, &status) != MatterImStatusOk ||
       status != MATTER_IM_SUCCESS) {
        if(tx->sub) {
            sub_drop(im, tx->sub, status == MATTER_IM_INVALID_SUBSCRIPTION ? "the controller forgot it"
                                                                             : "the controller refused a report");
        } else {
            tx_end(im, tx);
        }
        return;
    }
    if(!tx->final_sent) {
        if(!send_chunk(im, tx)) {
            if(tx->sub) {
                sub_drop(im, tx->sub, "report not sent");
            } else {
                tx_end(im, tx);
            }
        } else if(tx->kind == TxKind::Read && tx->final_sent) {
            // The last chunk of a read asks for no answer, so there is nothing left to wait for.
            tx_end(im, tx);
        }
        return;
    }
    if(tx->kind == TxKind::Priming) {
        finish_priming(im, tx);
        return;
    }
    // The report is confirmed. This clears the subscription's tx, and the poll may start the next
    // report when one is due.
    tx_end(im, tx);
}

}  // namespace

MatterInteraction* matter_interaction_alloc(const MatterInteractionConfig* config) {
    kelo_check(config != nullptr && config->node != nullptr);
    MatterInteraction* im = (MatterInteraction*)calloc(1, sizeof *im);
    im->config = *config;
    im->message = (uint8_t*)malloc(kMessageCap);
    im->value = (uint8_t*)malloc(kValueCap);
    im->store = (uint8_t*)malloc(kStoreValueMax);
    im->fields = (uint8_t*)malloc(MATTER_IM_REPLY_FIELDS_MIN);
    // The listener keeps the im pointer until matter_interaction_free takes it away.
    emberAfSetDataVersionListener(version_changed, im);
    return im;
}

void matter_interaction_free(MatterInteraction* im) {
    if(im == nullptr) return;
    // First, so that no version change reaches a server that is being torn down. Subscriptions
    // follow and end their own transactions, then come the remaining transactions, which still
    // close exchanges through the node, so the node has to exist until this returns. The buffers
    // go last.
    emberAfSetDataVersionListener(nullptr, nullptr);
    for(Subscription* sub : im->subs) {
        if(sub) sub_free(im, sub);
    }
    for(Transaction* tx : im->txs) {
        if(tx) tx_end(im, tx);
    }
    free(im->message);
    free(im->value);
    free(im->store);
    free(im->fields);
    free(im);
}

void matter_interaction_register(MatterInteraction* im, const MatterImClusterHandler* handler) {
    kelo_check(im != nullptr && handler != nullptr);
    // handler_of returns the first match, so a second handler for the same cluster would have no
    // effect. The pointer itself is stored, which means that the handler has to live as long as
    // the server.
    kelo_check(handler_of(im, handler->cluster) == nullptr, "interaction: a second handler for one cluster");
    kelo_check(im->handler_count < kHandlersMax, "interaction: too many cluster handlers");
    im->handlers[im->handler_count++] = handler;
}

void matter_interaction_on_message(MatterInteraction* im, MatterNode* node, MatterExchange* ex,
                                   const MatterProtocolHeader* header, const uint8_t* payload, size_t len,
                                   uint32_t now_ms) {
    kelo_check(im != nullptr && node == im->config.node && ex != nullptr && header != nullptr);
    kelo_check(payload != nullptr || len == 0);
    im->now_ms = now_ms;
    const MatterSessionHandle session = matter_exchange_session(ex);
    // Messages of another protocol or outside a secure session get no answer; their exchange is
    // just closed.
    if(header->protocol_id != MATTER_PROTOCOL_INTERACTION_MODEL || header->has_vendor ||
       !matter_sessions_is_secure(sessions(im), session)) {
        close_exchange(im, ex);
        return;
    }
    im->current = session;
    // An exchange that already has a transaction carries the next step of that interaction. Any
    // other one starts with a request.
    if(Transaction* tx = tx_of_exchange(im, ex)) {
        on_transaction_message(im, tx, header, payload, len);
    } else {
        on_request(im, ex, header, payload, len);
    }
    im->current = MATTER_SESSION_NONE;
}

// Ends what has timed out, starts the reports that are due, and returns the number of milliseconds
// until it wants to be called again, or MATTER_EXCHANGE_NO_DEADLINE if nothing is pending.
uint32_t matter_interaction_poll(MatterInteraction* im, uint32_t now_ms) {
    kelo_check(im != nullptr);
    im->now_ms = now_ms;
    // Timeouts come before the subscriptions, so the slots and exchanges they release are
    // available for reports in the same call. Ending a transaction empties its slot, and the loop
    // reads each slot as it gets there.
    for(Transaction* tx : im->txs) {
        if(tx == nullptr || !due(tx->deadline_ms, now_ms)) continue;
        if(tx->kind == TxKind::Timed) {
            /* Nothing came in the window or soon after: the exchange ends. */
            tx_end(im, tx);
        } else if(tx->sub) {
            sub_drop(im, tx->sub, "no answer to a report");
        } else {
            tx_end(im, tx);
        }
    }
    uint32_t next = MATTER_EXCHANGE_NO_DEADLINE;
    auto at = [&](uint32_t ms) {
        if(ms < next) next = ms;
    };
    for(Subscription* sub : im->subs) {
        // A subscription still being primed has no schedule yet; the deadline of its transaction
        // covers it.
        if(sub == nullptr || !sub->active) continue;
        if(!session_alive(im, sub)) {
            sub_drop(im, sub, "its session is gone");
            continue;
        }
        // One report at a time per subscription. Changes stay in dirty until the one in flight is
        // over.
        if(sub->tx) continue;
        const bool changed = sub->dirty.all || sub->dirty.count > 0;
        // With a last report at 10000, min_s 1 and max_s 60, a change is reported from 11000 on,
        // and without one a keep-alive goes out at 70000.
        const uint32_t min_at = sub->last_ms + sub->min_s * 1000u;
        const uint32_t max_at = sub->last_ms + sub->max_s * 1000u;
        if((changed && due(min_at, now_ms)) || due(max_at, now_ms)) {
            start_report(im, sub);
            /* Every exchange was busy: try again soon. */
            bool alive = false;
            // start_report may have freed the subscription. The pointer is therefore only compared
            // with the table, and sub->tx is read after it was found there.
            for(Subscription* s : im->subs) alive = alive || s == sub;
            if(alive && sub->tx == nullptr) at(kRetryMs);
            continue;
        }
        if(changed) at(until(min_at, now_ms));
        at(until(max_at, now_ms));
    }
    // Runs last, so the deadlines of reports started in this call count as well.
    for(Transaction* tx : im->txs) {
        if(tx) at(until(tx->deadline_ms, now_ms));
    }
    return next;
}

void matter_interaction_fabric_removed(MatterInteraction* im, uint8_t fabric_index) {
    kelo_check(im != nullptr);
    // Dropping a subscription also ends its report, and the second loop then finds the reads,
    // timed windows and chunked writes that remain.
    for(Subscription* sub : im->subs) {
        if(sub && sub->subject.fabricIndex == fabric_index) sub_drop(im, sub, "its fabric was removed");
    }
    for(Transaction* tx : im->txs) {
        // kUndefinedFabricIndex names no fabric, so interactions of subjects without one are left
        // running.
        if(tx && tx->subject.fabricIndex == fabric_index && fabric_index != kUndefinedFabricIndex) tx_end(im, tx);
    }
}

void matter_interaction_session_closed(MatterInteraction* im, MatterSessionHandle session) {
    kelo_check(im != nullptr);
    for(Subscription* sub : im->subs) {
        if(sub && sub->session == session) sub_drop(im, sub, "its session closed");
    }
    // Ends interactions that belong to no subscription. Their exchanges are on a session that is
    // gone, and the handle may soon stand for another peer.
    for(Transaction* tx : im->txs) {
        if(tx && tx->session == session) tx_end(im, tx);
    }
}

MatterSessionHandle matter_interaction_current_session(const MatterInteraction* im) {
    kelo_check(im != nullptr);
    // Set while a message is being handled, so that cluster code called from there can ask whose
    // message it is. matter_interaction_on_message resets it to MATTER_SESSION_NONE afterwards.
    return im->current;
}

size_t matter_interaction_subscription_count(const MatterInteraction* im) {
    kelo_check(im != nullptr);
    size_t n = 0;
    // Counts a subscription once it is primed and answered, so this can be lower than the number
    // of slots in use that on_subscribe checks against its limit.
    for(const Subscription* sub : im->subs) n += sub && sub->active;
    return n;
}
