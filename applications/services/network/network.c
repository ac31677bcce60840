/* The network service's start-up hook and the record "network". */
#include "network/network.h"

#include "kelo/core/check.h"
#include "kelo/core/record.h"
#include "kelo/core/semaphore.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"

/* The record's value: lwIP's state lives in lwIP, so the record only says that it runs. */
static const char network_marker[] = "network";

static const char netif_names[][2] = {{'W', 'L'}, {'E', 'X'}};

static void network_tcpip_ready(void* context) {
    kelo_semaphore_release(context);
}

void network_on_system_start(void) {
    KeloSemaphore* ready = kelo_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_ready, ready);
    kelo_check(kelo_semaphore_acquire(ready, KeloWaitForever) == KeloStatusOk);
    kelo_semaphore_free(ready);
    kelo_record_create(RECORD_NETWORK, (void*)network_marker);
}

void network_netif_assign_name(struct netif* netif, uint32_t index) {
    kelo_check(netif);
    kelo_check(index < sizeof(netif_names) / sizeof(netif_names[0]), "no interface name of that index");
    netif->name[0] = netif_names[index][0];
    netif->name[1] = netif_names[index][1];
}

void network_init_current_thread(void* instance) {
    kelo_check(instance == network_marker, "not the network record");
}

void network_deinit_current_thread(void* instance) {
    kelo_check(instance == network_marker, "not the network record");
}
