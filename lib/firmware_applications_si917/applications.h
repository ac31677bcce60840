/* The three fixed tables of what the firmware runs: the services (started first, each in a
 * thread of its own for the firmware's life), the start-up hooks (each run once in a
 * short-lived thread) and the built-in shell commands (registered by the command line).
 *
 * The tables are constant data generated at build time from the rows the built units register
 * (cmake/q73_tables.cmake); their order is the start order. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

typedef struct PipeSide PipeSide;
typedef struct KeloString KeloString;

/* One service. */
typedef struct {
    KeloThreadCallback app; /* thread body; it must never return */
    const char* name;       /* thread name, also logged when the service starts */
    const char* appid;      /* application id of the thread */
    size_t stack_size;      /* thread stack in bytes */
} DovrinInternalApplication;

/* One start-up hook: run once, in a thread of its own, after every service has been started. */
typedef struct {
    void (*callback)(void); /* does its work and returns; what must live on it leaves behind */
    size_t stack_size;      /* bytes of the thread that runs it */
} DovrinInternalOnStartHook;

/* The shape of a command's callback: the shell's side of the pipe, everything after the
 * command word (never null), the registration's context. Same as CliCommandExecuteCallback. */
typedef void (*DovrinCliCommandCallback)(PipeSide* pipe, KeloString* args, void* context);

/* One built-in command. */
typedef struct {
    DovrinCliCommandCallback callback;
    const char* name;  /* command word */
    size_t stack_size; /* bytes of the thread the command runs in */
    uint8_t flags;     /* CliCommandFlag bits */
} DovrinInternalCommandApplication;

extern const DovrinInternalApplication DOVRIN_SERVICES[];
extern const size_t DOVRIN_SERVICES_COUNT;

extern const DovrinInternalOnStartHook DOVRIN_ON_SYSTEM_START[];
extern const size_t DOVRIN_ON_SYSTEM_START_COUNT;

extern const DovrinInternalCommandApplication DOVRIN_CLI_COMMANDS[];
extern const size_t DOVRIN_CLI_COMMANDS_COUNT;

KELO_EXTERN_C_END
