/* Status codes of the vendor's interfaces: 0 is success, everything else a failure. Codes
 * that one interface alone returns are defined beside it. */
#pragma once

#include <stdint.h>

typedef uint32_t sl_status_t;

#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
/* the network processor is not running (not started yet, or its start failed) */
#define SL_STATUS_NOT_INITIALIZED ((sl_status_t)0x0011)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)
#define SL_STATUS_NULL_POINTER ((sl_status_t)0x0022)
/* an address or length outside what the interface serves */
#define SL_STATUS_INVALID_RANGE ((sl_status_t)0x0028)
