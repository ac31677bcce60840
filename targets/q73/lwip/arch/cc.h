/* lwIP's compiler and platform glue: the firmware's formatted output for diagnostics, the
 * crash report for failed assertions, the hardware random generator for lwIP's random
 * numbers. */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* A failed lwIP assertion ends the firmware with the assertion's text as the crash message. */
KELO_NORETURN void lwip_port_assert_failed(const char* message);
/* 32 random bits from the hardware generator. */
uint32_t lwip_port_rand(void);

KELO_EXTERN_C_END

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while(0)
#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert_failed(x)
#define LWIP_RAND() lwip_port_rand()
/* errno values for err_to_errno from the C library. */
#define LWIP_ERRNO_STDINCLUDE 1
