/*
 * Turns the constant service and hook tables into running threads. Service threads are started and
 * left alone. Hook threads run a small body that calls the row's callback, and a state callback
 * frees the thread object once it has stopped. No handle is kept after a start, so a hook thread's
 * cleanup rests entirely on that state callback.
 */
#include "firmware_applications_si917/service_runner.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"

#define TAG "SvcStartup"

void run_service(const DovrinInternalApplication* service) {
    kelo_assert(service);
    KELO_LOG_D(TAG, "Starting service %s", service->name);
    KeloThread* thread =
        kelo_thread_alloc_service(service->name, (uint32_t)service->stack_size, service->app, NULL);
    /* Set before the start, so the service's body already runs under its own application id. */
    kelo_thread_set_appid(thread, service->appid);
    kelo_thread_start(thread);
}

void run_all_services(void) {
    KELO_LOG_I(TAG, "Starting %d services", (int)DOVRIN_SERVICES_COUNT);
    for(size_t i = 0; i < DOVRIN_SERVICES_COUNT; i++) {
        run_service(&DOVRIN_SERVICES[i]);
    }
}

int32_t startup_hook_thread_callback(void* context) {
    const DovrinInternalOnStartHook* hook = context;
    kelo_assert(hook);
    hook->callback();
    return 0;
}

void startup_hook_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context) {
    (void)context;
    kelo_assert(thread);
    if(state == KeloThreadStateStopped) {
        /* the reaper has deleted the task: nothing uses the object or its stack any more */
        kelo_thread_free(thread);
    }
}

void run_startup_hook(const DovrinInternalOnStartHook* hook) {
    kelo_assert(hook);
    /* the row is constant data, so it outlives the thread that reads it */
    KeloThread* thread = kelo_thread_alloc_ex(
        "Hook thread", (uint32_t)hook->stack_size, startup_hook_thread_callback, (void*)hook);
    /* Registered before the start: a short hook could otherwise stop before there is anything to
       free its thread. */
    kelo_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    kelo_thread_start(thread);
}

void run_all_startup_hooks(void) {
    KELO_LOG_I(TAG, "Running %d startup hooks", (int)DOVRIN_ON_SYSTEM_START_COUNT);
    for(size_t i = 0; i < DOVRIN_ON_SYSTEM_START_COUNT; i++) {
        run_startup_hook(&DOVRIN_ON_SYSTEM_START[i]);
    }
}
