/* The firmware image as built (its own tables, every unit that registers rows) booted on the
 * simulated board in virtual time: the start-up log, and the same log from the same seed. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_capture.h"
#include "entry.h"
#include "firmware_applications_si917/applications.h"
#include "sim_board.h"
#include "version/build_info.h"

namespace {

/* Every service in start order; a build has these or a subset of them, in this order. */
const char* const kServiceOrder[] = {"CliIntercomSrv", "IntercomSrv",     "InputSrv", "TlsCryptoSrv", "Supervisor",
                                     "WifiSrv",        "StatusLightsSrv", "BleSrv",   "MatterSrv"};

void seed_board() {
    sim_board::set_seed(0x5eed);
}

std::string version_block() {
    return std::string("[I][Dovrin] \r\n\tFirmware version:\t") + VERSION_BUILD_RELEASE + "\r\n\tBuild date:\t\t" +
           VERSION_BUILD_DATE + "\r\n\tGit Commit:\t\t" + VERSION_BUILD_GIT_HASH + " (0)" +
           (VERSION_BUILD_DIRTY ? " (dirty)" : "") + "\r\n\tGit Branch:\t\t" + VERSION_BUILD_GIT_BRANCH;
}

TEST(Boot, LogShowsTheStartUpOfTheBuiltTablesInOrder) {
    boot_capture::Boot boot = boot_capture::boot(q73_firmware_boot, 2000, seed_board);
    ASSERT_EQ(boot.exit_code, 0) << boot.log;

    std::vector<std::string> expected = {
        version_block(),
        "[I][Dovrin] Boot mode 0",
        "[I][SvcStartup] Starting " + std::to_string(DOVRIN_SERVICES_COUNT) + " services",
    };
    std::vector<std::string> names;
    for(size_t i = 0; i < DOVRIN_SERVICES_COUNT; i++) {
        names.push_back(DOVRIN_SERVICES[i].name);
        expected.push_back(std::string("[D][SvcStartup] Starting service ") + DOVRIN_SERVICES[i].name);
    }
    expected.push_back("[I][SvcStartup] Running " + std::to_string(DOVRIN_ON_SYSTEM_START_COUNT) + " startup hooks");
    expected.push_back("[I][Dovrin] Startup complete");
    EXPECT_EQ(boot_capture::lines_with_tags(boot.log, {"Dovrin", "SvcStartup"}), expected) << boot.log;

    /* the services present are started in the firmware's start order */
    const char* const* at = std::begin(kServiceOrder);
    for(const std::string& name : names) {
        at = std::find(at, std::end(kServiceOrder), name);
        ASSERT_NE(at, std::end(kServiceOrder)) << name << " is unknown or out of order";
    }
}

TEST(Boot, SameSeedGivesTheSameLogByteForByte) {
    boot_capture::Boot first = boot_capture::boot(q73_firmware_boot, 3000, seed_board);
    boot_capture::Boot second = boot_capture::boot(q73_firmware_boot, 3000, seed_board);
    ASSERT_EQ(first.exit_code, 0) << first.log;
    ASSERT_NE(first.log.find("Startup complete"), std::string::npos) << first.log;
    EXPECT_EQ(first.log, second.log);
}

}  // namespace
