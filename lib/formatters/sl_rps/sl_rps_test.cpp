/*
 * Checks the version text against a table of records, and that a null string trips kelo_check.
 * Both tests run their body through kelo_test::run_firmware.
 */
#include "sl_rps/sl_rps.h"

#include <gtest/gtest.h>

#include <string>

#include "kelo_test.h"

namespace {

// The text is copied into a std::string before the KeloString that holds it is freed.
std::string format(const SlRpsNwpVersion& version) {
    KeloString* text = kelo_string_alloc();
    sl_rps_format_nwp_version(text, &version);
    std::string result = kelo_string_get_cstr(text);
    kelo_string_free(text);
    return result;
}

TEST(SlRps, NwpVersionText) {
    struct Case {
        const char* name;
        SlRpsNwpVersion version;
        const char* text;
    };
    const Case cases[] = {
        /* major, minor, patch, build, security, rom, chip, customer */
        {"release 2.14.5.2, security 1", {2, 14, 5, 2, 1, 0x0e, 0x0b, 0}, "be.2.14.1.5.0.2"},
        {"chip and rom 0 give two zeros", {1, 0, 0, 0, 0, 0, 0, 0}, "00.1.0.0.0.0.0"},
        {"ids without leading zeros, fields at their widest", {255, 255, 255, 255, 255, 0xab, 0x1, 255},
         "1ab.255.255.255.255.255.255"},
    };
    kelo_test::run_firmware([&] {
        for(const Case& c : cases) EXPECT_EQ(format(c.version), c.text) << c.name;
    });
}

TEST(SlRpsDeathTest, MissingArgumentsAreMisuse) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          SlRpsNwpVersion version = {};
                          sl_rps_format_nwp_version(NULL, &version);
                      }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

}  // namespace
