/* A log-once gate: a warning that would repeat on every retry of a connection is logged the
 * first time only, until the gate is reset (at the next connection). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo/core/base.h"
#include "kelo/core/mutex.h"

KELO_EXTERN_C_BEGIN

typedef enum {
    BleCanaryTypeHitOnce = 0,   /* passes once until reset */
    BleCanaryTypeHitAlways = 1, /* always passes */
} BleCanaryType;

typedef struct {
    bool state;
    BleCanaryType type;
    uint32_t hit_count;
    KeloMutex* lock;
} BleDebugCanary;

void ble_debug_canary_init(BleDebugCanary* canary, BleCanaryType type);
void ble_debug_canary_deinit(BleDebugCanary* canary);
/* Whether the gate passes; a pass marks it hit and counts it. */
bool ble_debug_canary_test(BleDebugCanary* canary);
/* A warning with `tag`, when the gate passes. */
void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...)
    KELO_PRINTF_FORMAT(3, 4);
void ble_debug_canary_reset(BleDebugCanary* canary);

KELO_EXTERN_C_END
