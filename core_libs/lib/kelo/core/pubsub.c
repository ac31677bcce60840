/*
 * Keeps a linked list of callbacks and calls each of them, in the publisher's thread, for every
 * published message. One mutex guards the list for the whole walk as well as for adding and
 * removing, so the list cannot change while callbacks run.
 */
#include "kelo/core/pubsub.h"

#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/mutex.h"

/* One element of the list; its address is the handle given to the subscriber. */
struct KeloPubSubSubscription {
    KeloPubSubCallback callback;
    void* callback_context;
    KeloPubSubSubscription* next;
};

struct KeloPubSub {
    KeloPubSubSubscription* items; /* newest first */
    KeloMutex* mutex;
};

static void kelo_pubsub_lock(KeloPubSub* pubsub) {
    /* Acquire reports an error in an interrupt, so publishing or subscribing from one is a check
       failure. */
    kelo_check(kelo_mutex_acquire(pubsub->mutex, KeloWaitForever) == KeloStatusOk);
}

static void kelo_pubsub_unlock(KeloPubSub* pubsub) {
    kelo_check(kelo_mutex_release(pubsub->mutex) == KeloStatusOk);
}

KeloPubSub* kelo_pubsub_alloc(void) {
    KeloPubSub* pubsub = malloc(sizeof(KeloPubSub));
    pubsub->items = NULL;
    pubsub->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    return pubsub;
}

void kelo_pubsub_free(KeloPubSub* pubsub) {
    kelo_check(pubsub);
    /* Only unsubscribe frees an element, so any left here would be lost. */
    kelo_check(pubsub->items == NULL);
    kelo_mutex_free(pubsub->mutex);
    free(pubsub);
}

KeloPubSubSubscription* kelo_pubsub_subscribe(KeloPubSub* pubsub, KeloPubSubCallback callback, void* context) {
    kelo_check(pubsub);
    kelo_check(callback);
    KeloPubSubSubscription* subscription = malloc(sizeof(KeloPubSubSubscription));
    subscription->callback = callback;
    subscription->callback_context = context;
    kelo_pubsub_lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    kelo_pubsub_unlock(pubsub);
    return subscription;
}

void kelo_pubsub_unsubscribe(KeloPubSub* pubsub, KeloPubSubSubscription* subscription) {
    kelo_assert(pubsub);
    kelo_assert(subscription);
    kelo_pubsub_lock(pubsub);
    /* Points at the pointer that leads to the element, so head and middle are removed alike. In
       the list C, B, A, removing B stops at C's next, which then gets A. */
    KeloPubSubSubscription** link = &pubsub->items;
    while(*link != NULL && *link != subscription) link = &(*link)->next;
    /* An element of another pubsub is not found, and the check fails before anything is changed or
       freed. */
    kelo_check(*link != NULL);
    *link = subscription->next;
    kelo_pubsub_unlock(pubsub);
    /* No publish can still be using the element, as it was unlinked under the mutex that publish
       holds throughout. */
    free(subscription);
}

void kelo_pubsub_publish(KeloPubSub* pubsub, const void* message) {
    kelo_check(pubsub);
    kelo_pubsub_lock(pubsub);
    for(KeloPubSubSubscription* item = pubsub->items; item != NULL; item = item->next) {
        item->callback(message, item->callback_context);
    }
    kelo_pubsub_unlock(pubsub);
}
