/* The shell command "crypto": provisions and inspects key storage (write, gen, gen_csr, read,
 * list, dump, wipe, protect). Every sub-command ends its output with "RET: 0" or "RET: 1",
 * which provisioning tools look for. Secret material (private, AES and HMAC keys, the Matter
 * attestation key) is shown as its type and length, never as bytes. */
#pragma once

#include "cli/cli.h"
#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

void crypto_command(PipeSide* pipe, KeloString* args, void* context);

KELO_EXTERN_C_END
