/* The device-information properties on the board's models: the boot record's fields, the
 * network processor's answers (or their absence), the order and form of the report. */
#include "kelo_hal/kelo_hal_info.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelo/core/testing/core_testing.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal.h"
#include "kelo_test.h"
#include "rsi_bt_common_sim.h"
#include "si91x_nwp.h"
#include "sim_board.h"
#include "sl_wifi.h"
#include "sl_wifi_sim.h"
#include "version/build_info.h"
#include "wifi_config.h"

/* The firmware's receive hook of the Wi-Fi stand-in; this test has no data path. */
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t*) {
    return SL_STATUS_OK;
}

namespace {

// Holds copies, so the list stays usable after kelo_hal_info_get has freed its own strings.
struct Property {
    std::string key;
    std::string value;
    bool last;
};

// Receives the vector through `context` and appends, so an element's index is its place in the
// order of emission.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Property>*>(context)->push_back({key, value, last});
}

// Only its address matters: it gives the "wifi" record something to point to. The code under test
// opens that record to wait for it and ignores the pointer.
int g_wifi_record_stand_in;

class KeloHalInfoTest : public ::testing::Test {
protected:
    // The simulators are global, so addresses, boot record bytes and the processor's running state
    // would otherwise carry over into the next test.
    void TearDown() override {
        sim_board::reset_settings();
        sl_wifi_sim::reset();
        rsi_bt_sim::reset();
        si91x_nwp_set_running(false);
    }
};

/* The report on a board whose Wi-Fi service has started (`processor_up`) or failed to start
 * the network processor; `log` gets the log text. */
const KeloHalInfoEnclaveCheck kNoEnclave = {[](void*) { return false; }, nullptr};

