/* The Wi-Fi control channel's wire format (host-link channel 1), shared by the firmware's
 * Wi-Fi service and the host tool: a 100-byte request from the host, a 1016-byte response
 * from the device (the answer to a request, or unsolicited link information).
 *
 * Little-endian and packed, padding included. Pure data only, so host code uses it as is. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_REQUEST_SIZE 100u
#define WIFI_RESPONSE_SIZE 1016u
#define WIFI_SSID_FIELD_SIZE 34u      /* zero-terminated text */
#define WIFI_SSID_LENGTH_MAX 32u      /* bytes of an SSID */
#define WIFI_PASSPHRASE_FIELD_SIZE 64u /* zero-terminated, or 64 hexadecimal digits of key */
#define WIFI_SCAN_RESULTS_MAX 28u

typedef enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4, /* labels unsolicited link information; never a request */
    WifiRequestTypeForget = 5,
    WifiRequestTypeDeinit = 6,
    WifiRequestTypeMax = 7,
} WifiRequestType;

typedef enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9,
} WifiStatus;

typedef enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeMax = 8,
} WifiSecurityMode;

typedef enum {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
} WifiBackendState;

/* Bytes 1 to 99 of a request: what a Connect request carries. */
typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_FIELD_SIZE];
    char passphrase[WIFI_PASSPHRASE_FIELD_SIZE];
    uint8_t security_mode; /* WifiSecurityMode */
} WifiCredentials;
typedef WifiCredentials WifiConnectRequest;

typedef struct __attribute__((packed)) {
    uint8_t type; /* WifiRequestType */
    WifiConnectRequest connect;
} WifiRequest;

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_FIELD_SIZE]; /* zero-terminated */
    uint8_t security_mode;           /* WifiSecurityMode */
    uint8_t rssi;                    /* as the radio reports it: the magnitude in dBm */
} WifiScanResult;

typedef struct __attribute__((packed)) {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
} WifiScanResults;

typedef struct __attribute__((packed)) {
    uint8_t state; /* WifiBackendState */
    uint8_t bssid[6];
    uint8_t reserved;
    int32_t rssi; /* dBm */
    uint16_t channel;
    uint8_t reserved2[2];
} WifiBackendInfo;

typedef struct __attribute__((packed)) {
    uint8_t type;   /* the WifiRequestType answered, or WifiRequestTypeBackendInfo */
    uint8_t status; /* WifiStatus */
    uint8_t reserved[2];
    union __attribute__((packed)) {
        uint8_t hw_address[6];   /* Init */
        WifiScanResults scan;    /* Scan */
        WifiBackendInfo info;    /* BackendInfo */
        uint8_t payload[1012];
    };
} WifiResponse;

#ifdef __cplusplus
}
#define WIFI_STATIC_ASSERT static_assert
#else
#define WIFI_STATIC_ASSERT _Static_assert
#endif

WIFI_STATIC_ASSERT(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "request is 100 bytes");
WIFI_STATIC_ASSERT(offsetof(WifiRequest, connect.passphrase) == 35, "passphrase at 35");
WIFI_STATIC_ASSERT(offsetof(WifiRequest, connect.security_mode) == 99, "security mode at 99");
WIFI_STATIC_ASSERT(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "response is 1016 bytes");
WIFI_STATIC_ASSERT(sizeof(WifiScanResult) == 36, "scan entry is 36 bytes");
WIFI_STATIC_ASSERT(offsetof(WifiResponse, scan.count) == 1012, "scan count at 1012");
WIFI_STATIC_ASSERT(offsetof(WifiResponse, info.rssi) == 12, "rssi at 12");
WIFI_STATIC_ASSERT(offsetof(WifiResponse, info.channel) == 16, "channel at 16");
