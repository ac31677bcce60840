/* The interaction server's handler types and the CASE responder's fabric record, as the
 * commissioning module plugs into them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter_case.h"
#include "matter_interaction.h"

/* The CASE responder's record of a fabric; matter_case.h declares it (with
 * MATTER_CASE_MAX_CATS) once the responder is in the tree, and this copy goes then. */
#ifndef MATTER_CASE_MAX_CATS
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
#endif