// Runs one whole report inside the simulated firmware and returns the properties in order of
// emission. Both records are published before the report starts, because it opens them and waits;
// nothing else in this body would create them later. With no `enclave` given, the check answers
// false.
std::vector<Property> report(bool processor_up, std::string* log = nullptr,
                             const KeloHalInfoEnclaveCheck* enclave = &kNoEnclave) {
    std::vector<Property> properties;
    kelo_test::run_firmware(
        [&] {
            kelo_record_init();
            kelo_test::LogCapture capture;
            if(processor_up) {
                // A failed ASSERT leaves only the lambda. The caller then gets an empty list, and
                // its own checks on size or values fail as well.
                ASSERT_EQ(sl_wifi_init(&wifi_config_client, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
            }
            /* the Wi-Fi service's record: the processor's start-up has been attempted */
            kelo_record_create("wifi", &g_wifi_record_stand_in);
            // The cast only satisfies the parameter type: kelo_hal_info_get reads the record
            // through a pointer to const, so the constant kNoEnclave is never written.
            kelo_record_create(KELO_HAL_INFO_RECORD_ENCLAVE, const_cast<KeloHalInfoEnclaveCheck*>(enclave));
            // Measured after the records exist, so that their own memory does not count against
            // the report.
            const size_t free_before = memmgr_get_free_heap();
            kelo_hal_info_get(collect, '_', &properties);
            EXPECT_EQ(memmgr_get_free_heap(), free_before) << "the report gives back what it took";
            if(processor_up) sl_wifi_deinit();
            if(log) *log = capture.text();
            kelo_record_deinit();
        },
        {.check_heap = false}); /* the record registry outlives the body */
    return properties;
}

// A missing key gives a text such as "<missing sl_wifi_mac>", which matches no expected value and
// names the key in the failure message.
std::string value_of(const std::vector<Property>& properties, const std::string& key) {
    for(const Property& p : properties) {
        if(p.key == key) return p.value;
    }
    return "<missing " + key + ">";
}

TEST_F(KeloHalInfoTest, ReportListsEveryPropertyInOrderWithTheLastFlagged) {
    sl_wifi_sim::set_mac_address({{0x02, 0xab, 0x00, 0x10, 0x20, 0xff}});
    // Written in the order it is printed. The firmware code prints the bytes it receives from
    // index 5 down to 0, so the expected text below also covers that reversal.
    rsi_bt_sim::set_local_address({0x0c, 0x43, 0x14, 0xf0, 0x01, 0x9a});
    std::vector<Property> properties = report(true);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sl_firmware_commit", VERSION_BUILD_GIT_HASH},
        {"sl_firmware_commit_dirty", VERSION_BUILD_DIRTY ? "true" : "false"},
        {"sl_firmware_branch", VERSION_BUILD_GIT_BRANCH},
        {"sl_firmware_version", VERSION_BUILD_RELEASE},
        {"sl_firmware_builddate", VERSION_BUILD_DATE},
        {"sl_firmware_target", std::to_string(VERSION_BUILD_TARGET)},
        {"sl_firmware_api_major", "0"},
        {"sl_firmware_api_minor", "0"},
        {"sl_firmware_origin_fork", VERSION_BUILD_FIRMWARE_ORIGIN},
        {"sl_firmware_origin_git", VERSION_BUILD_GIT_ORIGIN},
        {"sl_wifi_mac", "02:ab:00:10:20:ff"},
        {"sl_ble_mac", "0c:43:14:f0:01:9a"},
        {"sl_nwp_firmware", "be.2.14.1.5.0.2"},
        {"sl_nwp_antirollback", "false"},
        {"sl_nwp_signature", "false"},
        {"sl_nwp_encrypt", "none"},
        {"sl_nwp_secureboot", "false"},
        {"sl_m4_antirollback", "false"},
        {"sl_m4_signature", "false"},
        {"sl_m4_encrypt", "false"},
        {"sl_m4_secureboot", "false"},
        {"sl_m4_encryptionmode", "none"},
        {"sl_m4_accessfromtass", "true"},
        {"sl_m4_debug", "true"},
        {"sl_enclave_valid", "false"},
        {"sl_nwp_debug", "true"},
        {"sl_mbr_variant", "01"},
    };
    // ASSERT rather than EXPECT, because the loop below indexes both lists with the same `i` and
    // would run past the end of a shorter report.
    ASSERT_EQ(properties.size(), expected.size());
    ASSERT_EQ(properties.size(), KELO_HAL_INFO_PROPERTY_COUNT);
    for(size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(properties[i].key, expected[i].first) << i;
        EXPECT_EQ(properties[i].value, expected[i].second) << properties[i].key;
        // True for the final index alone: with 27 entries only i = 26 may carry the flag, so an
        // early or repeated `last` fails too.
        EXPECT_EQ(properties[i].last, i + 1 == expected.size()) << properties[i].key;
    }
}

TEST_F(KeloHalInfoTest, ProcessorNotAnsweringLeavesUnknownAfterOneErrorLine) {
    std::string log;
    // Wi-Fi is never initialised here, so each attempt fails at its first question, the version,
    // and none of the three texts is replaced.
    std::vector<Property> properties = report(false, &log);
    ASSERT_EQ(properties.size(), KELO_HAL_INFO_PROPERTY_COUNT);
    EXPECT_EQ(value_of(properties, "sl_wifi_mac"), "unknown");
    EXPECT_EQ(value_of(properties, "sl_ble_mac"), "unknown");
    EXPECT_EQ(value_of(properties, "sl_nwp_firmware"), "unknown");
    EXPECT_TRUE(properties.back().last);
    const std::string line = "Failed to get NWP info";
    // The prefix shows that the line was logged at error level under the module's own tag.
    ASSERT_NE(log.find("[E][KeloHalInfo]"), std::string::npos) << log;
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from one character past the first hit finds any second copy, so this allows
    // exactly one line for all ten attempts.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "one line after all attempts:\n" << log;
}

TEST_F(KeloHalInfoTest, BootRecordFieldsAsTheReportShowsThem) {
    // `bytes` are pairs of boot record offset and value to plant; `shown` are the properties that
    // must result. Properties not listed in a case are not checked.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint8_t>> bytes;
        std::vector<std::pair<std::string, std::string>> shown;
    };
    // The values follow from the bit positions in kelo_hal_info_get_mbr. 0xC0 sets bits 6 and 7 of
    // byte 337, and 0x07 sets bits 0 to 2 of byte 338. In byte 343, 0x04 >> 1 is 2 ("xts") and
    // 0x06 >> 1 is 3 ("unknown"). In byte 357, 0x10 >> 4 is 1 ("ctr"). The "ignored" case sets
    // every bit except those tested: 0x3F leaves 6 and 7 clear, 0xCF leaves 4 and 5 clear.
    const std::vector<Case> cases = {
        {"radio firmware anti-rollback and secure boot",
         {{337, 0xC0}},
         {{"sl_nwp_antirollback", "true"}, {"sl_nwp_secureboot", "true"}, {"sl_nwp_signature", "false"}}},
        {"application core signature and anti-rollback, radio signature",
         {{338, 0x07}},
         {{"sl_nwp_signature", "true"}, {"sl_m4_antirollback", "true"}, {"sl_m4_signature", "true"}}},
        {"radio firmware encryption modes from bits 1 and 2",
         {{343, 0x04}},
         {{"sl_nwp_encrypt", "xts"}}},
        {"radio firmware encryption mode 3 is unknown", {{343, 0x06}}, {{"sl_nwp_encrypt", "unknown"}}},
        {"application core secure boot and encryption",
         {{345, 0x30}},
         {{"sl_m4_secureboot", "true"}, {"sl_m4_encrypt", "true"}}},
        {"debug ports and access from the radio side switched off",
         {{351, 0x10}, {354, 0x14}},
         {{"sl_nwp_debug", "false"}, {"sl_m4_debug", "false"}, {"sl_m4_accessfromtass", "false"}}},
        {"application core encryption mode ctr", {{357, 0x10}}, {{"sl_m4_encryptionmode", "ctr"}}},
        {"application core encryption mode 3 is unknown", {{357, 0x30}}, {{"sl_m4_encryptionmode", "unknown"}}},
        {"other bits of the bytes are ignored",
         {{337, 0x3F}, {345, 0xCF}, {357, 0xCF}},
         {{"sl_nwp_antirollback", "false"}, {"sl_m4_secureboot", "false"}, {"sl_m4_encryptionmode", "none"}}},
        {"variant as two hexadecimal digits", {{404, 0xA}}, {{"sl_mbr_variant", "0a"}}},
    };
    for(const Case& c : cases) {
        // Each case starts from the same record; otherwise bytes planted by an earlier case would
        // still be in place and could hide a wrong offset.
        sim_board::restore_boot_record();
        for(const auto& [offset, value] : c.bytes) sim_board::set_boot_record_byte(offset, value);
        // The processor is not needed, since these properties come from the boot record and must
        // appear even when it gives no answer.
        std::vector<Property> properties = report(false);
        for(const auto& [key, value] : c.shown) EXPECT_EQ(value_of(properties, key), value) << c.name;
    }
}

