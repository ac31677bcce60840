// The first line a client sends the link's holder (hostlink serve): the attach request.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "hostlink/holder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    std::optional<hostlink::hold::AttachRequest> request = hostlink::hold::parse_attach(line);
    if(!request) return 0;
    // What the holder accepted reads back the same once written out.
    std::optional<hostlink::hold::AttachRequest> again =
        hostlink::hold::parse_attach(hostlink::hold::format_attach(*request));
    if(!again || again->command != request->command || again->pid != request->pid ||
       again->channels != request->channels || again->tap != request->tap || again->wait_ms != request->wait_ms) {
        abort();
    }
    return 0;
}
