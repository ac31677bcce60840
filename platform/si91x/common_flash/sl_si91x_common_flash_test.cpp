/* The common-flash commands over the board's flash models: flash semantics, the two regions,
 * refusals, a power cut in the middle of a write, and the state folder's files. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "si91x_nwp.h"
#include "sim_board.h"
#include "sl_si91x_common_flash.h"

namespace {

constexpr uint32_t kNvm3 = SIM_FLASH_M4_NVM3_ADDRESS;

// Starts each test with reset board settings, which also leaves the flash erased, and a running
// processor. The same state is undone afterwards because the board model is shared by all the
// tests here.
class CommonFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_board::reset_settings();
        si91x_nwp_set_running(true);
    }
    void TearDown() override {
        si91x_nwp_set_running(false);
        sim_board::reset_settings();
    }
    static std::vector<uint8_t> read(uint32_t address, size_t size) {
        std::vector<uint8_t> out(size);
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, size, out.data()), SL_STATUS_OK);
        return out;
    }
    static sl_status_t program(uint32_t address, std::vector<uint8_t> data) {
        return sl_si91x_command_to_write_common_flash(address, data.data(), (uint32_t)data.size(), 0);
    }
    // Passing a null data pointer also shows that an erase does not look at it.
    static sl_status_t erase(uint32_t address, uint32_t size) {
        return sl_si91x_command_to_write_common_flash(address, nullptr, size, 1);
    }
};

TEST_F(CommonFlashTest, ProgrammingClearsBitsAndEraseSetsTheSectorBack) {
    // The start and the last 16 bytes of both regions, so the sectors at either end are covered.
    for(uint32_t base : {0x0000u, 0x4FF0u, kNvm3, kNvm3 + 0x9FF0u}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(read(base, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
        ASSERT_EQ(program(base, {0xF0, 0x0F, 0x12, 0xFF}), SL_STATUS_OK);
        // The second write goes over the first without an erase, so the result is the AND of the
        // two.
        ASSERT_EQ(program(base, {0x3C, 0x3C, 0xFF, 0x00}), SL_STATUS_OK);
        // 0xF0 & 0x3C is 0x30, 0x0F & 0x3C is 0x0C, 0x12 & 0xFF stays 0x12, and 0xFF & 0x00 is
        // 0x00.
        EXPECT_EQ(read(base, 4), (std::vector<uint8_t>{0x30, 0x0C, 0x12, 0x00}));
        // Rounds down to the sector start: 0x4FF0 becomes 0x4000.
        uint32_t sector = base & ~(SL_SI91X_COMMON_FLASH_SECTOR_SIZE - 1);
        ASSERT_EQ(erase(sector, SL_SI91X_COMMON_FLASH_SECTOR_SIZE), SL_STATUS_OK);
        EXPECT_EQ(read(base, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    }
}

TEST_F(CommonFlashTest, RefusesRangesItDoesNotServe) {
    /* programming 0xFF changes nothing, so every case may run on the same flash */
    std::vector<uint8_t> buffer(0x10010, 0xFF);
    // The longest case needs 0x10005 bytes and the buffer holds 0x10010, so the length alone
    // causes the refusal. A length cut to 16 bits would be 5 and would wrongly pass.
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t length;
        bool erase;
        sl_status_t expected; /* of the write, and of a read of the same range */
    } cases[] = {
        {"last byte of the common flash", 0x4FFF, 1, false, SL_STATUS_OK},
        {"one byte past the common flash", 0x5000, 1, false, SL_STATUS_INVALID_RANGE},
        {"across the end of the common flash", 0x4FFF, 2, false, SL_STATUS_INVALID_RANGE},
        {"below the NVM3 area", kNvm3 - 1, 1, false, SL_STATUS_INVALID_RANGE},
        {"last byte of the NVM3 area", kNvm3 + 0x9FFF, 1, false, SL_STATUS_OK},
        {"across the end of the NVM3 area", kNvm3 + 0x9FFF, 2, false, SL_STATUS_INVALID_RANGE},
        {"length whose low 16 bits look small", 0x0000, 0x00010005, false, SL_STATUS_INVALID_RANGE},
        {"unaligned erase", 0x0010, SL_SI91X_COMMON_FLASH_SECTOR_SIZE, true, SL_STATUS_INVALID_PARAMETER},
        {"erase of part of a sector", 0x1000, 100, true, SL_STATUS_INVALID_PARAMETER},
        {"erase of the whole common flash", 0x0000, 0x5000, true, SL_STATUS_OK},
        {"erase past the common flash", 0x4000, 0x2000, true, SL_STATUS_INVALID_RANGE},
        {"erase of the whole NVM3 area", kNvm3, 0xA000, true, SL_STATUS_OK},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sl_si91x_command_to_write_common_flash(c.address, buffer.data(), c.length, c.erase), c.expected);
        // Reads have no alignment rule, so the status expected of an erase would not hold for
        // them. The read fills the same buffer, which stays 0xFF because the flash is still
        // erased, and the next case can program from it.
        if(!c.erase) {
            EXPECT_EQ(sl_si91x_command_to_read_common_flash(c.address, c.length, buffer.data()), c.expected);
        }
    }
    // Without the erase flag, missing data is refused; the fixture's erase passes null and
    // succeeds.
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 4, 0), SL_STATUS_NULL_POINTER);
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 4, nullptr), SL_STATUS_NULL_POINTER);
}

