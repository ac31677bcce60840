/* The Wi-Fi service's conversions and its state channel, without the host link or the
 * processor. */
#include <gtest/gtest.h>

#include <vector>

#include "kelo/core/pubsub.h"
#include "kelo_test.h"
#include "wifi/testing/wifi_testing.h"

/* The service's objects that talk to the host are not used here. */
extern "C" size_t intercom_tx(IntercomChannel*, const void*, size_t, uint32_t) {
    // The stub stands in for the host link at link time. ADD_FAILURE is not fatal, so the caller
    // still gets 0 back and the test runs on, marked as failed.
    ADD_FAILURE() << "nothing is sent in these tests";
    return 0;
}
/* Nor is the IP stack, whose random numbers come from the board. */
extern "C" void kelo_hal_random_fill_buf(uint8_t*, size_t) {
    ADD_FAILURE() << "the IP stack does not run in these tests";
}
extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId, IntercomRxCallback, void*) {
    ADD_FAILURE() << "no channel is opened in these tests";
    return nullptr;
}

namespace {

// The codes are matched by exact value, not by range: 0x10002 and 0x10003 have their own meaning,
// while 0x10004 beside them falls through to WifiStatusError. Two codes, 0x10008 and 0x10028,
// share the authentication failure, so the mapping cannot be reversed.
TEST(WifiConvert, PlatformStatusesBecomeWifiStatuses) {
    const struct {
        sl_status_t platform;
        WifiStatus wifi;
    } cases[] = {
        {0x0, WifiStatusOk},
        {0x10002, WifiStatusScanNotPossible},
        {0x10003, WifiStatusAccessPointNotFound},
        {0x10008, WifiStatusAuthenticationFailed},
        {0x10028, WifiStatusAuthenticationFailed},
        {0x5, WifiStatusError},
        {0x7, WifiStatusError},
        {0x10004, WifiStatusError},
        {0xFFFFFFFF, WifiStatusError},
    };
    for(const auto& c : cases) EXPECT_EQ(wifi_decode_sl_status(c.platform), c.wifi) << std::hex << c.platform;
}

// Each row is checked in both directions, so encode and decode have to stay each other's inverse
// for these seven modes. Open is the one row that needs no stored credential.
TEST(WifiConvert, SecurityModesBothWaysAndTheCredentialTheyNeed) {
    const struct {
        WifiSecurityMode mode;
        sl_wifi_security_t platform;
        sl_net_credential_id_t credential;
    } cases[] = {
        {WifiSecurityModeOpen, SL_WIFI_OPEN, SL_NET_NO_CREDENTIAL_ID},
        {WifiSecurityModeWpa, SL_WIFI_WPA, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID},
        {WifiSecurityModeWpa2, SL_WIFI_WPA2, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID},
        {WifiSecurityModeWep, SL_WIFI_WEP, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID},
        {WifiSecurityModeWpaWpa2Mixed, SL_WIFI_WPA_WPA2_MIXED, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID},
        {WifiSecurityModeWpa3, SL_WIFI_WPA3, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID},
        {WifiSecurityModeWpa3Transition, SL_WIFI_WPA3_TRANSITION, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(wifi_encode_security_mode(c.mode), c.platform) << c.mode;
        EXPECT_EQ(wifi_decode_security_mode(c.platform), c.mode) << c.mode;
        EXPECT_EQ(wifi_get_credential_id(c.mode), c.credential) << c.mode;
    }
    // Unsupported does not survive a round trip: it encodes to SL_WIFI_OPEN, which decodes to
    // Open.
    EXPECT_EQ(wifi_encode_security_mode(WifiSecurityModeUnsupported), SL_WIFI_OPEN);
    // The enterprise modes, a bare value of 11 and the platform's own "unknown" all have to end in
    // the one Unsupported value.
    for(sl_wifi_security_t enterprise : {SL_WIFI_WPA_ENTERPRISE, SL_WIFI_WPA2_ENTERPRISE, SL_WIFI_WPA3_ENTERPRISE,
                                         SL_WIFI_WPA3_TRANSITION_ENTERPRISE, (sl_wifi_security_t)11,
                                         SL_WIFI_SECURITY_UNKNOWN}) {
        EXPECT_EQ(wifi_decode_security_mode(enterprise), WifiSecurityModeUnsupported) << enterprise;
    }
}

// WifiSecurityModeMax is 8, one past the last real mode, so it must hit the check instead of the
// Open fallback that Unsupported gets.
TEST(WifiConvertDeathTest, EncodingAnImpossibleModeIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { wifi_encode_security_mode(WifiSecurityModeMax); }),
                      "Invalid WifiSecurityMode value");
}

// The message is a pointer to the new state; the value is taken out during the callback, and the
// context is the vector given at subscription.
void on_state(const void* message, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(*static_cast<const WifiBackendState*>(message));
}

// Six calls give three messages: the first repeats the starting state, and the third and fifth
// repeat the call before them.
TEST(WifiState, EveryChangeIsPublishedOnceAndTheSameStateNotAgain) {
    kelo_test::run_firmware([] {
        Wifi wifi{};
        wifi.state = WifiBackendStateDisconnected;
        wifi.event_pubsub = kelo_pubsub_alloc();
        std::vector<int> seen;
        KeloPubSubSubscription* sub = kelo_pubsub_subscribe(wifi.event_pubsub, on_state, &seen);
        wifi_set_state(&wifi, WifiBackendStateDisconnected);
        wifi_set_state(&wifi, WifiBackendStateConnected);
        wifi_set_state(&wifi, WifiBackendStateConnected);
        wifi_set_state(&wifi, WifiBackendStateReconnecting);
        wifi_set_state(&wifi, WifiBackendStateReconnecting);
        wifi_set_state(&wifi, WifiBackendStateDisconnected);
        // The list is compared straight after the calls, so the callbacks must have run by the
        // time wifi_set_state returns.
        EXPECT_EQ(seen, (std::vector<int>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                          WifiBackendStateDisconnected}));
        // The subscription points at the local vector and belongs to the pubsub, so it goes before
        // either of them.
        kelo_pubsub_unsubscribe(wifi.event_pubsub, sub);
        kelo_pubsub_free(wifi.event_pubsub);
    });
}

}  // namespace
