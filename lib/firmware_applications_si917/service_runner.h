/* The service runner: starts every service of DOVRIN_SERVICES in a thread of its own and runs
 * every hook of DOVRIN_ON_SYSTEM_START in a short-lived "Hook thread", in table order, without
 * waiting for any of them. Called once, from the "Init" thread. */
#pragma once

#include "firmware_applications_si917/applications.h"
#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

/* Logs "Starting %d services", then starts each service in table order. */
void run_all_services(void);
/* Starts one service thread (from the never-freed pool, application id from the row); the
 * runner keeps no reference to it. */
void run_service(const DovrinInternalApplication* service);

/* Logs "Running %d startup hooks", then starts each hook's thread in table order. */
void run_all_startup_hooks(void);
/* Starts one "Hook thread" for the row; the thread frees itself once the reaper stopped it. */
void run_startup_hook(const DovrinInternalOnStartHook* hook);

/* Body of a hook thread: the context is the hook's row; calls its callback, returns 0. */
int32_t startup_hook_thread_callback(void* context);
/* State callback of a hook thread: frees the thread when it reaches Stopped. */
void startup_hook_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context);

KELO_EXTERN_C_END
