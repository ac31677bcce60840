// The firmware's formatter: formatted bytes per second into a buffer, per kind of conversion.
// bench-deps: kelo_core kelo_print kelo_hal_double
#include <benchmark/benchmark.h>

#include <cstdint>

#include "print/printf.h"

namespace {

// Every benchmark hands a format and its arguments to this one template, which formats them
// repeatedly into the same stack buffer. The returned lengths are summed for the bytes per second,
// and each call counts as one item. All the texts fit in 128 bytes, so the returned length equals
// the characters written.
template <typename... Args>
void run(benchmark::State& state, const char* format, Args... args) {
    char buffer[128];
    int64_t bytes = 0;
    for(auto _ : state) {
        int n = snprintf_(buffer, sizeof(buffer), format, args...);
        benchmark::DoNotOptimize(buffer);
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}

void BM_FormatText(benchmark::State& state) {
    run(state, "%s [%s] %s\r\n", "917>", "cli", "the quick brown fox jumps over the lazy dog");
}
BENCHMARK(BM_FormatText);

// Mixes widths and padding: 0xbeef becomes 0000beef, and 42 gets three leading spaces.
void BM_FormatIntegers(benchmark::State& state) {
    run(state, "%lu %d %08x %5u %lld", 4294967295ul, -123456, 0xbeefu, 42u, -9000000000ll);
}
BENCHMARK(BM_FormatIntegers);

void BM_FormatLogHeader(benchmark::State& state) {
    run(state, "%lu %s[%s][%s] \x1b[0m", 123456ul, "\x1b[0;32m", "I", "SvcStartup");
}
BENCHMARK(BM_FormatLogHeader);

// The last value rounds to 12345.6789, exactly ten characters, so its width adds no padding.
void BM_FormatFixed(benchmark::State& state) {
    run(state, "%f %.2f %10.4f", 3.14159265, -2.5, 12345.678901);
}
BENCHMARK(BM_FormatFixed);

void BM_FormatExponentialAndGeneral(benchmark::State& state) {
    run(state, "%e %g %G", 6.02214076e23, 0.000123456, 2e9);
}
BENCHMARK(BM_FormatExponentialAndGeneral);

}  // namespace

BENCHMARK_MAIN();
