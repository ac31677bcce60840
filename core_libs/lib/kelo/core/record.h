/* Records: a process-wide registry from a fixed name to a service's public object.
 *
 *   kelo_record_create("intercom", intercom);           // once, by the owning service
 *   Intercom* intercom = kelo_record_open("intercom");  // any thread; waits until created
 *   ...
 *   kelo_record_close("intercom");
 *
 * Names of this firmware (each created once at start-up and never destroyed): "intercom",
 * "cli", "cli_intercom", "ble", "wifi", "network", "nvm", "status_lights", "input",
 * "input_events", "device_info". Each owning module defines its RECORD_ name in its header.
 *
 * An entry exists from the first create or open of its name; its data stays published for
 * ever. Misuse (a call before kelo_record_init, NULL name or data, a second create, closing
 * a name that was never mentioned or more often than opened, counters beyond 65535) is a
 * check failure. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* Ready: set when the record is created. Released: reserved for releasing. */
#define KeloRecordFlagReady 1u
#define KeloRecordFlagReleased 2u

/* Creates the registry; once, before the scheduler starts (kelo_init). */
void kelo_record_init(void);

/* Publishes `data` under `name` and wakes every thread waiting to open it. */
void kelo_record_create(const char* name, void* data);

/* The data of `name`, waiting without limit until it is created. Pair with a close. */
void* kelo_record_open(const char* name);

/* The data of `name`, or NULL when it was not created within `timeout` ticks (0: do not
 * wait). Pair every non-NULL result with a close. */
void* kelo_record_open_ex(const char* name, KeloWait timeout);

/* Ends one open of `name`. */
void kelo_record_close(const char* name);

KELO_EXTERN_C_END
