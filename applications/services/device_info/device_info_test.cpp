/*
 * Drives the device-information registry through its public calls and checks which property
 * carries the last flag and which misuses end in a crash. Each table case registers the same
 * emitter once per segment with a different context, queries into a collector and compares the
 * collected lines with the expected ones. Firmware calls run inside run_firmware, and the death
 * tests match the crash text.
 */
#include "device_info/device_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo_test.h"
#include "sl_wifi.h"

/* The firmware's receive hook of the Wi-Fi stand-in; the registry's tests have no data path. */
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t*) {
    return SL_STATUS_OK;
}

namespace {

struct Seen {
    std::vector<std::string> lines;
};

void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<Seen*>(context)->lines.push_back(std::string(key) + "=" + value + (last ? " (last)" : ""));
}

/* A segment that emits `count` properties named after its context, the last one flagged. */
struct Segment {
    const char* name;
    int count;
};

void emit(PropertyValueCallback out, char separator, void* segment_context, void* out_context) {
    const Segment* segment = static_cast<const Segment*>(segment_context);
    for(int i = 0; i < segment->count; i++) {
        std::string key = std::string(segment->name) + separator + std::to_string(i);
        // With a count of 2, i = 1 gives 1 + 1 == 2, so only the second key is flagged; a count of
        // 0 emits and flags nothing. The key dies at the end of the iteration, so a receiver must
        // copy it, as collect does.
        out(key.c_str(), "v", i + 1 == segment->count, out_context);
    }
}

std::vector<std::string> query(const std::vector<Segment>& segments) {
    Seen seen;
    DeviceInfo* info = device_info_alloc();
    for(const Segment& segment : segments) {
        // The context is the address of the caller's own element, so the vector must stay
        // unchanged until the query is over. The cast only fits the void* parameter: emit reads
        // the segment back as const.
        device_info_register_segment(info, emit, const_cast<Segment*>(&segment));
    }
    device_info_query(info, collect, '_', &seen);
    device_info_free(info);
    return seen.lines;
}

TEST(DeviceInfo, OnlyTheLastSegmentsLastPropertyIsFlagged) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one segment", {{"a", 2}}, {"a_0=v", "a_1=v (last)"}},
        {"two segments", {{"a", 2}, {"b", 2}}, {"a_0=v", "a_1=v", "b_0=v", "b_1=v (last)"}},
        {"a last segment without properties flags nothing", {{"a", 1}, {"b", 0}}, {"a_0=v"}},
        {"no segments", {}, {}},
    };
    kelo_test::run_firmware([&] {
        for(const Case& c : cases) EXPECT_EQ(query(c.segments), c.lines) << c.name;
    });
}

// Gives register_from_output the registry under query; the death test sets it before the segment
// can run.
DeviceInfo* g_info;

void register_from_output(PropertyValueCallback out, char separator, void* segment_context, void* out_context) {
    (void)out;
    (void)separator;
    (void)segment_context;
    (void)out_context;
    // The check is expected to fire inside this call. The null context would not suit emit, which
    // dereferences it.
    device_info_register_segment(g_info, emit, nullptr);
}

TEST(DeviceInfoDeathTest, RegisteringFromASegmentsOutputIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          g_info = device_info_alloc();
                          device_info_register_segment(g_info, register_from_output, nullptr);
                          Seen seen;
                          // Registering the segment is legal by itself; the failure needs this
                          // query, which calls the segment.
                          device_info_query(g_info, collect, '_', &seen);
                      }),
                      "\\[CRASH\\]\\[Test\\] device_info: used from a segment's output while it prints");
}

TEST(DeviceInfoDeathTest, MissingCallbacksAreMisuse) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          DeviceInfo* info = device_info_alloc();
                          device_info_register_segment(info, nullptr, nullptr);
                      }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
    // No segment is registered here, so the crash must come from the check of the print callback
    // and not from a call through it.
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          DeviceInfo* info = device_info_alloc();
                          device_info_query(info, nullptr, '_', nullptr);
                      }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

}  // namespace
