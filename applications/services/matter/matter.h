/* The Matter device: the Matter stack run on this co-processor and bridged to the host over
 * the host link's Matter channel (8; matter_frame.h has the wire format). The host starts the
 * stack with its Initialization frame (within 5 s), and exchanges the switch state, its
 * start-up mode, commissioning and factory-reset requests with it; the device reports state
 * changes made by controllers, commissioning progress, the pairing codes and the fabric count.
 * Pairing codes and the passcode go to the host only, never to the log. */
#pragma once

#include <stdint.h>

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The service of the services table (thread "MatterSrv", the Matter thread): starts the stack
 * and runs its event loop for ever. */
int32_t matter_srv(void* arg);

KELO_EXTERN_C_END
