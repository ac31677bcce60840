/* One boot of the device, run in a process of its own (forked by the supervisor), so that
 * every power-on starts the firmware from its reset state: fresh static data and heap.
 *
 * The boot talks to the supervisor over `channel` (a stream socket): it reads request lines of
 * the control protocol (press, release, tap, switch, turn) and writes an LED line whenever
 * the LED changes (and one at power-on), and a "log failed: <reason>" line when its log
 * cannot be written. */
#pragma once

#include <cstdint>
#include <vector>

#include "sim_air.h"

#include "sim_options.h"

namespace q73_sim {

/* Exit statuses of a boot's process besides the simulator's own (0 when --run-for was
 * reached, SIM_EXIT_CRASH, SIM_EXIT_DEADLOCK). */
constexpr int kBootExitPeerGone = 3; /* the host went away: the supervisor powers on again */
constexpr int kBootExitPowerCut = 4; /* power failed at a flash write (board request) */
constexpr int kBootExitLogClosed = 5; /* the log's reader went away: the run ends quietly */

/* The line a boot sends the supervisor when its log cannot be written (besides LED lines). */
constexpr const char* kLogFailedLine = "log failed: ";
/* The phone's requests to a boot ("phone-req ID phone ...") and its answers: lines it lists
 * ("phone-line ID TEXT"), then the last ("phone-end ID ok ..." or "phone-end ID error: ..."). */
constexpr const char* kPhoneRequestLine = "phone-req ";
constexpr const char* kPhoneLine = "phone-line ";
constexpr const char* kPhoneEndLine = "phone-end ";

struct DeviceSetup {
    const SimOptions* options = nullptr;
    int log_fd = 2;        /* where the log UART's bytes go; -1: nowhere */
    int host_fd = -1;      /* connected host-link peer, -1 without a host */
    int channel = -1;      /* to the supervisor */
    int tap_fd = -1;       /* the access points' wired side (--air-tap), -1 none */
    int pcap_fd = -1;      /* the air's capture file (--pcap), -1 none */
    bool held[3] = {};     /* buttons held at power-on (ok, back, start) */
    int position = 0;      /* switch position at power-on */
    std::vector<sim_air::AccessPoint> air; /* the access points in range at power-on */
};

/* Boots and runs the device; returns the process's exit status. */
int run_device(const DeviceSetup& setup);

}  // namespace q73_sim
