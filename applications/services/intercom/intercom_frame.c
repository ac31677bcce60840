/*
 * Builds and checks link frames with one CRC routine, so sender and receiver agree on what is
 * covered: the three header bytes and the payload in use, not the rest of the frame.
 */
#include "intercom/intercom_frame.h"

#include <string.h>

const char* const intercom_channel_names[INTERCOM_CHANNEL_COUNT] = {
    "Input",
    "Wifi",
    "WifiData",
    "StatusLights",
    "Cli",
    "Ble",
    "CryptoBackup",
    "TlsCrypto",
    "Matter",
    "SlInfo",
    "Debug",
};

uint16_t intercom_crc16(uint16_t crc, const void* data, size_t size) {
    const uint8_t* bytes = data;
    /* Byte-wise form of x^16 + x^2 + x + 1: the top byte's contribution is x, x<<1, x<<2. */
    for(size_t i = 0; i < size; i++) {
        uint16_t x = (uint16_t)(bytes[i] ^ (crc >> 8));
        /* The first two bytes of a heartbeat frame, from crc 0: 0x0B gives 0x0B ^ 0x16 ^ 0x2C =
           0x0031, then 0x02 gives 0x0E ^ 0x3100 = 0x310E. */
        crc = (uint16_t)(x ^ (x << 1) ^ (x << 2) ^ (crc << 8));
    }
    return crc;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    return intercom_crc16(0, frame, INTERCOM_FRAME_HEADER_SIZE + (size_t)frame->data_size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    /* Size first: the CRC must never read past the payload. */
    if(frame->data_size > INTERCOM_FRAME_DATA_SIZE_MAX) {
        return false;
    }
    return frame->check == intercom_frame_get_checksum(frame);
}

size_t intercom_build_frame(
    IntercomFrame* frame,
    uint8_t channel_id,
    const void* data,
    size_t data_size) {
    size_t taken = data_size < INTERCOM_FRAME_DATA_SIZE_MAX ? data_size :
                                                              INTERCOM_FRAME_DATA_SIZE_MAX;
    /* An empty payload may come with NULL data, which memcpy must not be given even for zero
       bytes. */
    if(taken > 0) {
        memcpy(frame->data, data, taken);
    }
    frame->channel_id = channel_id;
    frame->data_size = (uint16_t)taken;
    /* Computed last, since it covers the channel and size just written. */
    frame->check = intercom_frame_get_checksum(frame);
    return taken;
}
