/* The host link's wire format, shared by the firmware's link module and the host-side peer:
 * the 1024-byte frame, the channel numbers, the meta frame and the frame check (CRC-16).
 *
 * Everything on the wire is packed and little-endian. Framing has no markers: both sides
 * count 1024 bytes from the end of the revision handshake, so a frame's layout must never
 * change size. Pure data and pure functions only: no kernel, no allocation, no logging, so
 * host code can link it unchanged. Argument checks are the callers' (the firmware checks
 * misuse, the host validates what it sends). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the host link's frames are little-endian and are read in place"
#endif

#define INTERCOM_FRAME_SIZE 1024
/* Bytes of payload a frame can carry; longer payloads are split over several frames. */
#define INTERCOM_FRAME_DATA_SIZE_MAX 1019
/* Channels 0 to 10; channel 11 (IntercomChannelIdMax) is the link's own meta channel. */
#define INTERCOM_CHANNEL_COUNT 11

/* Logical channels, one byte on the wire. */
typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11, /* the meta channel */
} IntercomChannelId;

/* One frame, identical in both directions. Bytes of `data` beyond `data_size` are not
 * covered by `check` and carry no meaning. */
typedef struct __attribute__((packed)) {
    uint8_t channel_id; /* IntercomChannelId */
    uint16_t data_size; /* meaningful payload bytes, 0 to INTERCOM_FRAME_DATA_SIZE_MAX */
    uint8_t data[INTERCOM_FRAME_DATA_SIZE_MAX];
    uint16_t check; /* CRC-16 over bytes 0 to 3 + data_size - 1; always at offset 1022 */
} IntercomFrame;

#define INTERCOM_FRAME_HEADER_SIZE 3
#define INTERCOM_FRAME_CHECK_OFFSET 1022

/* Meta frames: channel IntercomChannelIdMax, data_size 2. */
typedef enum {
    IntercomMetaFrameTypeChannelReady = 0, /* the sender has opened a channel */
    IntercomMetaFrameTypeHeartbeat = 1,
    IntercomMetaFrameTypeMax = 2, /* bound, never sent */
} IntercomMetaFrameType;

typedef struct __attribute__((packed)) {
    uint8_t type; /* IntercomMetaFrameType */
    union {
        struct __attribute__((packed)) {
            uint8_t channel_id; /* ChannelReady: the channel opened, 0 to 10 */
        } channel_ready;
        uint8_t heartbeat_reserved; /* Heartbeat: 0 */
    };
} IntercomMetaFrame;

#define INTERCOM_META_FRAME_SIZE 2

#ifdef __cplusplus
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "frame is 1024 bytes on the wire");
static_assert(offsetof(IntercomFrame, data) == INTERCOM_FRAME_HEADER_SIZE, "payload at 3");
static_assert(offsetof(IntercomFrame, check) == INTERCOM_FRAME_CHECK_OFFSET, "check at 1022");
static_assert(sizeof(IntercomMetaFrame) == INTERCOM_META_FRAME_SIZE, "meta payload is 2 bytes");
#else
_Static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "frame is 1024 bytes on the wire");
_Static_assert(offsetof(IntercomFrame, data) == INTERCOM_FRAME_HEADER_SIZE, "payload at 3");
_Static_assert(offsetof(IntercomFrame, check) == INTERCOM_FRAME_CHECK_OFFSET, "check at 1022");
_Static_assert(sizeof(IntercomMetaFrame) == INTERCOM_META_FRAME_SIZE, "meta payload is 2 bytes");
#endif

/* Log names of channels 0 to 10, indexed by channel id ("Input", "Wifi", ...). */
extern const char* const intercom_channel_names[INTERCOM_CHANNEL_COUNT];

/* CRC-16, polynomial 0x0007, most significant bit first, no reflection, no final XOR,
 * continued from `crc` (start with 0). "123456789" gives 0xEF6F. */
uint16_t intercom_crc16(uint16_t crc, const void* data, size_t size);

/* The check of `frame` as it should be: the CRC over the header and the first `data_size`
 * payload bytes. `data_size` must not exceed INTERCOM_FRAME_DATA_SIZE_MAX. */
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

/* True when `data_size` is at most INTERCOM_FRAME_DATA_SIZE_MAX and `check` matches. */
bool intercom_frame_is_valid(const IntercomFrame* frame);

/* Fills `frame` with up to INTERCOM_FRAME_DATA_SIZE_MAX bytes of `data` for `channel_id` and
 * its check; the bytes of `data` beyond the payload keep what they held. Returns the number of
 * payload bytes taken. */
size_t intercom_build_frame(
    IntercomFrame* frame,
    uint8_t channel_id,
    const void* data,
    size_t data_size);

#ifdef __cplusplus
}
#endif
