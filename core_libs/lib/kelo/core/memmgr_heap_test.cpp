// The firmware heap: block sizes, splitting and merging, zero fill, realloc, figures and the
// crash paths. Most cases run single-threaded before any scheduler (the heap suspends the
// scheduler, which works before it starts); output and thread cases run in a firmware thread.
#include "kelo/core/memmgr.h"
#include "kelo/core/memmgr_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kelo_test.h"

namespace {

constexpr size_t kRegionSize = 205172;

uint8_t* bytes(void* p) {
    return static_cast<uint8_t*>(p);
}

bool all_zero(const void* p, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for(size_t i = 0; i < size; i++) {
        if(b[i]) return false;
    }
    return true;
}

// Every case ends with the heap's free figure back where it started.
class Heap : public ::testing::Test {
protected:
    void SetUp() override {
        // The first allocation sets the heap up.
        vPortFree(pvPortMalloc(1));
        free_at_start_ = memmgr_get_free_heap();
    }
    void TearDown() override {
        EXPECT_EQ(memmgr_get_free_heap(), free_at_start_) << "firmware heap leak";
    }
    size_t free_at_start_ = 0;
};

struct BlockCase {
    size_t request;
    size_t block;
};

class HeapBlockSize : public Heap, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(HeapBlockSize, RequestTakesHeaderPlusRoundedSize) {
    size_t before = memmgr_get_free_heap();
    void* p = pvPortMalloc(GetParam().request);
    EXPECT_EQ(before - memmgr_get_free_heap(), GetParam().block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    vPortFree(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeapBlockSize,
                         ::testing::Values(BlockCase{1, 16}, BlockCase{8, 16}, BlockCase{9, 24},
                                           BlockCase{16, 24}, BlockCase{100, 112}, BlockCase{1000, 1008}));

TEST_F(Heap, FiguresOfTheRegion) {
    EXPECT_EQ(memmgr_get_total_heap(), kRegionSize);
    EXPECT_EQ(xPortGetTotalHeapSize(), kRegionSize);
    EXPECT_LE(memmgr_get_free_heap(), kRegionSize - 8);
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
    EXPECT_EQ(memmgr_pool_get_free(), 0u);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
}

TEST_F(Heap, ThreeNeighboursFreedOutOfOrderMergeIntoOne) {
    void* a = pvPortMalloc(24);
    void* b = pvPortMalloc(24);
    void* c = pvPortMalloc(24);
    void* guard = pvPortMalloc(8);
    ASSERT_EQ(bytes(b), bytes(a) + 32);
    ASSERT_EQ(bytes(c), bytes(b) + 32);
    vPortFree(a);
    vPortFree(c);
    vPortFree(b);
    // One block of 96 bytes: a request of 88 fits exactly where a was.
    void* all = pvPortMalloc(88);
    EXPECT_EQ(all, a);
    vPortFree(all);
    vPortFree(guard);
}

TEST_F(Heap, BlocksAreSplitOnlyWhenMoreThan16BytesRemain) {
    // A 40-byte hole serving a request of 8 (16 wanted) is split: 24 remain.
    void* hole = pvPortMalloc(32);
    void* guard = pvPortMalloc(8);
    vPortFree(hole);
    size_t before = memmgr_get_free_heap();
    void* small = pvPortMalloc(8);
    EXPECT_EQ(small, hole);
    EXPECT_EQ(before - memmgr_get_free_heap(), 16u);
    void* rest = pvPortMalloc(16);
    EXPECT_EQ(bytes(rest), bytes(hole) + 16);
    vPortFree(small);
    vPortFree(rest);
    vPortFree(guard);

    // A 32-byte hole is not split (16 would remain): all 32 bytes are counted as used.
    hole = pvPortMalloc(24);
    guard = pvPortMalloc(8);
    vPortFree(hole);
    before = memmgr_get_free_heap();
    small = pvPortMalloc(8);
    EXPECT_EQ(small, hole);
    EXPECT_EQ(before - memmgr_get_free_heap(), 32u);
    vPortFree(small);
    vPortFree(guard);
}

TEST_F(Heap, AllocationsReadAsZeroAfterReuse) {
    void* p = pvPortMalloc(200);
    std::memset(p, 0xa5, 200);
    vPortFree(p);
    void* q = pvPortMalloc(200);
    EXPECT_EQ(q, p);
    EXPECT_TRUE(all_zero(q, 200));
    vPortFree(q);

    void* c = __q73_fw_calloc(3, 5);
    EXPECT_TRUE(all_zero(c, 15));
    __q73_fw_free(c);
}

TEST_F(Heap, ReallocMovesAndKeepsContent) {
    uint8_t* p = static_cast<uint8_t*>(__q73_fw_malloc(100));
    for(int i = 0; i < 100; i++) p[i] = static_cast<uint8_t>(i + 1);

    uint8_t* smaller = static_cast<uint8_t*>(__q73_fw_realloc(p, 50));
    EXPECT_NE(smaller, p);
    for(int i = 0; i < 50; i++) EXPECT_EQ(smaller[i], i + 1);

    uint8_t* larger = static_cast<uint8_t*>(__q73_fw_realloc(smaller, 200));
    for(int i = 0; i < 50; i++) EXPECT_EQ(larger[i], i + 1);
    // What the old block held beyond its 50 bytes is not carried over.
    EXPECT_TRUE(all_zero(larger + 50, 150));

    EXPECT_EQ(__q73_fw_realloc(larger, 0), nullptr);
    void* fresh = __q73_fw_realloc(nullptr, 10);
    EXPECT_TRUE(all_zero(fresh, 10));
    __q73_fw_free(fresh);
}

TEST_F(Heap, ReallocCarriesNoStaleHeaderOfAMergedBlock) {
    // a (32-byte block) and b (16) merge into a 48-byte free block that still holds b's header
    // unless merging wipes it; a request of 24 takes all 48 bytes (16 left is not split), so
    // b's old header lies in the slack beyond the 24 requested bytes.
    void* a = pvPortMalloc(24);
    void* b = pvPortMalloc(8);
    void* guard = pvPortMalloc(8);
    ASSERT_EQ(bytes(b), bytes(a) + 32);
    vPortFree(a);
    vPortFree(b);
    uint8_t* x = static_cast<uint8_t*>(pvPortMalloc(24));
    ASSERT_EQ(x, a);
    std::memset(x, 0x11, 24);
    uint8_t* y = static_cast<uint8_t*>(__q73_fw_realloc(x, 64));
    for(int i = 0; i < 24; i++) EXPECT_EQ(y[i], 0x11);
    EXPECT_TRUE(all_zero(y + 24, 40)) << "stale bytes past the old size";
    vPortFree(y);
    vPortFree(guard);
}

TEST_F(Heap, WatermarkNeverRises) {
    size_t before = memmgr_get_minimum_free_heap();
    void* p = pvPortMalloc(10000);
    size_t low = memmgr_get_free_heap();
    vPortFree(p);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), std::min(before, low));
    EXPECT_LT(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
}

TEST_F(Heap, LargestFreeBlockFollowsTheList) {
    size_t largest = memmgr_heap_get_max_free_block();
    void* p = pvPortMalloc(1000);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest - 1008);
    vPortFree(p);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
}

TEST_F(Heap, StrdupCopies) {
    char* copy = __q73_fw_strdup("firmware");
    EXPECT_STREQ(copy, "firmware");
    __q73_fw_free(copy);
    // The pool is empty on this board: pool requests come from the heap.
    size_t before = memmgr_get_free_heap();
    void* pooled = memmgr_alloc_from_pool(40);
    EXPECT_EQ(before - memmgr_get_free_heap(), 48u);
    vPortFree(pooled); // only so that the leak check holds; pool memory is never freed
}

TEST(HeapInThread, FreeBlocksArePrintedToStandardOutput) {
    kelo_test::run_firmware([] {
        kelo_test::LogCapture log;
        // A 24-byte hole: too small for the listing's own array of at least three entries.
        void* a = pvPortMalloc(16);
        void* guard = pvPortMalloc(8);
        vPortFree(a);
        memmgr_heap_printf_free_blocks();
        std::string text = log.text();
        std::vector<std::pair<uintptr_t, size_t>> blocks;
        std::istringstream lines(text);
        for(std::string line; std::getline(lines, line);) {
            unsigned address = 0;
            unsigned long size = 0;
            int end = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "A 0x%8x S %lu%n", &address, &size, &end), 2) << line;
            ASSERT_EQ(line.size(), static_cast<size_t>(end)) << line;
            ASSERT_EQ(line.find("0x") + 2 + 8, line.find(" S ")) << "eight address digits: " << line;
            blocks.emplace_back(address, size);
        }
        EXPECT_EQ(text.back(), '\n');
        ASSERT_GE(blocks.size(), 2u) << text;
        bool found_hole = false;
        for(size_t i = 0; i < blocks.size(); i++) {
            if(i) {
                EXPECT_LT(blocks[i - 1].first, blocks[i].first) << "address order";
            }
            if(blocks[i].first == reinterpret_cast<uintptr_t>(a) - 8) {
                EXPECT_EQ(blocks[i].second, 24u);
                found_hole = true;
            }
        }
        EXPECT_TRUE(found_hole) << text;
        vPortFree(guard);
    });
}

