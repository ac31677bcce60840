// Board-control requests as a client sends them, and LED lines as a boot reports them: each
// input is a stream of lines.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while(start <= input.size()) {
        size_t end = input.find('\n', start);
        if(end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;

        std::string error;
        std::optional<q73_sim::Request> request = q73_sim::parse_request(line, error);
        if(request) {
            // What the simulator forwards to the boot must read back as the same request.
            std::string again_error;
            std::optional<q73_sim::Request> again = q73_sim::parse_request(q73_sim::format_request(*request), again_error);
            if(!again || again->kind != request->kind || again->button != request->button ||
               again->hold_ms != request->hold_ms || again->position != request->position ||
               again->steps != request->steps || again->writes != request->writes) {
                abort();
            }
        } else if(error.empty()) {
            abort();  // a refusal always says why
        }
        std::optional<q73_sim::LedState> led = q73_sim::parse_led(line);
        if(led && q73_sim::parse_led(q73_sim::format_led(*led)) != led) abort();
    }
    return 0;
}
