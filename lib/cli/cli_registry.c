/* The command registry: a small chained hash map from name to command under a recursive
 * mutex. */
#include "cli/cli.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/mutex.h"

/* Fixed for the life of a registry: the table never grows, so more commands only make longer
   chains. */
#define CLI_REGISTRY_BUCKETS 16
#define CLI_REGISTRY_DEFAULT_STACK 4096

/* One link of a bucket's chain. It owns its name string and the semaphore inside its command. */
typedef struct CliRegistryCommandNode {
    struct CliRegistryCommandNode* next;
    KeloString* name;
    CliRegistryCommand command;
} CliRegistryCommandNode;

struct CliRegistryCommandMap {
    CliRegistryCommandNode* buckets[CLI_REGISTRY_BUCKETS];
    size_t size;
};

struct CliRegistry {
    CliRegistryCommandMap commands;
    KeloMutex* mutex;
};

static size_t cli_registry_bucket_of(const KeloString* name) {
    return kelo_string_hash(name) % CLI_REGISTRY_BUCKETS;
}

/* Walks one bucket's chain and compares whole names, because different names can share a bucket.
   Both callers hold the mutex, since another thread could otherwise change the chain during the
   walk. */
static CliRegistryCommandNode* cli_registry_find(const CliRegistryCommandMap* map, const KeloString* name) {
    for(CliRegistryCommandNode* node = map->buckets[cli_registry_bucket_of(name)]; node; node = node->next) {
        if(kelo_string_equal(node->name, name)) return node;
    }
    return NULL;
}

/* Does nothing for a command that is not exclusive. Clearing the pointer keeps a second call from
   freeing the semaphore twice. */
static void cli_registry_command_release(CliRegistryCommand* command) {
    if(command->run_semaphore) {
        kelo_semaphore_free(command->run_semaphore);
        command->run_semaphore = NULL;
    }
}

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = malloc(sizeof(CliRegistry));
    /* Recursive, so that a thread holding cli_registry_lock for an enumeration can still call
       cli_registry_get_command. */
    registry->mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    kelo_check(registry);
    /* Waits until another thread inside the registry has left. The mutex is released again before
       it is freed, and nobody may use the registry from here on. */
    kelo_check(kelo_mutex_acquire(registry->mutex, KeloWaitForever) == KeloStatusOk);
    kelo_check(kelo_mutex_release(registry->mutex) == KeloStatusOk);
    kelo_mutex_free(registry->mutex);
    for(size_t i = 0; i < CLI_REGISTRY_BUCKETS; i++) {
        CliRegistryCommandNode* node = registry->commands.buckets[i];
        while(node) {
            CliRegistryCommandNode* next = node->next;
            cli_registry_command_release(&node->command);
            kelo_string_free(node->name);
            free(node);
            node = next;
        }
    }
    free(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    kelo_check(registry);
    kelo_check(name);
    kelo_check(callback);
    kelo_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)),
        "a shell-thread command always uses the shell's standard input and output");
    kelo_check(strchr(name, ' ') == NULL, "command names must not contain spaces");

    /* Built before the lock is taken, so the mutex covers only the change to the map. An exclusive
       command gets a semaphore with its one token available, which admits one holder at a time. */
    CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
        .run_semaphore = (flags & CliCommandFlagExclusive) ? kelo_semaphore_alloc(1, 1) : NULL,
    };
    KeloString* key = kelo_string_alloc_set_str(name);

    kelo_check(kelo_mutex_acquire(registry->mutex, KeloWaitForever) == KeloStatusOk);
    CliRegistryCommandNode* node = cli_registry_find(&registry->commands, key);
    /* A known name keeps its node, its place in the chain and its stored name, so the new key is
       surplus and is freed. On the other path the node takes the key over. */
    if(node) {
        cli_registry_command_release(&node->command);
        node->command = command;
        kelo_string_free(key);
    } else {
        node = malloc(sizeof(CliRegistryCommandNode));
        node->name = key;
        node->command = command;
        /* Appended, so that a bucket enumerates in registration order. */
        CliRegistryCommandNode** slot = &registry->commands.buckets[cli_registry_bucket_of(key)];
        while(*slot) slot = &(*slot)->next;
        *slot = node;
        registry->commands.size++;
    }
    kelo_check(kelo_mutex_release(registry->mutex) == KeloStatusOk);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_REGISTRY_DEFAULT_STACK);
}

bool cli_registry_get_command(CliRegistry* registry, const KeloString* name, CliRegistryCommand* result) {
    kelo_check(registry);
    kelo_check(name);
    kelo_check(result);
    kelo_check(kelo_mutex_acquire(registry->mutex, KeloWaitForever) == KeloStatusOk);
    CliRegistryCommandNode* node = cli_registry_find(&registry->commands, name);
    /* A struct copy made under the mutex. Its run_semaphore is still the registry's own pointer,
       so all copies of an exclusive command compete for the same token. */
    if(node) *result = node->command;
    kelo_check(kelo_mutex_release(registry->mutex) == KeloStatusOk);
    return node != NULL;
}

void cli_registry_lock(CliRegistry* registry) {
    kelo_check(registry);
    kelo_check(kelo_mutex_acquire(registry->mutex, KeloWaitForever) == KeloStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    kelo_check(registry);
    kelo_check(kelo_mutex_release(registry->mutex) == KeloStatusOk);
}

const CliRegistryCommandMap* cli_registry_get_commands(CliRegistry* registry) {
    kelo_check(registry);
    return &registry->commands;
}

size_t cli_registry_command_map_size(const CliRegistryCommandMap* map) {
    kelo_check(map);
    return map->size;
}

void cli_registry_command_map_iterator_init(CliRegistryCommandMapIterator* it, const CliRegistryCommandMap* map) {
    kelo_check(it);
    kelo_check(map);
    it->map = map;
    it->bucket = 0;
    it->node = NULL;
}

/* Follows the current chain first, then opens buckets until one has an entry; it->bucket is the
   next one to open. With a single command, in bucket 3, the first call opens 0 to 3 and leaves
   bucket at 4, and the second opens 4 to 15 and returns false. Either output pointer may be null. */
bool cli_registry_command_map_iterator_next(
    CliRegistryCommandMapIterator* it, const KeloString** name, const CliRegistryCommand** command) {
    kelo_check(it);
    const CliRegistryCommandNode* node = it->node;
    node = node ? node->next : NULL;
    while(!node && it->bucket < CLI_REGISTRY_BUCKETS) {
        node = it->map->buckets[it->bucket++];
    }
    it->node = node;
    if(!node) return false;
    if(name) *name = node->name;
    if(command) *command = &node->command;
    return true;
}
