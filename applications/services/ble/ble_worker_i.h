/* The BLE worker as the service sees it: the radio side of the peripheral on a thread of its
 * own ("BleWorker"), created by the host's Init, started by Enable, stopped by Disable and
 * Deinit. It owns the BLE device (advertising, the connection, pairing and the bond, the GATT
 * registry), the transport and the inbox of the network processor's events.
 *
 * There is one worker (ble_worker_instance). Start, stop and forget are called from the BLE
 * service thread and return once the worker has done them; the other calls act directly.
  */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_service.h"

KELO_EXTERN_C_BEGIN

typedef struct BleWorker BleWorker;

/* Called on the worker thread when a phone connects (`remote_dev_address` the 18-byte
 * address text) or disconnects (18 zero bytes); valid only during the call. */
typedef void (*BleWorkerConnectionCallback)(void* context, bool connected, const char* remote_dev_address);

extern BleWorker* ble_worker_instance;

/* Creates the worker (not started) with the default device name. A second call keeps the
 * existing worker and only replaces its callback: a worker lives for the firmware's life. */
BleWorker* ble_worker_init(BleWorkerConnectionCallback callback, void* context);
/* Starts the thread if it is not running; returns once its loop runs. */
void ble_worker_start(void);
/* Ends the thread if it runs; returns once it has ended. */
void ble_worker_stop(void);
bool ble_worker_is_running(void);
/* Deletes the bond; returns once done (also while the worker is stopped), with its result. */
bool ble_worker_forget_pairing(void);
bool ble_worker_pairing_exists(void);
/* The advertised device name; NUL-terminated. */
void ble_worker_set_name(const char* new_name);
/* Enters the service into the processor's GATT database (once per service object). */
bool ble_worker_register_service(BleServiceObject* service);
/* The host's new value for the attribute `handle`, for the phone. */
bool ble_worker_send(uint16_t handle, size_t data_size, const uint8_t* data, uint8_t cccd_value);
/* The host acknowledged the value the phone wrote at `handle`. */
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);

/* Worker thread: the host hears that the phone is connected (the tuning's done callback;
 * `context` the worker) or gone. */
void ble_worker_invoke_connect_callback(void* context);
void ble_worker_invoke_disconnect_callback(BleWorker* worker);

KELO_EXTERN_C_END
