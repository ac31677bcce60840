/* The command line over the host link: the host opens a terminal on the command-line channel
 * and this service runs one shell for it, carrying keystrokes in and terminal output back.
 * One connection exists at a time.
 *
 * Every host-link frame on the channel carries one message: a status byte (type in bits
 * 7..6, payload length 0..63 in bits 5..0) and the payload. Spawn (host to device, no
 * payload) opens a connection, Disconnect (either way, no payload) ends it, Data (either way,
 * 1..63 bytes) carries terminal bytes. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

#define RECORD_CLI_INTERCOM "cli_intercom"

#define CLI_INTERCOM_PAYLOAD_MAX 63

typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
    CliIntercomMessageTypeMAX = 3, /* not a message */
} CliIntercomMessageType;

static inline uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length) {
    return (uint8_t)(((uint8_t)type << 6) | (length & 0x3F));
}

static inline void cli_intercom_parse_status(uint8_t status, CliIntercomMessageType* type, uint8_t* length) {
    *type = (CliIntercomMessageType)(status >> 6);
    *length = status & 0x3F;
}

typedef struct CliIntercom CliIntercom;

/* The service thread "CliIntercomSrv": builds the service and runs its loop for ever. */
int32_t cli_intercom_srv(void* context);

/* The greeting printed by every shell of the service. */
void cli_main_motd(void* context);

KELO_EXTERN_C_END
