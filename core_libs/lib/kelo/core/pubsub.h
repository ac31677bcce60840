/* Publish/subscribe: a list of callbacks to which a producer publishes event messages.
 *
 * Publishing calls every subscriber, newest first, in the publisher's thread with the
 * pubsub's (normal, non-recursive) mutex held: a callback must be short and must not publish
 * to, subscribe to or unsubscribe from the same pubsub. Typically it copies the message into
 * its own queue or raises a custom event of its event loop and returns. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloPubSub KeloPubSub;
typedef struct KeloPubSubSubscription KeloPubSubSubscription;

/* `message` is the publisher's and valid only during the call. */
typedef void (*KeloPubSubCallback)(const void* message, void* context);

KeloPubSub* kelo_pubsub_alloc(void);
/* Every subscription must have been removed. */
void kelo_pubsub_free(KeloPubSub* pubsub);

/* Both callback and pubsub must be given; the handle is valid until unsubscribed. */
KeloPubSubSubscription* kelo_pubsub_subscribe(KeloPubSub* pubsub, KeloPubSubCallback callback, void* context);
/* The subscription must be in this pubsub's list. */
void kelo_pubsub_unsubscribe(KeloPubSub* pubsub, KeloPubSubSubscription* subscription);

void kelo_pubsub_publish(KeloPubSub* pubsub, const void* message);

KELO_EXTERN_C_END
