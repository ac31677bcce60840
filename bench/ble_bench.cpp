/* Notifications from the host to the simulated phone through the whole firmware, in virtual
 * time: the phone pairs (2M PHY, 251-byte data length, MTU 240 after the tuning), subscribes to
 * the HM10 UART's Tx, and the host sets 237-byte values back to back, each once the previous
 * one was acknowledged, as `hostlink ble set` does. Reported:
 *   notify_payload_Bps      value bytes the phone received per second of device time, from
 *                           the first notification on the air to the last
 *   notifications           how many reached the phone (of kValues)
 *   wall_us_per_value       host wall-clock microseconds the simulation spends on one value */
// bench-deps: ble_phone_rig
#include <benchmark/benchmark.h>
#include <sim_ble_controller.h>
#include <sim_cpu.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "ble_phone_rig.h"

namespace {

constexpr int kValues = 400;
constexpr size_t kValueSize = 237;

void NotifyThroughput(benchmark::State& state) {
    static std::unique_ptr<ble_rig::BlePhoneRig> rig;
    if(!rig) {
        rig = std::make_unique<ble_rig::BlePhoneRig>();
        bool ready = rig->start() && rig->enable() && rig->phone([](sim_phone::Phone& p) { return p.connect(); }).ok &&
                     rig->phone([](sim_phone::Phone& p) { return p.pair(); }).ok;
        rig->run(2000);
        ready = ready && rig->phone([](sim_phone::Phone& p) { return p.subscribe("HM10 UART", "HM10 Tx"); }).ok;
        if(!ready) {
            state.SkipWithError("the phone did not pair and subscribe");
            return;
        }
    }
    for(auto _ : state) {
        uint32_t sent_before = sim_board::ble_link().notifications_sent;
        auto start = std::chrono::steady_clock::now();
        for(int i = 0; i < kValues; i++) {
            size_t responses = rig->update_responses();
            rig->host_set(BleServiceIndexHm10Uart, 1, std::vector<uint8_t>(kValueSize, static_cast<uint8_t>(i)));
            rig->device.run_until([&] {
                rig->serve_host();
                return rig->update_responses() > responses;
            }, 1000);
        }
        rig->device.run_until([&] { return sim_board::ble_link().notifications_sent - sent_before >= kValues; }, 5000);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sim_board::BleLinkState link = sim_board::ble_link();
        uint32_t received = link.notifications_sent - sent_before;
        double device_s =
            static_cast<double>(link.last_notification_cycle - link.first_notification_cycle) / SIM_CPU_HZ;
        state.counters["notify_payload_Bps"] = device_s > 0 ? (received - 1) * kValueSize / device_s : 0;
        state.counters["notifications"] = received;
        state.counters["wall_us_per_value"] = wall * 1e6 / kValues;
        state.counters["tx_octets"] = link.tx_octets;
        state.counters["mtu"] = link.mtu;
    }
}
BENCHMARK(NotifyThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
