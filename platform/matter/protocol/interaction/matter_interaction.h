/* The interaction-model server: Read, Write, Invoke, Subscribe and Timed requests from
 * controllers on secure sessions, answered from the attribute store and the cluster logic
 * (app/InteractionModel.h), with the reports of subscriptions.
 *
 *   node.on_message ─▶ matter_interaction_on_message ─▶ subject (PASE: Administer; CASE: the
 *        ACL's grant through config.privilege) ─▶ paths expanded over the composition ─▶
 *        cluster handler (TLV) or attribute store (store bytes <-> TLV) ─▶ report / response
 *   timer ─▶ matter_interaction_poll ─▶ changed data versions and keep-alives ─▶ reports
 *
 * Values cross between TLV and the store's bytes by the attribute's type; lists and the
 * structures of the root clusters are known to the server; a cluster whose attributes or
 * commands need TLV-level handling (certificates, access control entries, fabric-scoped
 * lists) registers a MatterImClusterHandler, asked first.
 *
 * Every request is outside input: a malformed one gets a status (InvalidAction and the like),
 * never a crash. Time is the caller's (milliseconds), as in the exchange layer. All calls run
 * on the Matter thread with the stack lock held. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "access/Privilege.h"
#include "app/ConcreteAttributePath.h"
#include "app/InteractionModel.h"
#include "lib/core/DataModelTypes.h"
#include "matter_exchange.h"
#include "matter_message.h"
#include "matter_node.h"
#include "matter_session.h"
#include "matter_tlv.h"
#include "protocols/interaction_model/StatusCode.h"

/* Who asks: built from the session (PASE: auth mode kPase, the fabric the fail-safe's AddNOC
 * made or 0, privilege Administer; CASE: kCase, the peer's node id and fabric, the privilege
 * the access control grants on the target). */
using MatterImSubject = chip::Access::SubjectDescriptor;

/* Subscriptions the server keeps per fabric, and in all. */
#define MATTER_IM_SUBSCRIPTIONS_PER_FABRIC 3
#define MATTER_IM_SUBSCRIPTIONS_MAX 8
/* The smallest buffer a handler's command reply gets. */
#define MATTER_IM_REPLY_FIELDS_MIN 1024

/* A command's answer, filled by a handler's invoke. */
struct MatterImCommandReply {
    chip::Protocols::InteractionModel::Status status; /* Success by default */
    bool has_cluster_status;
    uint8_t cluster_status;
    /* A response command instead of a status: its id, and its CommandFields structure as one
     * TLV element (any tag) in fields[0 .. fields_len). */
    bool has_response;
    chip::CommandId response_command;
    uint8_t* fields;   /* owned by the server, valid only during the call */
    size_t fields_cap; /* at least MATTER_IM_REPLY_FIELDS_MIN */
    size_t fields_len;
};

/* The TLV-level logic of one cluster (the same handler serves the cluster on every endpoint).
 * Each callback may be null; a callback returning false hands the request to the attribute
 * store or the cluster logic behind app/InteractionModel.h. Access has been checked against
 * the required privilege before any callback runs. */
struct MatterImClusterHandler {
    chip::ClusterId cluster;
    void* context; /* passed to every callback */
    /* Writes ONE TLV element with `tag` into `w` (the attribute's value, lists as arrays) and
     * returns true; or sets *status to a failure (an AttributeStatusIB is reported instead;
     * nothing may have been written then). `fabric_filtered` as in the request: fabric-scoped
     * lists then hold only the subject's fabric's entries. */
    bool (*read)(void* context, const MatterImSubject& subject, const chip::app::ConcreteAttributePath& path,
                 bool fabric_filtered, MatterTlvWriter* w, MatterTlvTag tag,
                 chip::Protocols::InteractionModel::Status* status);
    /* `tlv` is one TLV element (the data of an AttributeDataIB, tag included): for a list the
     * whole list (path.mListOp ReplaceAll), or one item (AppendItem). Sets *status. */
    bool (*write)(void* context, const MatterImSubject& subject, const chip::app::ConcreteDataAttributePath& path,
                  const uint8_t* tlv, size_t len, chip::Protocols::InteractionModel::Status* status);
    /* `fields` is the CommandFields element (a structure, tag included; an empty structure
     * when the request had none). Fills `reply`. */
    bool (*invoke)(void* context, const MatterImSubject& subject, const chip::app::ConcreteCommandPath& path,
                   const uint8_t* fields, size_t len, MatterImCommandReply* reply);
};

struct MatterInteractionConfig {
    /* The node whose exchanges carry the reports of subscriptions (required). */
    MatterNode* node;
    void* access_context; /* passed to privilege and pase_fabric */
    /* The privilege the access control grants a CASE subject on (endpoint, cluster); null
     * grants nothing but what PASE holds (CASE requests are then refused). */
    chip::Access::Privilege (*privilege)(void* context, const MatterImSubject& subject, chip::EndpointId endpoint,
                                         chip::ClusterId cluster);
    /* The fabric a PASE session acts for (the one AddNOC added under the fail-safe), or 0.
     * May be null (always 0). */
    uint8_t (*pase_fabric)(void* context);
    /* Called when a subscribed cluster's data changed (possibly from inside a write or a
     * command): call matter_interaction_poll soon, from the Matter thread's own turn, not from
     * inside this call. May be null (changes wait for the next poll). */
    void (*wake)(void* context);
    void* wake_context;
};

struct MatterInteraction;

/* The config is copied. Registers itself with the attribute store for data-version changes;
 * one server at a time. */
MatterInteraction* matter_interaction_alloc(const MatterInteractionConfig* config);
/* Drops every subscription (no messages) and deregisters; before the node is freed (its
 * exchanges are closed). */
void matter_interaction_free(MatterInteraction* im);

/* Handlers are not copied: each must outlive the server. One per cluster; at most 16. */
void matter_interaction_register(MatterInteraction* im, const MatterImClusterHandler* handler);

/* A message of the interaction-model protocol (others close the exchange), with the shape of
 * MatterNodeDelegate.on_message: header and payload valid only during the call. */
void matter_interaction_on_message(MatterInteraction* im, MatterNode* node, MatterExchange* ex,
                                   const MatterProtocolHeader* header, const uint8_t* payload, size_t len,
                                   uint32_t now_ms);
/* Sends the reports that are due (changes past the min interval, keep-alives at the max
 * interval) and drops subscriptions whose report went unanswered. Milliseconds until the next
 * deadline, or MATTER_EXCHANGE_NO_DEADLINE. */
uint32_t matter_interaction_poll(MatterInteraction* im, uint32_t now_ms);

/* The fabric is gone: its subscriptions end (no messages). */
void matter_interaction_fabric_removed(MatterInteraction* im, uint8_t fabric_index);
/* The session is gone: its subscriptions and pending timed windows end (no messages). */
void matter_interaction_session_closed(MatterInteraction* im, MatterSessionHandle session);

/* The session of the message being handled (for a handler that needs more than the subject,
 * such as the attestation challenge); MATTER_SESSION_NONE outside a request. */
MatterSessionHandle matter_interaction_current_session(const MatterInteraction* im);
/* Subscriptions alive. */
size_t matter_interaction_subscription_count(const MatterInteraction* im);
