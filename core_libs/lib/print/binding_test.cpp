// The renaming of firmware archives: firmware code allocates from the firmware heap and
// prints through the thread-aware replacements, while this test (host code) keeps the host's
// allocator and standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binding_probe.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

TEST(FirmwareBinding, AllocationReachesTheFirmwareHeap) {
    vPortFree(pvPortMalloc(1)); // sets the heap up
    size_t start = memmgr_get_free_heap();

    void* p = binding_probe_malloc(100);
    EXPECT_EQ(start - memmgr_get_free_heap(), 112u);
    binding_probe_free(p);

    char* copy = binding_probe_strdup("abc");
    EXPECT_EQ(start - memmgr_get_free_heap(), 16u);
    binding_probe_free(copy);

    void* number = binding_probe_new_int(7);
    EXPECT_EQ(*static_cast<int*>(number), 7);
    EXPECT_EQ(start - memmgr_get_free_heap(), 16u);
    binding_probe_delete_int(number);

    void* array = binding_probe_new_array(40);
    EXPECT_EQ(start - memmgr_get_free_heap(), 48u);
    binding_probe_delete_array(array);

    // Host code keeps the host allocator.
    void* host = std::malloc(1000);
    int* host_number = new int(3);
    EXPECT_EQ(memmgr_get_free_heap(), start);
    delete host_number;
    std::free(host);
    EXPECT_EQ(memmgr_get_free_heap(), start);
}

TEST(FirmwareBinding, FormattingUsesTheFirmwareFormatter) {
    char buffer[32];
    // The firmware prints pointers with all eight digits; the host's C library does not.
    EXPECT_EQ(binding_probe_snprintf_pointer(buffer, sizeof(buffer), reinterpret_cast<void*>(0x10)), 10);
    EXPECT_STREQ(buffer, "0x00000010");
    char host[32];
    std::snprintf(host, sizeof(host), "%p", reinterpret_cast<void*>(0x10));
    EXPECT_STREQ(host, "0x10");
}

TEST(FirmwareBinding, FirmwarePrintfGoesToTheThreadWhileTestOutputStaysOnStdout) {
    testing::internal::CaptureStdout();
    kelo_test::run_firmware([] {
        kelo_test::LogCapture log;
        EXPECT_EQ(binding_probe_printf("from firmware\n"), 14);
        std::printf("from the test\n");
        std::fflush(stdout);
        EXPECT_EQ(log.text(), "from firmware\n");
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("from the test\n"), std::string::npos);
    EXPECT_EQ(out.find("from firmware"), std::string::npos);
}

// getchar reads the calling thread's standard input, also where the C library makes it an
// inline call of getc.
TEST(FirmwareBinding, FirmwareGetcharReadsTheThreadsInput) {
    kelo_test::run_firmware([] {
        kelo_thread_set_stdin_callback(
            [](char* buffer, size_t size, KeloWait, void*) -> size_t {
                if(size == 0) return 0;
                buffer[0] = 'q';
                return 1;
            },
            nullptr);
        EXPECT_EQ(binding_probe_getchar(), 'q');
        kelo_thread_set_stdin_callback(nullptr, nullptr);
    });
}

// abort() and failed assertions of the C library in firmware code end in the crash report.
TEST(FirmwareBindingDeathTest, AbortAndLibraryAssertionsCrash) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { binding_probe_abort(); }),
                      "\\[CRASH\\]\\[Test\\] AbortHandler\r\n");
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { binding_probe_assert_positive(0); }),
                      "\\[CRASH\\]\\[Test\\] count > 0\r\n");
}

} // namespace
