/* Crypto backup: the host backs up, restores and wipes the key-storage area over host-link
 * channel 6 (crypto_backup_protocol.h has the wire format).
 *
 * The channel carries no authentication of its own: its only peer is the device's own main
 * processor on the board's UART, which owns the device. The backup works on a read-only store
 * too: protection guards against provisioning mistakes, not against the host. */
#pragma once

#include "crypto_backup/crypto_backup_protocol.h"
#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* The start-up hook: opens channel 6. Each command then runs in a short-lived thread
 * "CryptoBackup", one at a time, in arrival order. */
void crypto_backup_server_init(void);

KELO_EXTERN_C_END
