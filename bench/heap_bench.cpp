// The firmware heap: malloc/free pairs per second (items/s), on an empty heap and on one whose
// bench-deps: kelo_core kelo_print kelo_hal_double
// free list first-fit has to walk past many small holes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "kelo/core/memmgr.h"

namespace {

// One allocation and its free, of a fixed size, with nothing else on the heap.
void BM_MallocFreePair(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    vPortFree(pvPortMalloc(1));  // sets the heap up outside the measurement
    for(auto _ : state) {
        void* p = pvPortMalloc(size);
        benchmark::DoNotOptimize(p);
        vPortFree(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFreePair)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);

// The same pair with `holes` 16-byte holes below the first block large enough, so every
// allocation walks the free list past them (and every free walks it to find its place).
void BM_MallocFreePairFragmented(benchmark::State& state) {
    const size_t holes = static_cast<size_t>(state.range(0));
    std::vector<void*> small(holes), guards(holes);
    for(size_t i = 0; i < holes; i++) {
        small[i] = pvPortMalloc(8);
        guards[i] = pvPortMalloc(8);
    }
    for(void* p : small) vPortFree(p);
    for(auto _ : state) {
        void* p = pvPortMalloc(64);
        benchmark::DoNotOptimize(p);
        vPortFree(p);
    }
    state.SetItemsProcessed(state.iterations());
    for(void* p : guards) vPortFree(p);
}
BENCHMARK(BM_MallocFreePairFragmented)->Arg(10)->Arg(100)->Arg(1000);

// A burst of 64 allocations of mixed sizes, freed in allocation order: pairs per second under
// splitting and merging.
void BM_MixedBurst(benchmark::State& state) {
    static const size_t sizes[] = {12, 40, 200, 24, 96, 8, 640, 32};
    void* blocks[64];
    for(auto _ : state) {
        for(size_t i = 0; i < 64; i++) blocks[i] = pvPortMalloc(sizes[i % 8]);
        for(size_t i = 0; i < 64; i++) vPortFree(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MixedBurst);

}  // namespace

BENCHMARK_MAIN();
