/*
 * A gate is a flag and a counter behind a mutex. The test reads and sets the flag under one lock,
 * so when several threads test a once-only gate together, a single one passes until the reset.
 * Init has to come first, since the other calls check for the lock it allocates.
 */
#include <stdarg.h>
#include <stdio.h>

#include "ble_debug_canary_i.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"

void ble_debug_canary_init(BleDebugCanary* canary, BleCanaryType type) {
    kelo_check(canary);
    canary->state = false;
    canary->type = type;
    canary->hit_count = 0;
    canary->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
}

void ble_debug_canary_deinit(BleDebugCanary* canary) {
    kelo_check(canary && canary->lock);
    kelo_mutex_free(canary->lock);
    canary->lock = NULL;
}

bool ble_debug_canary_test(BleDebugCanary* canary) {
    kelo_check(canary && canary->lock);
    kelo_check(kelo_mutex_acquire(canary->lock, KeloWaitForever) == KeloStatusOk);
    bool pass = canary->type == BleCanaryTypeHitAlways || !canary->state;
    if(pass) {
        canary->state = true;
        canary->hit_count++;
    }
    kelo_mutex_release(canary->lock);
    return pass;
}

void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...) {
    /* Tested before any formatting, so a closed gate costs no vsnprintf and no stack text. */
    if(!ble_debug_canary_test(canary)) return;
    char text[96];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    KELO_LOG_W(tag, "%s", text);
}

void ble_debug_canary_reset(BleDebugCanary* canary) {
    kelo_check(canary && canary->lock);
    kelo_check(kelo_mutex_acquire(canary->lock, KeloWaitForever) == KeloStatusOk);
    canary->state = false;
    canary->hit_count = 0;
    kelo_mutex_release(canary->lock);
}