TEST_F(CommonFlashTest, RefusedWhileTheProcessorDoesNotRun) {
    si91x_nwp_set_running(false);
    uint8_t data[4] = {0};
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 4, data), SL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0, data, 4, 0), SL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 4096, 1), SL_STATUS_NOT_INITIALIZED);
    // The refusals must come before the flash model, so it has counted no write.
    EXPECT_EQ(sim_board::flash_writes(), 0u);
    si91x_nwp_set_running(true);
    // A second proof that nothing was changed, read once the commands answer again.
    EXPECT_EQ(read(0, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(CommonFlashTest, PowerCutTearsTheWriteAndDropsWhatFollows) {
    bool called = false;
    // The cut falls in the second write from here; the first one completes normally.
    sim_board::cut_power_after(2, [&] { called = true; });
    ASSERT_EQ(program(0, {0x01, 0x02, 0x03, 0x04}), SL_STATUS_OK);
    EXPECT_FALSE(sim_board::power_is_cut());
    // The torn write still reports success: the cut shows in the callback, in power_is_cut and in
    // the bytes left behind.
    ASSERT_EQ(program(8, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}), SL_STATUS_OK);
    EXPECT_TRUE(called);
    EXPECT_TRUE(sim_board::power_is_cut());
    // The statuses are ignored here, since what counts is that neither the write nor the erase
    // reaches the flash.
    program(16, {0x00});
    erase(0, SL_SI91X_COMMON_FLASH_SECTOR_SIZE);
    // Bytes 0 to 3 are the first write and 8 to 11 the half of the second that landed. Bytes 12 to
    // 15 were lost in the cut, and byte 16 shows that the later write was dropped. That bytes 0 to
    // 3 survive shows that the erase was dropped too.
    EXPECT_EQ(read(0, 20), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x12, 0x13,
                                                 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    sim_board::restore_power();
    // The same write that was dropped above takes effect once power is back.
    ASSERT_EQ(program(16, {0x00}), SL_STATUS_OK);
    EXPECT_EQ(read(16, 1)[0], 0x00);
}

TEST_F(CommonFlashTest, StateFolderKeepsBothFlashesInFiles) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/q73-flash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string error;
    /* a first boot killed while it wrote an erased image leaves at most a part beside it */
    std::filesystem::create_directories(folder + "/flash");
    FILE* part = fopen((folder + "/flash/m4-nvm3.bin.new").c_str(), "w");
    ASSERT_NE(part, nullptr);
    fwrite("\xFF\xFF\xFF", 1, 3, part);
    fclose(part);
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    // Choosing the folder clears the partial image away instead of loading it.
    EXPECT_FALSE(std::filesystem::exists(folder + "/flash/m4-nvm3.bin.new"));
    // Different values at different offsets, so a mix-up of the two files would show.
    ASSERT_EQ(program(0x0100, {0xAB}), SL_STATUS_OK);
    ASSERT_EQ(program(kNvm3 + 0x0200, {0xCD}), SL_STATUS_OK);

    /* the next power-on, in a new process as q73-sim runs each boot, starts from the files */
    sim_board::reset_settings();
    // The memory image is erased after the reset, so the values read below can only come from the
    // files.
    EXPECT_EQ(sim_board::flash_contents(SimFlashCommon)[0x0100], 0xFF);
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    si91x_nwp_set_running(true);
    EXPECT_EQ(read(0x0100, 1)[0], 0xAB);
    EXPECT_EQ(read(kNvm3 + 0x0200, 1)[0], 0xCD);
    EXPECT_EQ(std::filesystem::file_size(folder + "/flash/nwp-common.bin"), 0x5000u);
    EXPECT_EQ(std::filesystem::file_size(folder + "/flash/m4-nvm3.bin"), 0xA000u);

    /* a file that is not a flash image is refused with a message that says what to do */
    sim_board::reset_settings();
    // 100 bytes instead of the 0xA000 of a full image.
    std::filesystem::resize_file(folder + "/flash/m4-nvm3.bin", 100);
    EXPECT_FALSE(sim_board::set_state_folder(folder, error));
    EXPECT_NE(error.find("move it away"), std::string::npos) << error;
    std::filesystem::remove_all(folder);
}

}  // namespace
