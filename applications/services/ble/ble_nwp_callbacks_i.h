/* The network processor's BLE callbacks: each copies its event into the worker's inbox, except
 * the indication confirmation and the more-data request, which release the transmitter at
 * once. Registered once, when the worker is created. */
#pragma once

#include "ble_nwp_event_processor.h"
#include "ble_transport.h"

KELO_EXTERN_C_BEGIN

void ble_nwp_core_config_callbacks(BleIncomingNwpEventProcessor* event_processor, BleTransmitter* transport);

KELO_EXTERN_C_END
