/* The device's description of itself as the host sees it: the property report that arrives
 * once per boot on channel 9, and the same properties from the shell's device_info. */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "hostlink/revision.h"
#include "intercom/intercom_frame.h"
#include "sim_host_board.h"
#include "sl_info/sl_info_frame.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;
using Properties = std::vector<std::pair<std::string, std::string>>;

constexpr uint8_t kInfo = IntercomChannelIdSlInfo;
constexpr uint8_t kCli = IntercomChannelIdCli;
const std::string kPrompt = "\r\n917>: ";

/* The report's keys, in the order the device sends them. */
const std::vector<std::string> kKeys = {
    "sl_firmware_commit", "sl_firmware_commit_dirty", "sl_firmware_branch", "sl_firmware_version",
    "sl_firmware_builddate", "sl_firmware_target", "sl_firmware_api_major", "sl_firmware_api_minor",
    "sl_firmware_origin_fork", "sl_firmware_origin_git", "sl_wifi_mac", "sl_ble_mac", "sl_nwp_firmware",
    "sl_nwp_antirollback", "sl_nwp_signature", "sl_nwp_encrypt", "sl_nwp_secureboot", "sl_m4_antirollback",
    "sl_m4_signature", "sl_m4_encrypt", "sl_m4_secureboot", "sl_m4_encryptionmode", "sl_m4_accessfromtass",
    "sl_m4_debug", "sl_enclave_valid", "sl_nwp_debug", "sl_mbr_variant",
};

FirmwareOptions options() {
    FirmwareOptions o;
    o.host.open_channels = {kInfo, kCli};
    return o;
}

std::string value_of(const Properties& properties, const std::string& key) {
    for(const auto& [k, v] : properties) {
        if(k == key) return v;
    }
    return "<missing " + key + ">";
}

/* The shell's text after typing `line`, until its prompt is back (at most 3 s). */
std::string shell_command(FirmwareWithHost& fw, const std::string& line) {
    const size_t known = fw.host().payloads(kCli).size();
    std::string message = std::string(1, static_cast<char>(0x80 | (line.size() + 1))) + line + "\r";
    EXPECT_EQ(fw.send(kCli, message.data(), message.size()), message.size());
    std::string text;
    fw.run_until(
        [&] {
            text.clear();
            auto payloads = fw.host().payloads(kCli);
            for(size_t i = known; i < payloads.size(); i++) {
                const std::vector<uint8_t>& m = payloads[i];
                if(!m.empty() && m[0] >> 6 == 2) text.append(m.begin() + 1, m.end());
            }
            return text.size() > line.size() + kPrompt.size() &&
                   text.compare(text.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0;
        },
        3000);
    return text;
}

TEST(InfoScenario, ReportOnChannel9AndTheShellListTheSameProperties) {
    FirmwareWithHost fw(options());
    ASSERT_TRUE(fw.run_until_ready(kInfo)) << fw.log();
    ASSERT_TRUE(fw.run_until([&] { return fw.host().payloads(kInfo).size() >= kKeys.size(); }, 5000)) << fw.log();
    fw.run(200); /* nothing follows the last one */

    Properties reported;
    std::vector<bool> flags;
    for(const std::vector<uint8_t>& payload : fw.host().payloads(kInfo)) {
        ASSERT_EQ(payload.size(), sizeof(SlInfoIntercomFrame));
        SlInfoIntercomFrame frame;
        memcpy(&frame, payload.data(), sizeof frame);
        ASSERT_EQ(frame.key[SL_INFO_TEXT_MAX], '\0');
        ASSERT_EQ(frame.value[SL_INFO_TEXT_MAX], '\0');
        reported.emplace_back(frame.key, frame.value);
        flags.push_back(frame.is_last == 1);
    }
    ASSERT_EQ(reported.size(), kKeys.size());
    for(size_t i = 0; i < kKeys.size(); i++) {
        EXPECT_EQ(reported[i].first, kKeys[i]);
        EXPECT_EQ(flags[i], i + 1 == kKeys.size()) << kKeys[i];
    }
    /* the revision the handshake agreed on is the commit the device reports */
    EXPECT_EQ(value_of(reported, "sl_firmware_commit"), hostlink::build_revision());
    /* the network processor's answers, not "unknown" */
    EXPECT_EQ(value_of(reported, "sl_wifi_mac"), "02:17:91:00:00:01");
    EXPECT_EQ(value_of(reported, "sl_ble_mac"), "02:17:91:00:00:02");
    EXPECT_EQ(value_of(reported, "sl_nwp_firmware"), "be.2.14.1.5.0.2");
    EXPECT_NE(fw.log_tick_of("Sending info ..."), -1) << fw.log();
    EXPECT_NE(fw.log_tick_of("Info sent"), -1) << fw.log();

    /* The shell: one "%-30s: %s" line per property, in the same order. */
    uint8_t spawn = 0x00;
    ASSERT_EQ(fw.send(kCli, &spawn, 1), 1u);
    ASSERT_TRUE(fw.run_until([&] { return fw.host().payloads(kCli).size() > 0; }, 2000));
    fw.run(300);
    const std::string text = shell_command(fw, "device_info");
    Properties listed;
    const std::regex line("([^\r\n]{30}): ([^\r\n]*)\r\n");
    for(std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        std::string key = (*it)[1];
        key.erase(key.find_last_not_of(' ') + 1);
        listed.emplace_back(key, (*it)[2]);
    }
    EXPECT_EQ(listed, reported) << text;
}

}  // namespace
