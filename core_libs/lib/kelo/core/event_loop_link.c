/* The link half of the event loop. The loop defines kelo_event_loop_link_notify strongly;
 * this weak default serves builds (and tests) without a loop, where nobody can subscribe. */
#include "kelo/core/event_loop_link.h"

#include "kelo/core/check.h"

void kelo_event_loop_link_init(KeloEventLoopLink* link) {
    kelo_check(link);
    link->item_in = NULL;
    link->item_out = NULL;
}

bool kelo_event_loop_link_is_subscribed(const KeloEventLoopLink* link) {
    kelo_check(link);
    return link->item_in != NULL || link->item_out != NULL;
}

KELO_WEAK void kelo_event_loop_link_notify(KeloEventLoopLink* link, KeloEventLoopEvent event) {
    kelo_check(link);
    kelo_check((event & KeloEventLoopEventMask) == KeloEventLoopEventIn ||
               (event & KeloEventLoopEventMask) == KeloEventLoopEventOut);
}
