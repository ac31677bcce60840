/* The firmware image as built (its own tables, every unit that registers rows) booted on the
 * simulated board in virtual time: the start-up log of every unit, and the same log from the
 * same seed. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_capture.h"
#include "entry.h"
#include "sim_board.h"
#include "version/build_info.h"

namespace {

/* The start-up rows of the firmware in start order, written out here rather than read from the
 * firmware's tables, so a unit that drops out of the build fails this test. A unit that adds
 * a row sets `built` on it. */
struct StartupRow {
    const char* name; /* a service's thread name; a hook's callback */
    bool built;
};
const StartupRow kServices[] = {
    {"CliIntercomSrv", true},  {"IntercomSrv", true},      {"InputSrv", true},
    {"TlsCryptoSrv", true},   {"Supervisor", true},       {"WifiSrv", true},
    {"StatusLightsSrv", true}, {"BleSrv", true},           {"MatterSrv", true},
};
const StartupRow kStartupHooks[] = {
    {"startup_dfu_hook_on_system_start", true},
    {"device_info_on_system_start", true},
    {"cli_on_system_start", true},
    {"network_on_system_start", true},
    {"crypto_backup_server_init", true},
    {"nvm_on_system_start", true},
    {"sl_info_on_system_start", true},
};

template <size_t N>
size_t built_count(const StartupRow (&rows)[N]) {
    return std::count_if(std::begin(rows), std::end(rows), [](const StartupRow& r) { return r.built; });
}

void seed_board() {
    sim_board::set_seed(0x5eed);
}

std::string version_block() {
    return std::string("[I][Dovrin] \r\n\tFirmware version:\t") + VERSION_BUILD_RELEASE + "\r\n\tBuild date:\t\t" +
           VERSION_BUILD_DATE + "\r\n\tGit Commit:\t\t" + VERSION_BUILD_GIT_HASH + " (0)" +
           (VERSION_BUILD_DIRTY ? " (dirty)" : "") + "\r\n\tGit Branch:\t\t" + VERSION_BUILD_GIT_BRANCH;
}

TEST(Boot, LogShowsTheStartUpOfEveryUnitInOrder) {
    boot_capture::Boot boot = boot_capture::boot(q73_firmware_boot, 2000, seed_board);
    ASSERT_EQ(boot.exit_code, 0) << boot.log;

    std::vector<std::string> expected = {
        version_block(),
        "[I][Dovrin] Boot mode 0",
        "[I][SvcStartup] Starting " + std::to_string(built_count(kServices)) + " services",
    };
    for(const StartupRow& service : kServices) {
        if(service.built) expected.push_back(std::string("[D][SvcStartup] Starting service ") + service.name);
    }
    expected.push_back("[I][SvcStartup] Running " + std::to_string(built_count(kStartupHooks)) + " startup hooks");
    expected.push_back("[I][Dovrin] Startup complete");
    EXPECT_EQ(boot_capture::lines_with_tags(boot.log, {"Dovrin", "SvcStartup"}), expected) << boot.log;
}

TEST(Boot, SameSeedGivesTheSameLogByteForByte) {
    boot_capture::Boot first = boot_capture::boot(q73_firmware_boot, 3000, seed_board);
    boot_capture::Boot second = boot_capture::boot(q73_firmware_boot, 3000, seed_board);
    ASSERT_EQ(first.exit_code, 0) << first.log;
    ASSERT_NE(first.log.find("Startup complete"), std::string::npos) << first.log;
    EXPECT_EQ(first.log, second.log);
}

}  // namespace
