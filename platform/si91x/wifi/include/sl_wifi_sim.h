/* The simulator's handles on the network processor's Wi-Fi model (not part of the chip's
 * interface): its MAC address, how long scans and joins take, faults to inject, and what
 * the last bring-up refused. The access points themselves are the air's (sim_air.h).
 * Settings are made before the boot or while the CPU is paused. */
#pragma once

#include <cstdint>
#include <string>

#include "sl_status.h"
#include "sl_wifi.h"

namespace sl_wifi_sim {

/* Restores every setting below to its default. */
void reset();
/* The station's MAC address (default 02:17:91:00:00:01). */
void set_mac_address(const sl_mac_address_t& mac);
/* The radio firmware's version record (default chip 0x0b, ROM 0x0e, 2.14.5, security 1,
 * customer 0, build 2). */
void set_firmware_version(const sl_wifi_firmware_version_t& version);
/* Device milliseconds a scan (default 1200) and a join (default 300) take. */
void set_scan_time_ms(uint32_t ms);
void set_join_time_ms(uint32_t ms);
/* The next scan ends with `status` instead of results. */
void fail_next_scan(sl_status_t status);
/* The processor reports a module state (state and reason codes as on the wire), or a scan
 * completion nobody asked for, at the CPU's next instant; from any thread. */
void report_module_state(uint8_t state_code, uint8_t reason_code);
void report_scan_completion();
/* Why the last sl_wifi_init refused its configuration ("" when it did not). */
std::string last_init_error();
/* Whether the processor has been started (sl_wifi_init succeeded). */
bool running();
/* The credential stored under `id`, as the processor holds it (tests check that what was
 * handed over is what the host sent). Empty when none is stored. */
std::string credential(uint32_t id);
/* How many times each step was asked for since the boot. */
struct Counters {
    uint32_t joins = 0;
    uint32_t leaves = 0;
    uint32_t scans = 0;
    uint32_t credentials_set = 0;
};
Counters counters();

}  // namespace sl_wifi_sim
