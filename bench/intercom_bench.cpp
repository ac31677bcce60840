// bench-deps: intercom sim_host_serial kelo_core_testing
/*
 * The host link in both directions: the firmware's link module against the simulated host on
 * the USART0 stand-in, in one process, in virtual time. Reported per direction:
 *   device_payload_Bps   payload bytes per second of device (simulated) time
 *   of_line_limit        that as a fraction of the line's limit for 1019-byte payloads in
 *                        1024-byte frames at 11,250,000 baud, 10 bits a byte: 1,119,507 B/s
 *   wall_us_per_frame    host wall-clock microseconds the simulation spends on one frame
 */
#include <benchmark/benchmark.h>
#include <kelo_test.h>

#include <chrono>
#include <vector>

#include "intercom/intercom_i.h"
#include "kelo/core/kernel.h"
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
    kelo_event_loop_run(holder->link->event_loop);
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

struct Result {
    double device_seconds = 0;
    double wall_seconds = 0;
    uint64_t payload_bytes = 0;
};

void report(benchmark::State& state, const Result& r) {
    double rate = static_cast<double>(r.payload_bytes) / r.device_seconds;
    state.counters["device_payload_Bps"] = rate;
    state.counters["of_line_limit"] = rate / kLineLimit;
    state.counters["wall_us_per_frame"] = r.wall_seconds * 1e6 / kFrames;
}

kelo_test::BootOptions boot_options() {
    kelo_test::BootOptions options;
    options.check_heap = false;  // the link is never freed
    return options;
}

void BM_LinkDeviceToHost(benchmark::State& state) {
    for(auto _ : state) {
        sim_fixtures::SimHostConfig config;
        config.open_channels = {IntercomChannelIdDebug};
        sim_fixtures::SimHost host(config);
        host.set_record_frames(false);
        sim_fixtures::sim_host_serial_attach(&host);
        Result result;
        kelo_test::run_firmware(
            [&] {
                Intercom* link = start_link();
                IntercomChannel* debug = intercom_channel_open(link, IntercomChannelIdDebug, nullptr, nullptr);
                kelo_delay_ms(10);
                std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_SIZE_MAX, 0x5A);
                uint64_t first = host.payload_bytes();
                uint64_t start = sim_cpu_now();
                auto wall_start = std::chrono::steady_clock::now();
                for(size_t i = 0; i < kFrames; i++) intercom_tx(debug, payload.data(), payload.size(), KeloWaitForever);
                uint64_t expected = first + kFrames * payload.size();
                while(host.payload_bytes() < expected) kelo_delay_ms(1);
                result.device_seconds = static_cast<double>(sim_cpu_now() - start) / SIM_CPU_HZ;
                result.wall_seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
                result.payload_bytes = host.payload_bytes() - first;
            },
            boot_options());
        report(state, result);
    }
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

void BM_LinkHostToDevice(benchmark::State& state) {
    for(auto _ : state) {
        sim_fixtures::SimHost host;
        host.set_record_frames(false);
        sim_fixtures::sim_host_serial_attach(&host);
        Result result;
        kelo_test::run_firmware(
            [&] {
                Intercom* link = start_link();
                Counter counter;
                intercom_channel_open(link, IntercomChannelIdDebug, count, &counter);
                kelo_delay_ms(10);
                std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_SIZE_MAX, 0xA5);
                uint64_t start = sim_cpu_now();
                auto wall_start = std::chrono::steady_clock::now();
                for(size_t i = 0; i < kFrames; i++) {
                    host.send(IntercomChannelIdDebug, payload.data(), payload.size(), sim_fixtures::sim_host_serial_now());
                }
                sim_fixtures::sim_host_serial_kick();
                uint64_t expected = kFrames * payload.size();
                while(counter.bytes < expected) kelo_delay_ms(1);
                result.device_seconds = static_cast<double>(counter.last_at - start) / SIM_CPU_HZ;
                result.wall_seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
                result.payload_bytes = counter.bytes;
            },
            boot_options());
        report(state, result);
    }
}

}  // namespace

BENCHMARK(BM_LinkDeviceToHost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkHostToDevice)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
