/* The interaction-model server (first cut: the face only). */
#include "matter_interaction.h"

#include <stdlib.h>

#include "kelo/core/check.h"

struct MatterInteraction {
    MatterInteractionConfig config;
};

MatterInteraction* matter_interaction_alloc(const MatterInteractionConfig* config) {
    kelo_check(config != nullptr && config->node != nullptr);
    MatterInteraction* im = (MatterInteraction*)calloc(1, sizeof *im);
    im->config = *config;
    return im;
}

void matter_interaction_free(MatterInteraction* im) {
    free(im);
}

void matter_interaction_register(MatterInteraction* im, const MatterImClusterHandler* handler) {
    kelo_check(im != nullptr && handler != nullptr);
}

void matter_interaction_on_message(MatterInteraction* im, MatterNode* node, MatterExchange* ex,
                                   const MatterProtocolHeader*, const uint8_t*, size_t, uint32_t now_ms) {
    kelo_check(im != nullptr && node != nullptr && ex != nullptr);
    matter_exchange_close(matter_node_exchanges(node), ex, now_ms);
}

uint32_t matter_interaction_poll(MatterInteraction* im, uint32_t) {
    kelo_check(im != nullptr);
    return MATTER_EXCHANGE_NO_DEADLINE;
}

void matter_interaction_fabric_removed(MatterInteraction* im, uint8_t) {
    kelo_check(im != nullptr);
}

void matter_interaction_session_closed(MatterInteraction* im, MatterSessionHandle) {
    kelo_check(im != nullptr);
}

MatterSessionHandle matter_interaction_current_session(const MatterInteraction* im) {
    kelo_check(im != nullptr);
    return MATTER_SESSION_NONE;
}

size_t matter_interaction_subscription_count(const MatterInteraction* im) {
    kelo_check(im != nullptr);
    return 0;
}