TEST(HeapInThread, PerThreadAccounting) {
    kelo_test::run_firmware([] {
        KeloThreadId self = kelo_thread_get_current_id();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_HEAP_UNKNOWN);
        memmgr_heap_enable_thread_trace(self);
        void* a = pvPortMalloc(10);
        void* b = pvPortMalloc(20);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 30u);
        vPortFree(a);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 20u);
        vPortFree(b);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_HEAP_UNKNOWN);
    });
}

using HeapDeathTest = Heap;

TEST_F(HeapDeathTest, MisuseCrashesWithItsReport) {
    KELO_EXPECT_CRASH(pvPortMalloc(0), "\\[CRASH\\]\\[main\\] malloc\\(0\\)");
    KELO_EXPECT_CRASH(pvPortMalloc(kRegionSize), "\\[CRASH\\]\\[main\\] out of memory");
    KELO_EXPECT_CRASH(pvPortMalloc(0x80000001u), "out of memory");
    KELO_EXPECT_CRASH(__q73_fw_calloc(0x10000, 0x10001), "out of memory");
    KELO_EXPECT_CRASH(
        {
            void* p = pvPortMalloc(16);
            vPortFree(p);
            vPortFree(p);
        },
        "\\[CRASH\\]\\[main\\] FreeRTOS Assert");
    KELO_EXPECT_CRASH(__q73_fw_strdup(nullptr), "kelo_check failed");
}

TEST(HeapInThreadDeathTest, InterruptHandlersMayNotAllocate) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { kelo_test::run_in_isr([] { pvPortMalloc(8); }); }),
                      "\\[CRASH\\]\\[ISR [^]]*\\] memmgt in ISR");
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          memmgr_heap_enable_thread_trace(kelo_thread_get_current_id());
                          memmgr_heap_enable_thread_trace(kelo_thread_get_current_id());
                      }),
                      "thread already traced");
}

} // namespace
