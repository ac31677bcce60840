// A Matter controller's actions in a whole-firmware test: each runs in a firmware thread
// "Controller" of the running image (the simulated controller's calls take the stack lock, so
// they need a thread of the simulated CPU other than the Matter thread). The thread is started
// from the Matter thread, reached through an interrupt on a spare line and the platform
// manager's work queue.
#pragma once

#include <atomic>
#include <functional>

namespace matter_fixtures {

// From the test while the CPU is paused: `action` starts at the CPU's next instants; `done`
// becomes true once it returned. One action at a time.
void start_controller_action(std::function<void()> action, std::atomic<bool>* done);

}  // namespace matter_fixtures
