/* Status codes of the network processor's interfaces. 0 is success; the low range is generic,
 * 0x1xxxx are the Wi-Fi module's own. */
#pragma once

#include <stdint.h>

typedef uint32_t sl_status_t;

#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
#define SL_STATUS_INVALID_STATE ((sl_status_t)0x0002)
#define SL_STATUS_NOT_READY ((sl_status_t)0x0003)
#define SL_STATUS_IN_PROGRESS ((sl_status_t)0x0005) /* started; the result comes later */
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
#define SL_STATUS_NOT_SUPPORTED ((sl_status_t)0x000F)
#define SL_STATUS_NOT_INITIALIZED ((sl_status_t)0x0011)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)
#define SL_STATUS_INVALID_CONFIGURATION ((sl_status_t)0x0022)
#define SL_STATUS_ALLOCATION_FAILED ((sl_status_t)0x0019)
#define SL_STATUS_WIFI_NOT_CONNECTED ((sl_status_t)0x0B4B)
#define SL_STATUS_WIFI_BUFFER_TOO_SMALL ((sl_status_t)0x0B4C)

/* Wi-Fi module. */
#define SL_STATUS_SI91X_SCAN_NOT_POSSIBLE ((sl_status_t)0x10002)  /* a scan or a join runs */
#define SL_STATUS_SI91X_NO_AP_FOUND ((sl_status_t)0x10003)        /* no access point of that SSID */
#define SL_STATUS_SI91X_SECURITY_MISMATCH ((sl_status_t)0x10008)  /* the access point refused the mode */
#define SL_STATUS_SI91X_JOIN_REFUSED ((sl_status_t)0x10021)       /* association refused */
#define SL_STATUS_SI91X_HANDSHAKE_FAILED ((sl_status_t)0x10028)   /* wrong passphrase or key */
#define SL_STATUS_SI91X_NOT_ASSOCIATED ((sl_status_t)0x10030)
