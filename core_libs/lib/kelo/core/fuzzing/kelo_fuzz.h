/* Fuzzing firmware code with libFuzzer.
 *
 * A harness links kelo_core_fuzzing, which brings main: it boots the simulated CPU in virtual
 * time with the core layer prepared as at start-up, and runs libFuzzer inside the firmware
 * thread "Fuzz", so every input is handled on the simulated CPU and may block, wait and start
 * threads as firmware code does. Around each input the driver checks the firmware heap: its
 * free figure must be back where it was, or the input is reported as a crash.
 *
 *   namespace {
 *   Thing* thing;
 *   void setup() { thing = thing_alloc(); }          // once, in "Fuzz", before the first input
 *   const kelo_fuzz::Setup registered(setup);
 *   }
 *   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
 *       thing_handle_message(thing, data, size);       // the module's real entry point
 *       return 0;                                      // and whatever it started has ended
 *   }
 *
 * A check failure or crash report ends the process with the report on standard error, which
 * libFuzzer counts as a crash of that input. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelo_fuzz {

/* Registers a function that runs once in the thread "Fuzz" before the first input (what it
 * allocates stays for the whole run and is outside the per-input heap check). At most one. */
class Setup {
public:
    explicit Setup(void (*function)());
};

/* The input shape of a message channel's harness: a sequence of messages, each a length byte
 * then that many bytes (fewer for the last one when the input ends first). `handle` gets each
 * message in turn, cut to `max_size` bytes. */
void for_each_message(const uint8_t* data, size_t size, size_t max_size,
                      const std::function<void(const uint8_t* message, size_t message_size)>& handle);

/* The input shape of a channel of fixed-size requests: a sequence of messages, each a length
 * byte (0 for `full_size`, the request's own size, which a byte cannot hold) then that many
 * bytes, zero-filled where the input ends first. `handle` gets each message in turn. */
void for_each_sized_message(const uint8_t* data, size_t size, size_t full_size,
                            const std::function<void(const uint8_t* message, size_t message_size)>& handle);

/* Simulated milliseconds an input may wait in total (kelo_delay_ms and the like) before the
 * driver reports it as hung. */
constexpr uint32_t kInputTimeLimitMs = 60000;

}  // namespace kelo_fuzz
