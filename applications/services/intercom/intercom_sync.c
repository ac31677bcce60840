#include "intercom_i.h"

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "version/version.h"

#define TAG "IntercomSync"

const char* intercom_get_version_string(void) {
    return version_get_githash(version_get());
}

uint32_t intercom_sync_get_timeout_left(uint32_t start_time) {
    uint32_t elapsed = kelo_get_tick() - start_time;
    return elapsed >= INTERCOM_SYNC_TIMEOUT_MS ? 0 : INTERCOM_SYNC_TIMEOUT_MS - elapsed;
}

/* The host asserts its RTS (our CTS low) when it is ready to receive; a line that only
 * flickers low (noise, a host in reset with a floating RTS) never builds up confidence. */
bool intercom_sync_wait_for_other_side(KeloHalSerialHandle* serial, uint32_t start_time) {
    uint32_t confidence = 0;
    while(intercom_sync_get_timeout_left(start_time) > 0) {
        if(!kelo_hal_serial_get_pin_state(serial, KeloHalSerialPinCts)) {
            confidence++;
        } else if(confidence > 0) {
            confidence--;
        }
        if(confidence >= INTERCOM_SYNC_CONFIDENCE) return true;
        /* on the next tick: a delay in milliseconds would add a tick to each period */
        kelo_delay_tick(kelo_ms_to_ticks(INTERCOM_SYNC_SAMPLE_PERIOD_MS));
    }
    KELO_LOG_E(TAG, "No presence signal from the other side");
    return false;
}

bool intercom_sync_send_char(KeloHalSerialHandle* serial, char ch, uint32_t start_time) {
    uint8_t byte = (uint8_t)ch;
    if(kelo_hal_serial_tx(serial, &byte, 1, intercom_sync_get_timeout_left(start_time)) != 1) return false;
    return kelo_hal_serial_tx_wait_complete(serial, intercom_sync_get_timeout_left(start_time));
}

/* Bytes other than `ch` are line noise before the echo and are discarded. */
bool intercom_sync_wait_for_char(KeloHalSerialHandle* serial, char ch, uint32_t start_time) {
    while(intercom_sync_get_timeout_left(start_time) > 0) {
        if(kelo_hal_serial_rx_available(serial) && kelo_hal_serial_rx(serial) == (uint8_t)ch) return true;
    }
    return false;
}

bool intercom_sync_do_handshake(KeloHalSerialHandle* serial, uint32_t start_time) {
    for(const char* ch = intercom_get_version_string(); *ch; ch++) {
        if(!intercom_sync_send_char(serial, *ch, start_time) || !intercom_sync_wait_for_char(serial, *ch, start_time)) {
            KELO_LOG_E(TAG, "Handshake failure, possible version mismatch");
            return false;
        }
    }
    return true;
}

bool intercom_sync_serial(KeloHalSerialHandle* serial) {
    uint32_t start_time = kelo_get_tick();
    return intercom_sync_wait_for_other_side(serial, start_time) && intercom_sync_do_handshake(serial, start_time);
}
