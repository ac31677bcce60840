// The host's side of the Wi-Fi control channel: requests as the device expects them,
// responses as the device sends them.
#include "hostlink/wifi_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hostlink::wifi {
namespace {

// The offsets are the wire layout: type at 0, SSID from 1, passphrase from 35, mode at 99. The
// texts are read up to the first zero, so these checks also show that zeros follow them.
TEST(WifiProtocol, ConnectRequestLaysOutSsidPassphraseAndMode) {
    Request r;
    std::string error;
    ASSERT_TRUE(make_connect("home", "correct horse", WifiSecurityModeWpa2, r, error)) << error;
    EXPECT_EQ(r[0], WifiRequestTypeConnect);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[1])), "home");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[35])), "correct horse");
    EXPECT_EQ(r[99], WifiSecurityModeWpa2);

    // Both texts at their longest. 35 + 64 = 99, so the key reaches right up to the mode byte with
    // no room for a terminator, and it is compared by length.
    const std::string key(64, 'a');
    ASSERT_TRUE(make_connect(std::string(32, 's'), key, WifiSecurityModeWpa3, r, error)) << error;
    EXPECT_EQ(0, std::memcmp(&r[35], key.data(), 64)) << "a raw key fills the field";
}

TEST(WifiProtocol, ConnectRefusesWhatTheNetworkCannotTake) {
    // Each row breaks one rule: no SSID, an SSID of 33 bytes, a passphrase under 8 characters, 64
    // characters that are not hexadecimal, one character beyond a key, a control character, and a
    // passphrase for an open network.
    const struct {
        std::string ssid;
        std::string passphrase;
        WifiSecurityMode mode;
    } cases[] = {
        {"", "correct horse", WifiSecurityModeWpa2},
        {std::string(33, 's'), "correct horse", WifiSecurityModeWpa2},
        {"home", "short", WifiSecurityModeWpa2},
        {"home", std::string(64, 'z'), WifiSecurityModeWpa2},
        {"home", std::string(65, 'a'), WifiSecurityModeWpa2},
        {"home", "tab\there", WifiSecurityModeWpa2},
        {"home", "anything", WifiSecurityModeOpen},
    };
    for(const auto& c : cases) {
        Request r;
        std::string error;
        EXPECT_FALSE(make_connect(c.ssid, c.passphrase, c.mode, r, error)) << c.ssid << " / " << c.passphrase;
        EXPECT_FALSE(error.empty());
    }
}

TEST(WifiProtocol, ResponsesAreReadBack) {
    WifiResponse raw{};
    raw.type = WifiRequestTypeScan;
    raw.status = WifiStatusOk;
    std::strcpy(raw.scan.results[0].ssid, "home");
    raw.scan.results[0].security_mode = WifiSecurityModeWpa2;
    raw.scan.results[0].rssi = 48;
    // The whole field is filled, yet the parsed name must end at 32 characters.
    std::memset(raw.scan.results[1].ssid, 'x', sizeof(raw.scan.results[1].ssid));  // no terminator
    // No security mode has this number. It must survive parsing and be named "unsupported", not be
    // taken for another mode.
    raw.scan.results[1].security_mode = 9;
    raw.scan.count = 2;
    std::optional<Response> r = parse_response(reinterpret_cast<const uint8_t*>(&raw), sizeof(raw));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->scan.size(), 2u);
    EXPECT_EQ(r->scan[0].ssid, "home");
    EXPECT_EQ(r->scan[0].rssi, -48);
    EXPECT_EQ(r->scan[1].ssid, std::string(32, 'x'));
    EXPECT_STREQ(security_name(r->scan[1].security), "unsupported");
    EXPECT_EQ(format_scan(r->scan).substr(0, 4), "SSID");

    // The count claims 200 entries, but only the 28 that the structure holds may be read.
    raw.scan.count = 200;  // more than a response holds
    r = parse_response(reinterpret_cast<const uint8_t*>(&raw), sizeof(raw));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->scan.size(), 28u);

    // One byte short is enough for a refusal; nothing is parsed from a partial response.
    EXPECT_FALSE(parse_response(reinterpret_cast<const uint8_t*>(&raw), sizeof(raw) - 1));

    WifiResponse info{};
    info.type = WifiRequestTypeBackendInfo;
    info.info.state = WifiBackendStateConnected;
    // Negative already, unlike the scan's 48 above, and must not be negated again.
    info.info.rssi = -61;
    info.info.channel = 11;
    info.info.bssid[0] = 0x02;
    r = parse_response(reinterpret_cast<const uint8_t*>(&info), sizeof(info));
    ASSERT_TRUE(r);
    EXPECT_EQ(format_info(*r), "Connected to 02:00:00:00:00:00 on channel 11, -61 dBm");
}

TEST(WifiProtocol, EveryStatusHasItsOwnMessage) {
    std::vector<std::string> seen;
    // The loop includes WifiStatusMax itself, which gets the message for unknown numbers. That
    // text must differ from the real ones too, so a status added to the enum without a message of
    // its own would fail here only if its text were empty or repeated.
    for(int s = 0; s <= WifiStatusMax; s++) {
        std::string m = status_message(static_cast<WifiStatus>(s));
        EXPECT_FALSE(m.empty());
        EXPECT_EQ(std::find(seen.begin(), seen.end(), m), seen.end()) << m;
        seen.push_back(m);
    }
    EXPECT_NE(status_message(WifiStatusAuthenticationFailed).find("authentication failed"), std::string::npos);
}

}  // namespace
}  // namespace hostlink::wifi
