// A stand-in of the host link for the command line's unit tests: the link's API
// (intercom_channel_open, intercom_tx, intercom_get_state, the record "intercom") over a
// receive thread that plays "IntercomRxSrv" and a list of the messages sent on the
// command-line channel. Faults: a link that stops taking messages, a status change, host
// messages that arrive the moment the channel opens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intercom/intercom.h"

namespace fake_intercom {

// Creates the link object, its status (Ok) and the receive thread, and publishes the record
// "intercom". From a firmware thread.
void install();
// Stops the receive thread and frees what install made.
void uninstall();

// Messages the receive thread hands to the channel's callback the moment it is opened
// (before intercom_channel_open returns), as a host that sends right away would.
void deliver_on_open(const std::string& message);
// One frame from the host on the command-line channel, handed to the channel's callback in
// the receive thread, in order.
void host_send(const std::string& message);
// Waits until the receive thread has handed over everything sent so far.
void wait_delivered();

// Every message sent on the channel since the last call, one entry per intercom_tx call.
std::vector<std::string> take_sent();
// A link that does not take messages makes intercom_tx wait out its timeout and return 0.
void set_accepting(bool accepting);
// Writes the link status (subscribers run in the calling thread).
void set_status(IntercomStatus status);

}  // namespace fake_intercom
