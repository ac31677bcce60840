/* The BLE service ("BleSrv"): the co-processor's end of the host's BLE protocol on host-link
 * channel 5 (wire format in ble_frame.h). System frames initialise, enable, disable and
 * question the peripheral and forget its bond; service frames carry the values of the six
 * GATT services, which the host owns. The instance is published as the record "ble". */
#pragma once

#include <stdint.h>

#include "ble/ble_frame.h"
#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

#define RECORD_BLE "ble"

typedef struct Ble Ble;

/* The service of the services table: builds the instance and runs its loop for ever. */
int32_t ble_srv(void* context);

/* The peripheral's status as the host last heard it (BleServiceStatus). */
BleServiceStatus ble_get_status(Ble* ble);

KELO_EXTERN_C_END
