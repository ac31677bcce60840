/* The Matter device with a real controller, in real time, as processes.
 *
 * CommissioningThroughTheDevice: q73-sim with its access points on a TAP device in a network
 * namespace of its own (tests/matter_e2e_net's rig), the station joined, and matter.js's
 * controller (tests/matter_peer/controller.mjs) beside it commissioning the device with the
 * manual pairing code from `hostlink matter commission`:
 *   commissioning_ms   discovery over mDNS, PASE, the commissioning clusters, CASE, as the
 *                      controller times it
 *   round_trip_ms      one On/Off Toggle invoked and answered on an open CASE session (the mean
 *                      of 20, after a first one that opens the session)
 *   peak_heap_bytes    the firmware heap's high-water mark since boot (its total less the lowest
 *                      free figure, from the shell's free) after commissioning,
 *   commissioning_peak_bytes  how much more than was in use just before it commissioning needed
 *                      at its peak (0 when the boot's own peak was higher), and
 *   kept_bytes         what commissioning and the toggles' session left allocated.
 * ReferenceDevice: the same controller and steps against matter.js's own On/Off light
 * (tests/matter_peer/reference_device.mjs) over a veth pair, the figure to beat.
 *
 * Needs root (namespaces and TAP devices, made and removed here) and the matter.js peer
 * (tools/bootstrap.sh --matter-peer); skipped otherwise. */
// bench-deps: matter_net_rig
#include <benchmark/benchmark.h>

#include <string>

#include "matter_net_rig.h"

namespace {

void CommissioningThroughTheDevice(benchmark::State& state) {
    for(auto _ : state) {
        matter_net::Rig rig;
        if(!rig.refusal().empty()) {
            state.SkipWithError(rig.refusal().c_str());
            return;
        }
        matter_net::Rig::Heap before, after;
        if(!rig.power_on(false) || !rig.heap(&before)) {
            state.SkipWithError(rig.error().c_str());
            return;
        }
        std::string code = rig.open_commissioning();
        matter_net::Outcome commissioned;
        if(!code.empty()) commissioned = rig.controller({"commission", "--code", code, "--timeout", "40"});
        if(!commissioned.ok()) {
            std::string why = "the controller did not commission the device: " + commissioned.line("error: ");
            state.SkipWithError(why.c_str());
            return;
        }
        matter_net::Outcome toggled = rig.controller({"toggle", "--repeat", "21"});
        if(!toggled.ok() || !rig.heap(&after)) {
            state.SkipWithError(("the controller could not toggle the device: " + toggled.line("error: ")).c_str());
            return;
        }
        double commissioning_ms = matter_net::mean_ms(commissioned.out, "commissioned ", 0);
        state.SetIterationTime(commissioning_ms / 1000.0);
        state.counters["commissioning_ms"] = commissioning_ms;
        state.counters["round_trip_ms"] = matter_net::mean_ms(toggled.out, "invoked toggle", 1);
        auto bytes = [](size_t n) { return static_cast<double>(n); };
        state.counters["peak_heap_bytes"] = bytes(after.total - after.minimum_free);
        state.counters["peak_heap_of_total"] = bytes(after.total - after.minimum_free) / bytes(after.total);
        state.counters["commissioning_peak_bytes"] = before.free > after.minimum_free ? bytes(before.free - after.minimum_free) : 0;
        state.counters["kept_bytes"] = before.free > after.free ? bytes(before.free - after.free) : 0;
    }
}
BENCHMARK(CommissioningThroughTheDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void ReferenceDevice(benchmark::State& state) {
    for(auto _ : state) {
        matter_net::Rig rig;  // only for its checks: root, TAP devices, the peer
        if(!rig.refusal().empty()) {
            state.SkipWithError(rig.refusal().c_str());
            return;
        }
        matter_net::ReferenceFigures figures;
        std::string error;
        if(!matter_net::reference_commissioning(&figures, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(figures.commissioning_ms / 1000.0);
        state.counters["commissioning_ms"] = figures.commissioning_ms;
        state.counters["round_trip_ms"] = figures.round_trip_ms;
    }
}
BENCHMARK(ReferenceDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
