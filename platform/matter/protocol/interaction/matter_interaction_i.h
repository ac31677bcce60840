/* The interaction server's own pieces: attribute values between the store's bytes and TLV,
 * command fields to the bytes the cluster logic takes. Private to matter_interaction. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/InteractionModel.h"
#include "app/util/attribute-metadata.h"
#include "matter_interaction.h"
#include "matter_tlv.h"

namespace matter_im_server {

using chip::Protocols::InteractionModel::Status;

/* Largest value of one attribute in store bytes, and of one command's payload. */
constexpr size_t kStoreValueMax = 1024;

/* Writes the value of a readable attribute as one TLV element with `tag`: the globals and the
 * lists and structures the server knows from the store's bytes (read through
 * chip::app::ReadAttribute with `subject` into `scratch`), the rest by its type. */
Status read_value(const MatterImSubject& subject, const chip::app::ConcreteAttributePath& path,
                  const chip::app::EmberAfAttributeMetadata* meta, uint8_t* scratch, size_t scratch_size,
                  MatterTlvWriter* w, MatterTlvTag tag);

/* A written TLV element (any tag) as the store's bytes of a scalar or string attribute:
 * ConstraintError for a value of the wrong type, out of the type's range or too long, or a
 * null the attribute does not allow. */
Status value_to_store(const chip::app::EmberAfAttributeMetadata& meta, const uint8_t* tlv, size_t len, uint8_t* out,
                      size_t cap, size_t* out_len);

/* Whether the command's fields are known; if so its payload for chip::app::InvokeCommand:
 * InvalidCommand for a missing field or one of the wrong type or range. */
bool command_known(chip::ClusterId cluster, chip::CommandId command);
Status command_payload(const chip::app::ConcreteCommandPath& path, const uint8_t* fields, size_t len, uint8_t* out,
                       size_t cap, size_t* out_len);
/* For a command answered by a response command: its id and fields (one anonymous structure)
 * built from the cluster logic's status and the request's fields. False: answer the status. */
bool command_response(const chip::app::ConcreteCommandPath& path, chip::FabricIndex fabric, Status status,
                      const uint8_t* fields, size_t len, chip::CommandId* response, uint8_t* out, size_t cap,
                      size_t* out_len);

/* Commands that must come in a timed interaction. */
bool command_needs_timed(chip::ClusterId cluster, chip::CommandId command);

}  // namespace matter_im_server
