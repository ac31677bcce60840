/* Capture files byte by byte, as the pcap format lays them out. */
#include "pcap_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tap_device.h"

namespace {

// Stream buffer iterators copy the bytes as they are, without skipping white space. A file that
// cannot be opened gives an empty vector, which then fails the comparison.
std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PcapFile, HeaderThenOneRecordPerFrameWithItsTimeAndLengths) {
    // The process id in the name keeps test processes that run at the same time off each other's
    // file.
    std::string path = std::filesystem::temp_directory_path() / ("q73-pcap-" + std::to_string(getpid()) + ".pcap");
    sim_netdev::PcapFile file;
    std::string error;
    ASSERT_TRUE(file.create(path, error)) << error;
    const uint8_t frame[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(file.write_at(1700000000123456ull, frame, sizeof(frame)));
    // A frame of no bytes still gets its 16-byte record header, with both lengths 0 and no data
    // after it.
    ASSERT_TRUE(file.write_at(1700000001000000ull, frame, 0));
    file.close();
    const std::vector<uint8_t> expected = {
        0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0,
        /* 1700000000 s, 123456 µs, 5 bytes of 5 */
        0x00, 0xf1, 0x53, 0x65, 0x40, 0xe2, 0x01, 0x00, 5, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5,
        0x01, 0xf1, 0x53, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_all(path), expected);
    std::filesystem::remove(path);
}

TEST(PcapFile, AnUnwritablePathSaysWhatToDo) {
    sim_netdev::PcapFile file;
    std::string error;
    // O_CREAT makes the file but not its folder, so open() fails here and fd_ keeps its initial
    // -1.
    EXPECT_FALSE(file.create("/nonexistent-folder/x.pcap", error));
    EXPECT_NE(error.find("cannot create the capture file /nonexistent-folder/x.pcap"), std::string::npos) << error;
    EXPECT_NE(error.find("choose a writable path"), std::string::npos) << error;
    EXPECT_FALSE(file.is_open());
}

TEST(TapDevice, NamesThatCannotBeInterfacesAreRefusedBeforeAnythingIsOpened) {
    // The second name has 16 characters, one more than fits beside the terminating NUL in
    // IFNAMSIZ; the others are empty or hold a refused character.
    for(const char* name : {"", "a-name-of-16-chr", "a/b", "tap 0", "x:1", "y%z"}) {
        std::string error, warning;
        EXPECT_EQ(sim_netdev::open_tap(name, {}, error, warning), -1) << name;
        EXPECT_NE(error.find("is not an interface name"), std::string::npos) << name << ": " << error;
    }
}

}  // namespace
