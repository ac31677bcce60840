// What the device sends as the tool reads it: input events (hostlink input) and any frame as
// hostlink monitor describes it. The first byte of an input is the channel, the rest the
// frame's payload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    std::string event = hostlink::tool::describe_input_event(data + 1, size - 1);
    std::string frame = hostlink::tool::describe_frame(data[0], data + 1, size - 1);
    if(event.empty() || frame.empty()) abort();  // every event and frame is shown somehow
    return 0;
}
