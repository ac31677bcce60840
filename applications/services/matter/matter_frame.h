/* The Matter channel's wire format (host-link channel 8), shared by the firmware's Matter
 * service and the host tool: one 538-byte frame in each host-link frame, in both directions.
 *
 * Little-endian and packed. Bytes beyond the payload of a frame's type are 0 in every frame
 * the device sends. Pure data only, so host code uses it as is. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_FRAME_SIZE 538u
#define MATTER_FRAME_PAYLOAD_SIZE 536u
#define MATTER_HW_VERSION_STR_SIZE 20u /* zero-terminated text */
#define MATTER_CD_SIZE_MAX 512u        /* bytes of a certification declaration */
#define MATTER_QR_CODE_SIZE 256u       /* zero-terminated text */
#define MATTER_MANUAL_CODE_SIZE 27u    /* zero-terminated text, hyphenated */

typedef enum {
    MatterIntercomFrameTypeInitialization = 0,    /* host to device */
    MatterIntercomFrameTypeBackendReady = 1,      /* device to host */
    MatterIntercomFrameTypeSwitchState = 2,       /* both */
    MatterIntercomFrameTypeSwitchStartupMode = 3, /* host to device */
    MatterIntercomFrameTypeReset = 4,             /* host to device */
    MatterIntercomFrameTypeCommission = 5,        /* host to device */
    MatterIntercomFrameTypePairingCodes = 6,      /* device to host */
    MatterIntercomFrameTypeCommissionStatus = 7,  /* device to host */
    MatterIntercomFrameTypeFabricCountUpdate = 8, /* device to host */
    MatterIntercomFrameTypeMax = 9,               /* bound */
} MatterIntercomFrameType;

typedef enum {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
    MatterSwitchStateMax = 3,
} MatterSwitchState;

typedef enum {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3, /* the state before the restart */
    MatterSwitchStartupModeMAX = 4,
} MatterSwitchStartupMode;

typedef enum {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
    MatterCommissioningStatusMAX = 4,
} MatterCommissioningStatus;

typedef struct __attribute__((packed)) {
    uint8_t data[MATTER_CD_SIZE_MAX];
    uint16_t length; /* bytes of data that count, at most 512 */
} MatterCertificationDeclaration;

typedef struct __attribute__((packed)) {
    uint8_t hardware_version_num;
    char hardware_version_str[MATTER_HW_VERSION_STR_SIZE];
    uint8_t reserved;
    MatterCertificationDeclaration cd;
} MatterInitializationPayload;

typedef struct __attribute__((packed)) {
    uint8_t success; /* bool: both codes were generated */
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
} MatterPairingCodesPayload;

typedef struct __attribute__((packed)) {
    uint8_t type; /* MatterIntercomFrameType */
    uint8_t reserved;
    union __attribute__((packed)) {
        MatterInitializationPayload initialization;
        uint8_t state;        /* SwitchState: MatterSwitchState */
        uint8_t mode;         /* SwitchStartupMode: MatterSwitchStartupMode */
        MatterPairingCodesPayload pairing_codes;
        uint8_t status;       /* CommissionStatus: MatterCommissioningStatus */
        uint8_t fabric_count; /* FabricCountUpdate */
        uint8_t payload[MATTER_FRAME_PAYLOAD_SIZE];
    };
} MatterIntercomFrame;

#ifdef __cplusplus
}
#define MATTER_STATIC_ASSERT static_assert
#else
#define MATTER_STATIC_ASSERT _Static_assert
#endif

MATTER_STATIC_ASSERT(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE, "a Matter frame is 538 bytes");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.hardware_version_str) == 3, "hw string at 3");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.cd.data) == 24, "declaration at 24");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, initialization.cd.length) == 536, "its length at 536");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, state) == 2, "state at 2");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, pairing_codes.qr_code) == 3, "QR code at 3");
MATTER_STATIC_ASSERT(offsetof(MatterIntercomFrame, pairing_codes.manual_code) == 259, "manual code at 259");