// Needs no board, hence no fixture. 3 is the largest value a two-bit field can deliver and 255 the
// largest the parameter can hold.
TEST(KeloHalInfo, EncryptionModeTexts) {
    EXPECT_STREQ(kelo_hal_info_get_encryption_mode(0), "none");
    EXPECT_STREQ(kelo_hal_info_get_encryption_mode(1), "ctr");
    EXPECT_STREQ(kelo_hal_info_get_encryption_mode(2), "xts");
    EXPECT_STREQ(kelo_hal_info_get_encryption_mode(3), "unknown");
    EXPECT_STREQ(kelo_hal_info_get_encryption_mode(255), "unknown");
}

}  // namespace

namespace {

/* sl_enclave_valid is what the published check says, asked once per report. */
TEST_F(KeloHalInfoTest, EnclavePropertyIsThePublishedCheck) {
    // Passed to the check as its context, so the test can choose the answer and count the calls.
    struct Check {
        bool answer;
        int calls = 0;
    };
    // Both answers are tried, so a report with a fixed value cannot pass.
    for(bool answer : {true, false}) {
        Check check{answer};
        // A lambda without captures converts to the plain function pointer the struct needs; its
        // state has to travel through `context` instead.
        KeloHalInfoEnclaveCheck enclave = {[](void* context) {
                                               Check* c = static_cast<Check*>(context);
                                               c->calls++;
                                               return c->answer;
                                           },
                                           &check};
        EXPECT_EQ(value_of(report(true, nullptr, &enclave), "sl_enclave_valid"), answer ? "true" : "false");
        // Exactly one call also proves that the published check was asked at all, which the value
        // "false" alone would not show.
        EXPECT_EQ(check.calls, 1);
    }
}

}  // namespace
