/* Between the stack's halves: its life (matter_stack.cpp) and its DNS-SD advertiser
 * (matter_stack_dnssd.cpp). Matter thread, stack lock held. */
#pragma once

#include <stdint.h>

#include "lib/core/CHIPError.h"

/* Binds the mDNS responder and becomes the DNS-SD server's advertiser. */
CHIP_ERROR matter_stack_dnssd_start();
void matter_stack_dnssd_stop();
/* The interfaces or their addresses may have changed: joins the mDNS group where it is new
 * and announces again when the addresses differ. */
void matter_stack_dnssd_addresses_changed();
uint32_t matter_stack_dnssd_announcements();

void matter_stack_fabric_removed(uint8_t fabric_index);
