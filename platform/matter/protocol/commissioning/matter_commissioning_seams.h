/* The interaction server's handler types and the CASE responder's fabric record, as the
 * commissioning module plugs into them. These are the shapes the interaction and CASE modules
 * publish; this header stands in for theirs until both are in the tree. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "access/Privilege.h"
#include "app/ConcreteAttributePath.h"
#include "app/InteractionModel.h"
#include "lib/core/DataModelTypes.h"
#include "matter_tlv.h"
#include "protocols/interaction_model/StatusCode.h"

namespace chip {
namespace app {

/* An attribute path of a write, with the list operation the write carries. */
struct ConcreteDataAttributePath : ConcreteAttributePath {
    enum class ListOperation : uint8_t { NotList, ReplaceAll, ReplaceItem, DeleteItem, AppendItem };
    constexpr ConcreteDataAttributePath() = default;
    constexpr ConcreteDataAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                                        ListOperation op = ListOperation::NotList)
        : ConcreteAttributePath(endpoint, cluster, attribute), mListOp(op) {}
    ListOperation mListOp = ListOperation::NotList;
};

}  // namespace app
}  // namespace chip

/* What a command handler answers: a status, or a response command with its fields. */
struct MatterImCommandReply {
    chip::Protocols::InteractionModel::Status status;
    bool has_cluster_status;
    uint8_t cluster_status;
    bool has_response;
    chip::CommandId response_command;
    uint8_t* fields; /* the response's CommandFields, one anonymous structure; owned by the server */
    size_t fields_cap;
    size_t fields_len;
};

/* One cluster served at TLV level. Each callback returns false for what it does not serve. */
struct MatterImClusterHandler {
    chip::ClusterId cluster;
    void* context;
    bool (*read)(void* ctx, const chip::Access::SubjectDescriptor& subject, const chip::app::ConcreteAttributePath& path,
                 bool fabric_filtered, MatterTlvWriter* w, MatterTlvTag tag,
                 chip::Protocols::InteractionModel::Status* status);
    bool (*write)(void* ctx, const chip::Access::SubjectDescriptor& subject,
                  const chip::app::ConcreteDataAttributePath& path, const uint8_t* tlv, size_t len,
                  chip::Protocols::InteractionModel::Status* status);
    bool (*invoke)(void* ctx, const chip::Access::SubjectDescriptor& subject, const chip::app::ConcreteCommandPath& path,
                   const uint8_t* fields, size_t len, MatterImCommandReply* reply);
};

/* A fabric as CASE needs it; the certificates (TLV) stay valid until the call returns. */
typedef struct {
    uint8_t fabric_index;
    uint64_t fabric_id;
    uint64_t node_id;
    uint8_t ipk[16];
    uint8_t root_public_key[65];
    const uint8_t* noc;
    size_t noc_len;
    const uint8_t* icac;
    size_t icac_len; /* 0 if none */
    const uint8_t* rcac;
    size_t rcac_len;
} MatterCaseFabric;
