// bench-deps: intercom sim_host_serial kelo_core_testing kelo_hal_double
/*
 * The host link in both directions: the firmware's link module against the simulated host on
 * the USART0 stand-in, in one process, in virtual time. Reported per direction:
 *   *_payload_Bps        payload bytes per second of device (simulated) time
 *   *_of_line_limit      that as a fraction of the line's limit for 1019-byte payloads in
 *                        1024-byte frames at 11,250,000 baud, 10 bits a byte: 1,119,507 B/s
 *   *_wall_us_per_frame  host wall-clock microseconds the simulation spends on one frame
 */
#include <benchmark/benchmark.h>
#include <kelo_test.h>

#include <chrono>
#include <string>
#include <vector>

#include "intercom/testing/intercom_testing.h"
#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "sim_host_serial.h"

namespace {

constexpr size_t kFrames = 2000;
constexpr double kLineLimit = 11250000.0 / 10.0 * INTERCOM_FRAME_DATA_SIZE_MAX / INTERCOM_FRAME_SIZE;

struct LinkThread {
    Intercom* link = nullptr;
};

int32_t link_thread_body(void* context) {
    auto* holder = static_cast<LinkThread*>(context);
    holder->link = intercom_alloc();
    kelo_event_loop_run(intercom_get_event_loop(holder->link));
    return 0;
}

Intercom* start_link() {
    static LinkThread holder;
    holder.link = nullptr;
    KeloThread* thread = kelo_thread_alloc_service("IntercomSrv", INTERCOM_SRV_STACK_SIZE, link_thread_body, &holder);
    kelo_thread_start(thread);
    while(!holder.link) kelo_delay_ms(1);
    return holder.link;
}

struct Direction {
    double device_seconds = 0;
    double wall_seconds = 0;
    uint64_t payload_bytes = 0;
};

void report(benchmark::State& state, const char* prefix, const Direction& d) {
    double rate = static_cast<double>(d.payload_bytes) / d.device_seconds;
    std::string p = prefix;
    state.counters[p + "_payload_Bps"] = rate;
    state.counters[p + "_of_line_limit"] = rate / kLineLimit;
    state.counters[p + "_wall_us_per_frame"] = d.wall_seconds * 1e6 / kFrames;
}

struct Counter {
    uint64_t bytes = 0;
    uint64_t last_at = 0;
};

void count(const void*, size_t size, void* context) {
    auto* counter = static_cast<Counter*>(context);
    counter->bytes += size;
    counter->last_at = sim_cpu_now();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Device to host: a sender queues full frames back to back on a channel the host opened.
Direction device_to_host(sim_fixtures::SimHost& host, IntercomChannel* channel) {
    std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_SIZE_MAX, 0x5A);
    uint64_t first = host.payload_bytes();
    uint64_t start = sim_cpu_now();
    auto wall_start = std::chrono::steady_clock::now();
    for(size_t i = 0; i < kFrames; i++) intercom_tx(channel, payload.data(), payload.size(), KeloWaitForever);
    uint64_t expected = first + kFrames * payload.size();
    while(host.payload_bytes() < expected) kelo_delay_ms(1);
    Direction d;
    d.device_seconds = static_cast<double>(sim_cpu_now() - start) / SIM_CPU_HZ;
    d.wall_seconds = seconds_since(wall_start);
    d.payload_bytes = host.payload_bytes() - first;
    return d;
}

// Host to device: the host queues full frames; the receive callback counts them.
Direction host_to_device(sim_fixtures::SimHost& host, Counter& counter) {
    std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_SIZE_MAX, 0xA5);
    counter = Counter{};
    uint64_t start = sim_cpu_now();
    auto wall_start = std::chrono::steady_clock::now();
    for(size_t i = 0; i < kFrames; i++) {
        host.send(IntercomChannelIdDebug, payload.data(), payload.size(), sim_fixtures::sim_host_serial_now());
    }
    sim_fixtures::sim_host_serial_kick();
    uint64_t expected = kFrames * payload.size();
    while(counter.bytes < expected) kelo_delay_ms(1);
    Direction d;
    d.device_seconds = static_cast<double>(counter.last_at - start) / SIM_CPU_HZ;
    d.wall_seconds = seconds_since(wall_start);
    d.payload_bytes = counter.bytes;
    return d;
}

// Both directions in one boot, one after the other.
void BM_Link(benchmark::State& state) {
    for(auto _ : state) {
        sim_fixtures::SimHostConfig config;
        config.open_channels = {IntercomChannelIdDebug};
        sim_fixtures::SimHost host(config);
        host.set_record_frames(false);
        sim_fixtures::sim_host_serial_attach(&host);
        Direction to_host, to_device;
        kelo_test::BootOptions options;
        options.check_heap = false;  // the link is never freed
        kelo_test::run_firmware(
            [&] {
                Intercom* link = start_link();
                Counter counter;
                IntercomChannel* debug = intercom_channel_open(link, IntercomChannelIdDebug, count, &counter);
                kelo_delay_ms(10);
                to_host = device_to_host(host, debug);
                to_device = host_to_device(host, counter);
            },
            options);
        report(state, "to_host", to_host);
        report(state, "to_device", to_device);
    }
}

}  // namespace

BENCHMARK(BM_Link)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
