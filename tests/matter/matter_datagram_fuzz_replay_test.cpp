// The datagram harness (matter_datagram_fuzz.cpp) on its seed inputs in an ordinary build, so
// that it keeps working between fuzzing runs: every seed leaves the firmware as it found it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(MatterDatagramFuzz, EverySeedLeavesTheFirmwareAsItFoundIt) {
    size_t seeds = 0;
    for(const auto& entry : std::filesystem::directory_iterator(Q73_MATTER_DATAGRAM_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << entry.path();
        seeds++;
    }
    EXPECT_GE(seeds, 4u);
}

}  // namespace
