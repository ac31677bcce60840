// The Wi-Fi station driven by the host over channel 1, against access points in the simulated
// air: scans, joins and leaves, the link information it reports, the processor's module-state
// reports, and what it does with malformed requests.
#include <gtest/gtest.h>
#include <sim_board.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelo/core/memmgr.h"
#include "ipv6_checksum.h"
#include "sim_air.h"
#include "sim_host_board.h"
#include "sl_wifi_sim.h"
#include "wifi/wifi_protocol.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;

// Requests and responses travel on the control channel, and raw Ethernet frames on the data
// channel. options() opens both on the host before the firmware starts, so a test can use either
// one at once.
constexpr uint8_t kControl = IntercomChannelIdWifiControl;
constexpr uint8_t kData = IntercomChannelIdWifiData;
// FirstJoinRefusedSecondSucceedsAfterOnePauseOf250Ms builds its expected time from this figure:
// two joins of 300 ms and one pause of 250 ms make 850 ms. If the model's default changes, this
// constant has to change with it.
constexpr uint32_t kJoinMs = 300;  // the processor model's default
constexpr uint32_t kScanMs = 1200;

// A response together with its time on the simulated clock, in milliseconds. That is the clock
// sent_at_ is read from, so the two can be subtracted to get a latency.
struct Timed {
    uint32_t at;
    WifiResponse response;
};

// The structure is sent as raw bytes, so it is zeroed whole: every field a test leaves alone
// reaches the firmware as zero and not as stack contents.
WifiRequest request(WifiRequestType type) {
    WifiRequest r;
    std::memset(&r, 0, sizeof(r));
    r.type = type;
    return r;
}

// Copies are cut to the size of the field. A shorter text is ended by the zeros request() left
// behind: a 32-byte SSID in the 34-byte field is followed by two of them. A test that wants a
// field without a terminator has to overwrite it afterwards.
WifiRequest connect(const std::string& ssid, const std::string& passphrase, WifiSecurityMode mode) {
    WifiRequest r = request(WifiRequestTypeConnect);
    std::memcpy(r.connect.ssid, ssid.data(), std::min(ssid.size(), sizeof(r.connect.ssid)));
    std::memcpy(r.connect.passphrase, passphrase.data(), std::min(passphrase.size(), sizeof(r.connect.passphrase)));
    r.connect.security_mode = mode;
    return r;
}

// Fields not named here, such as refuse_joins, keep the defaults of AccessPoint. A test changes
// them on the returned value before it hands that value to sim_air::add().
sim_air::AccessPoint ap(const std::string& ssid, sim_air::Security security, const std::string& passphrase,
                        int8_t rssi = -55, uint8_t channel = 6) {
    sim_air::AccessPoint a;
    a.ssid = ssid;
    a.security = security;
    a.passphrase = passphrase;
    a.rssi = rssi;
    a.channel = channel;
    return a;
}

// The world before the power-on: the air and the processor model's settings are the world's,
// so they are set before the device exists.
struct World {
    // The air and the processor model are reached through free functions, not through the fixture,
    // so what one test leaves there could reach the next. Tests that expect exact counts, such as
    // three joins or one scan, rely on starting from this reset.
    World() {
        sim_air::clear();
        sl_wifi_sim::reset();
    }
};

// Tests drive the firmware by sending a request and then letting simulated time pass; nothing
// happens on the device between those runs. Observations are cumulative: the log and the list of
// received frames go back to the start, so a test notes control().size() before an action and
// looks only at what follows that index.
class WifiScenario : public ::testing::Test {
protected:
    // Static because it initialises device_ while the fixture is still being constructed; it must
    // not depend on other members.
    static FirmwareOptions options() {
        FirmwareOptions o;
        o.host.open_channels = {kControl, kData};
        return o;
    }

    // A fatal failure here keeps the test body from running. The heap figure is taken last, after
    // the link is ready and a further 50 ms have passed, because memory still being claimed or
    // released by start-up would shift the baseline that TearDown compares with.
    void SetUp() override {
        ASSERT_TRUE(device_.run_until_ready(kControl)) << device_.log();
        ASSERT_TRUE(device_.run_until([&] { return has("Intercom"); }, 100));
        device_.run(50);
        heap_at_start_ = xPortGetFreeHeapSize();
    }

    // A failed test may have stopped halfway with a connection or a request still open, so its
    // heap figure would only add noise to the real failure. Otherwise 100 ms are granted for work
    // in progress to release its memory.
    void TearDown() override {
        if(HasFailure() || !check_heap_) return;
        device_.run(100);
        EXPECT_EQ(xPortGetFreeHeapSize(), heap_at_start_) << "the firmware heap is back to its figure";
    }

    // Searches the whole log since power-on. A positive check can therefore be met by a line from
    // an earlier step of the same test, and a negative check also covers the steps before it.
    bool has(const std::string& text) const { return device_.log().find(text) != std::string::npos; }
    // The search resumes one character after each hit, so overlapping matches count separately:
    // "aa" is found twice in "aaa". The log is copied first, so the positions refer to one
    // unchanging text.
    size_t count(const std::string& text) const {
        std::string log = device_.log();
        size_t n = 0;
        for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }

    // Every control-channel frame the host received, with its time.
    std::vector<Timed> control() {
        // The list is rebuilt from all frames on each call, which keeps indexes stable: entry n
        // stays entry n while new responses are appended. The size check sits here so that it
        // applies to every test that reads responses.
        std::vector<Timed> out;
        for(const sim_fixtures::ReceivedFrame& f : device_.host().frames()) {
            if(f.frame.channel_id != kControl) continue;
            EXPECT_EQ(f.frame.data_size, WIFI_RESPONSE_SIZE) << "a response is one 1016-byte frame";
            Timed t{static_cast<uint32_t>(f.at), {}};
            // The copy is bounded by both the frame and the structure. For a short frame the rest
            // of the response stays zero from the initialiser above, and the size expectation has
            // already reported the failure.
            std::memcpy(&t.response, f.frame.data, std::min<size_t>(f.frame.data_size, sizeof(WifiResponse)));
            out.push_back(t);
        }
        return out;
    }
    // `from` is an index into control(), which counts responses of every type, and not into the
    // reports returned here. With six responses known so far, info_reports(6) yields only link
    // information that arrived as the seventh response or later.
    std::vector<Timed> info_reports(size_t from = 0) {
        std::vector<Timed> out;
        std::vector<Timed> all = control();
        for(size_t i = from; i < all.size(); i++) {
            if(all[i].response.type == WifiRequestTypeBackendInfo) out.push_back(all[i]);
        }
        return out;
    }

    // The assertion leaves only this helper, not its caller. When ask() cannot send, it still runs
    // on to its time limit and returns nothing, with the failure already recorded.
    void send(const void* data, size_t size) { ASSERT_EQ(device_.send(kControl, data, size), size); }

    // Sends `r` and runs until the answer (the next response that is not link information).
    std::optional<Timed> ask(const WifiRequest& r, uint32_t limit_ms = 10000) {
        // Both figures are taken before the request leaves: the count so that an older response
        // cannot pass for the answer, and the time so that tests can measure how long the answer
        // took.
        size_t before = control().size();
        sent_at_ = static_cast<uint32_t>(FirmwareWithHost::now());
        send(&r, sizeof(r));
        std::optional<Timed> answer;
        device_.run_until(
            [&] {
                // Evaluated again and again while the device runs. Link information arrives
                // unasked and may come before the answer, so each pass starts at `before` and
                // skips reports instead of looking only at the newest response.
                std::vector<Timed> all = control();
                for(size_t i = before; i < all.size(); i++) {
                    if(all[i].response.type != WifiRequestTypeBackendInfo) {
                        answer = all[i];
                        return true;
                    }
                }
                return false;
            },
            limit_ms);
        // Empty when no answer came within limit_ms, so callers check it before reading the
        // response.
        return answer;
    }

    // Returns once the answer to the connect request is there, which for a successful join
    // includes the wait for the interface's address. Without an answer it gives WifiStatusMax, a
    // value no test here expects, so the caller's comparison fails as well.
    WifiStatus join(const std::string& ssid, const std::string& passphrase, WifiSecurityMode mode) {
        std::optional<Timed> a = ask(connect(ssid, passphrase, mode));
        EXPECT_TRUE(a.has_value()) << device_.log();
        return a ? static_cast<WifiStatus>(a->response.status) : WifiStatusMax;
    }

    // The order of these two members matters. Members are constructed in the order they are
    // declared, so the world is reset before the firmware powers on, and destroyed in reverse, so
    // the device goes first.
    World world_;
    FirmwareWithHost device_{options()};
    size_t heap_at_start_ = 0;
    bool check_heap_ = true;
    uint32_t sent_at_ = 0;
};

TEST_F(WifiScenario, StartsTheProcessorAfterTheLinkAndAnswersInitWithTheMacAddress) {
    // No request has been sent yet: SetUp only waited for the link. The processor must therefore
    // have been started by the firmware itself.
    EXPECT_TRUE(sl_wifi_sim::running()) << sl_wifi_sim::last_init_error();
    EXPECT_FALSE(has("Failed to initialise Wifi")) << device_.log();
    std::optional<Timed> a = ask(request(WifiRequestTypeInit));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.type, WifiRequestTypeInit);
    EXPECT_EQ(a->response.status, WifiStatusOk);
    const uint8_t mac[6] = {0x02, 0x17, 0x91, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(a->response.hw_address, mac, 6));
    // The rest of the payload must be zero, so no leftover memory travels to the host. Payload
    // byte 10 is byte 14 of the response, hence the 4 added in the message.
    for(size_t i = 10; i < sizeof(a->response.payload); i++) ASSERT_EQ(a->response.payload[i], 0) << "byte " << 4 + i;
}

TEST_F(WifiScenario, ScanAnswersWhenTheProcessorIsDoneAndKeeps28Of40Networks) {
    // Each network is 1 dB weaker than the one before, from -30 for net-0 to -69 for net-39, which
    // leaves a single right order. The 28 strongest are then net-0 to net-27, reported with
    // magnitudes 30 to 57. Channels cycle through 1 to 11.
    for(int i = 0; i < 40; i++) {
        sim_air::add(ap("net-" + std::to_string(i), sim_air::Security::Wpa2, "passphrase", (int8_t)(-30 - i), 1 + i % 11));
    }
    std::optional<Timed> a = ask(request(WifiRequestTypeScan));
    ASSERT_TRUE(a);
    EXPECT_GE(a->at - sent_at_, kScanMs) << "no answer before the scan is over";
    EXPECT_EQ(a->response.type, WifiRequestTypeScan);
    EXPECT_EQ(a->response.status, WifiStatusOk);
    EXPECT_EQ(a->response.scan.count, 28);
    for(int i = 0; i < 28; i++) {
        const WifiScanResult& r = a->response.scan.results[i];
        EXPECT_STREQ(r.ssid, ("net-" + std::to_string(i)).c_str()) << "strongest first";
        EXPECT_EQ(r.security_mode, WifiSecurityModeWpa2);
        EXPECT_EQ(r.rssi, 30 + i) << "the magnitude as the radio reports it";
    }
    // ask() stops at the first answer, so the device runs on for a moment to show that no second
    // one follows.
    device_.run(100);
    EXPECT_EQ(control().size(), 1u) << "one answer";
}

TEST_F(WifiScenario, ScanReportsEverySecurityModeAndA32ByteSsid) {
    // 32 bytes is the longest SSID the standard allows. The falling signal strengths -40, -41 and
    // -42 fix the order of the results, so that the indexes below match the order of adding.
    const std::string longest(32, 'L');
    sim_air::add(ap("open", sim_air::Security::Open, "", -40));
    sim_air::add(ap("corp", sim_air::Security::Wpa2Enterprise, "", -41));
    sim_air::add(ap(longest, sim_air::Security::Wpa3Transition, "passphrase", -42));
    std::optional<Timed> a = ask(request(WifiRequestTypeScan));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.scan.count, 3);
    EXPECT_EQ(a->response.scan.results[0].security_mode, WifiSecurityModeOpen);
    EXPECT_EQ(a->response.scan.results[1].security_mode, WifiSecurityModeUnsupported) << "enterprise";
    EXPECT_EQ(std::string(a->response.scan.results[2].ssid), longest);
    EXPECT_EQ(a->response.scan.results[2].ssid[32], '\0');
    EXPECT_EQ(a->response.scan.results[2].security_mode, WifiSecurityModeWpa3Transition);
}

TEST_F(WifiScenario, ScanThatTheProcessorEndsWithAnErrorIsAnsweredWithoutResults) {
    // A network is in range on purpose: the empty result list must come from the failed scan and
    // not from an empty air.
    sim_air::add(ap("home", sim_air::Security::Wpa2, "passphrase"));
    sl_wifi_sim::fail_next_scan(0x10002);
    std::optional<Timed> a = ask(request(WifiRequestTypeScan));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, WifiStatusScanNotPossible);
    EXPECT_EQ(a->response.scan.count, 0);
    EXPECT_TRUE(has("Scan finished with error: 0x10002")) << device_.log();
}

TEST_F(WifiScenario, CompletionWithNoScanPendingIsAnsweredWithNothing) {
    // The processor reports the end of a scan that nobody asked for. The station must not make up
    // an answer, and the Init request at the end shows that the service still responds.
    sl_wifi_sim::report_scan_completion();
    device_.run(100);
    EXPECT_TRUE(control().empty());
    EXPECT_TRUE(has("[W][Wifi] \x1b[0mBUG: Unexpected scan response from NWP")) << device_.log();
    std::optional<Timed> a = ask(request(WifiRequestTypeInit));
    ASSERT_TRUE(a) << "and the service goes on";
}

// One way of joining the network "home". `offered` and `ap_passphrase` describe the access point,
// while `asked` and `passphrase` are what the host sends. The case keeps `stored` as a bare
// pointer, so the text behind it has to live as long as the tests.
struct JoinCase {
    const char* name;
    sim_air::Security offered;
    const char* ap_passphrase;
    WifiSecurityMode asked;
    std::string passphrase;
    WifiStatus expected;
    const char* stored;  // the credential the processor holds afterwards ("" none)
};

// GoogleTest finds this overload by the type of its argument, so it has to stay in the namespace
// of JoinCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class WifiJoin : public WifiScenario, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(WifiJoin, AnswersAndHandsOverTheCredentialAsTheModeWants) {
    const JoinCase& c = GetParam();
    sim_air::add(ap("home", c.offered, c.ap_passphrase));
    EXPECT_EQ(join("home", c.passphrase, c.asked), c.expected) << device_.log();
    EXPECT_EQ(sl_wifi_sim::credential(1), c.stored);
    // An open network must not touch the credential store at all. In the other cases exactly one
    // credential is handed over, even when the join then fails: after the wrong passphrase the
    // store holds "battery staple", the text that was asked for.
    EXPECT_EQ(sl_wifi_sim::counters().credentials_set, std::string(c.stored).empty() ? 0u : 1u);
    // The empty string is found in any text, so the case without a passphrase searches for the
    // control byte 1 instead, which the log is not expected to contain.
    EXPECT_EQ(device_.log().find(c.ap_passphrase[0] ? c.ap_passphrase : "\x01"), std::string::npos)
        << "no passphrase in the log";
}

// The 64-digit form of the key that WPA derives from a passphrase and an SSID. Both inputs must
// match the access point the test sets up, "correct horse" and "home", or the join would be
// refused. It lives at namespace scope because a JoinCase holds a pointer into it.
const std::string kHexKey = [] {
    std::array<uint8_t, 32> psk = sim_air::wpa_psk("correct horse", "home");
    std::string hex;
    char two[3];
    for(uint8_t b : psk) {
        // Two digits for each byte, with leading zeros: 10 becomes "0a". Without the padding a
        // small byte would shorten the text, and it would no longer have 64 digits. The third
        // character of the buffer is the terminator.
        std::snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}();

INSTANTIATE_TEST_SUITE_P(
    Modes, WifiJoin,
    ::testing::Values(
        JoinCase{"OpenStoresNoCredential", sim_air::Security::Open, "", WifiSecurityModeOpen, "ignored",
                 WifiStatusOk, ""},
        JoinCase{"Wpa2PassesTheTextLength", sim_air::Security::Wpa2, "correct horse", WifiSecurityModeWpa2,
                 "correct horse", WifiStatusOk, "correct horse"},
        JoinCase{"RawKeyOf64HexDigitsPassesAsGiven", sim_air::Security::Wpa2, "correct horse",
                 WifiSecurityModeWpa2, kHexKey, WifiStatusOk, kHexKey.c_str()},
        JoinCase{"WrongPassphraseFailsAuthentication", sim_air::Security::Wpa2, "correct horse",
                 WifiSecurityModeWpa2, "battery staple", WifiStatusAuthenticationFailed, "battery staple"},
        JoinCase{"OtherSecurityModeFailsAuthentication", sim_air::Security::Wpa3, "correct horse",
                 WifiSecurityModeWpa, "correct horse", WifiStatusAuthenticationFailed, "correct horse"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST_F(WifiScenario, ConnectToANetworkNotInRangeIsAccessPointNotFoundAfterThreeAttempts) {
    EXPECT_EQ(join("nowhere", "passphrase", WifiSecurityModeWpa2), WifiStatusAccessPointNotFound);
    // One request leads to three attempts at the processor but to a single answer, and that answer
    // comes only after the last attempt.
    EXPECT_EQ(sl_wifi_sim::counters().joins, 3u);
    EXPECT_TRUE(has("Failed to bring Wifi interface UP: 10003")) << device_.log();
}

TEST_F(WifiScenario, FirstJoinRefusedSecondSucceedsAfterOnePauseOf250Ms) {
    sim_air::AccessPoint home = ap("home", sim_air::Security::Wpa2, "passphrase");
    // The access point turns away the first join and accepts the next one, so exactly one retry is
    // needed.
    home.refuse_joins = 1;
    sim_air::add(home);
    std::optional<Timed> a = ask(connect("home", "passphrase", WifiSecurityModeWpa2));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, WifiStatusOk);
    EXPECT_EQ(sl_wifi_sim::counters().joins, 2u);
    // the IP interface's bring-up after the join waits for its address: not part of the pause
    long ip_start = device_.log_tick_of("Netif ipv6 addr status changed");
    // The interval between these two log lines is the address bring-up, which is taken out of the
    // measured time below. The assertion first makes sure that both lines exist and are in order,
    // since a negative tick would falsify the subtraction.
    long ip_end = device_.log_tick_of("IPv6 link-local addr");
    ASSERT_TRUE(ip_start >= 0 && ip_end >= ip_start) << device_.log();
    uint32_t took = a->at - sent_at_ - static_cast<uint32_t>(ip_end - ip_start);
    // Two joins and one pause take 2 * 300 + 250 = 850 ms, so 850 to 869 ms is accepted. A second
    // pause would bring the figure to at least 1100 ms.
    EXPECT_GE(took, 2 * kJoinMs + 250);
    EXPECT_LT(took, 2 * kJoinMs + 250 + 20) << "one pause, not two";
    EXPECT_FALSE(has("Failed to bring Wifi interface UP"));
}

TEST_F(WifiScenario, LinkInformationEvery15sWhileConnectedThenOneReconnectingReportWhenTheApGoes) {
    sim_air::add(ap("home", sim_air::Security::Wpa2, "passphrase", -48, 11));
    ASSERT_EQ(join("home", "passphrase", WifiSecurityModeWpa2), WifiStatusOk);
    uint32_t joined = static_cast<uint32_t>(FirmwareWithHost::now());
    // 46 s covers the reports at 0, 15, 30 and 45 s with a second to spare, and ends well before
    // the one due at 60 s.
    device_.run(46000);
    std::vector<Timed> info = info_reports();
    ASSERT_EQ(info.size(), 4u) << "at once, then at 15, 30 and 45 s";
    for(size_t i = 0; i < info.size(); i++) {
        EXPECT_NEAR(info[i].at, joined + 15000 * i, 5) << i;
        EXPECT_EQ(info[i].response.info.state, WifiBackendStateConnected);
        EXPECT_EQ(info[i].response.status, WifiStatusOk);
        EXPECT_EQ(info[i].response.info.rssi, -48);
        EXPECT_EQ(info[i].response.info.channel, 11);
    }
    sim_air::AccessPoint seen = *sim_air::find("home");
    EXPECT_EQ(0, std::memcmp(info[0].response.info.bssid, seen.bssid.data(), 6));

    sim_air::set_rssi("home", -70);
    // This brings the time since the join to about 61 s, so that only the report due at 60 s is
    // added, and it must carry the new signal strength.
    device_.run(15000);
    ASSERT_EQ(info_reports().size(), 5u);
    EXPECT_EQ(info_reports().back().response.info.rssi, -70) << "the signal as it is now";

    size_t before = control().size();
    uint32_t gone = static_cast<uint32_t>(FirmwareWithHost::now());
    sim_air::remove("home");
    device_.run(3900);
    EXPECT_EQ(control().size(), before) << "beacons are missed for 4 s before the link counts as lost";
    // The access point left about 61 s after the join. This run goes on to roughly 96 s and so
    // passes the polls that would have been due at 75 and 90 s; a station that kept polling would
    // show up as extra reports.
    device_.run(31000);
    std::vector<Timed> after = info_reports(before);
    ASSERT_EQ(after.size(), 1u) << "one final report, then no more polling";
    // the Matter stack logs the link's change meanwhile (a few lines of 3 ms each)
    EXPECT_NEAR(after[0].at, gone + 4000, 25);
    EXPECT_EQ(after[0].response.info.state, WifiBackendStateReconnecting);
    EXPECT_TRUE(has("No response from AP, current state: 2")) << device_.log();
    EXPECT_EQ(count("AP not found while connected"), 0u) << "silent retries while reconnecting";

    // the access point comes back: the processor joins again by itself
    sim_air::add(ap("home", sim_air::Security::Wpa2, "passphrase", -50, 11));
    // a re-join within 5 s, then the IP interface's bring-up waits for its address (about 2 s)
    device_.run(7100);
    // Starts one further than `before` to leave out the reconnecting report already checked, so
    // that only what the return of the access point caused is counted.
    std::vector<Timed> back = info_reports(before + 1);
    ASSERT_EQ(back.size(), 1u) << device_.log();
    EXPECT_EQ(back[0].response.info.state, WifiBackendStateConnected);
    EXPECT_FALSE(has("Association while disconnected"));
}

TEST_F(WifiScenario, ApThatChangesItsPassphraseWhileReconnectingEndsTheConnection) {
    sim_air::add(ap("home", sim_air::Security::Wpa2, "passphrase"));
    ASSERT_EQ(join("home", "passphrase", WifiSecurityModeWpa2), WifiStatusOk);
    sim_air::remove("home");
    // Just past the 4 s of missed beacons, so the station is already reconnecting when the network
    // returns under the same name with another passphrase.
    device_.run(4100);
    sim_air::add(ap("home", sim_air::Security::Wpa2, "another passphrase"));
    // Long enough for the processor's next attempt to join, which comes within 5 s and now meets
    // the changed passphrase.
    device_.run(5100);
    EXPECT_TRUE(has("AP credentials were changed, disconnecting")) << device_.log();
    std::vector<Timed> info = info_reports();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back().response.info.state, WifiBackendStateDisconnected);
    // Taken after the station has given up. A processor still trying every few seconds would raise
    // the count several times in the 20 s that follow.
    size_t joins = sl_wifi_sim::counters().joins;
    device_.run(20000);
    EXPECT_EQ(sl_wifi_sim::counters().joins, joins) << "the station has left: no more re-joins";
}

TEST_F(WifiScenario, DisconnectLeavesAndReportsDisconnectedOnce) {
    sim_air::add(ap("home", sim_air::Security::Open, ""));
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    // Lets the report that follows a successful join arrive before the count is taken, so that it
    // is not mistaken for the one that ends the polling.
    device_.run(100);
    size_t before = control().size();
    std::optional<Timed> a = ask(request(WifiRequestTypeDisconnect));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.type, WifiRequestTypeDisconnect);
    EXPECT_EQ(a->response.status, WifiStatusOk);
    // Longer than the 15 s between polls, so a poll that was not stopped would add a second
    // report.
    device_.run(16000);
    std::vector<Timed> info = info_reports(before);
    ASSERT_EQ(info.size(), 1u) << "polling ends with one report";
    EXPECT_EQ(info[0].response.info.state, WifiBackendStateDisconnected);
    EXPECT_FALSE(sim_air::associated());
    EXPECT_FALSE(has("Deassociation by user request while disconnected"));
}

// Module-state reports as the processor may send them, and what the station does with each.
struct ModuleCase {
    const char* name;
    // Passed to the processor model exactly as written. The log shows only parts of them: state
    // 0x9F with reason 0xC5 is logged as 0x90 | 0x45, without the low four bits of the state and
    // the top bit of the reason.
    uint8_t state, reason;
    const char* log;              // a line it logs ("" none expected)
    // Compared only when final_report is set, because the state is visible to the host only
    // through a report. For the other rows the test checks just that no report arrives.
    WifiBackendState next;        // from Connected
    bool final_report;            // polling stops with one report
};

void PrintTo(const ModuleCase& c, std::ostream* os) {
    *os << c.name;
}

class WifiModuleState : public WifiScenario, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(WifiModuleState, FromConnected) {
    const ModuleCase& c = GetParam();
    sim_air::add(ap("home", sim_air::Security::Open, ""));
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    // The report caused by the join has to be in before the count is taken. The 100 ms after the
    // injected state are then far shorter than the 15 s polling period, so any report seen was
    // caused by that state.
    device_.run(100);
    size_t before = control().size();
    sl_wifi_sim::report_module_state(c.state, c.reason);
    device_.run(100);
    std::vector<Timed> info = info_reports(before);
    if(c.log[0]) {
        EXPECT_TRUE(has(c.log)) << device_.log();
    }
    if(c.final_report) {
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].response.info.state, c.next);
    } else {
        EXPECT_TRUE(info.empty());
    }
}

// Next to each raw state and reason stands the expected effect. A row may combine Connected with a
// final report: the station then sends one report that still says Connected. Rows with an empty
// log text make no claim about the log.
INSTANTIATE_TEST_SUITE_P(
    Table, WifiModuleState,
    ::testing::Values(
        ModuleCase{"NoResponse16", 0x90, 16, "No response from AP, current state: 2", WifiBackendStateReconnecting, true},
        ModuleCase{"AuthenticationWhileConnected", 0x90, 2, "", WifiBackendStateConnected, true},
        ModuleCase{"ApNotFoundWhileConnected", 0x90, 3, "AP not found, current state: 1", WifiBackendStateConnected,
                   true},
        ModuleCase{"UserDeassociation", 0x90, 6, "Deassociation by user request while disconnected",
                   WifiBackendStateConnected, true},
        ModuleCase{"UnknownError", 0x90, 15, "Unknown error while connected/reconnecting", WifiBackendStateConnected,
                   true},
        ModuleCase{"Unhandled", 0x9F, 0xC5, "BUG: Unhandled module state 0x90 | 0x45, please report",
                   WifiBackendStateReconnecting, true},
        ModuleCase{"ForcefullyDisconnected", 0x00, 2, "Forcefully disconnected from AP", WifiBackendStateReconnecting,
                   true},
        ModuleCase{"NoResponseWhileConnected", 0x00, 1, "No response from AP while connected/disconnected",
                   WifiBackendStateConnected, false},
        ModuleCase{"ScanningReasonAbove3", 0x00, 4, "BUG: Unhandled module state 0x0 | 0x4, please report",
                   WifiBackendStateReconnecting, true},
        ModuleCase{"OtherState", 0x40, 7, "", WifiBackendStateConnected, false}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.name); });

TEST_F(WifiScenario, AssociationWhileDisconnectedIsWarnedAndStartsPolling) {
    // Reported without any join before it, so the station still holds itself disconnected. The
    // report it sends must say so and carry no signal strength.
    sl_wifi_sim::report_module_state(0x80, 0);
    device_.run(100);
    EXPECT_TRUE(has("Association while disconnected"));
    std::vector<Timed> info = info_reports();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].response.info.state, WifiBackendStateDisconnected);
    EXPECT_EQ(info[0].response.info.rssi, 0) << "no link details while not connected";
}

// Requests from a host that breaks the protocol: each is refused and never acted on, and the
// service keeps serving.
TEST_F(WifiScenario, MalformedRequestsAreRefusedAndTheServiceGoesOn) {
    // The network is there so that a bad request acted on by mistake could succeed, and would then
    // show in the scan and join counters checked after the loop.
    sim_air::add(ap("home", sim_air::Security::Open, ""));
    WifiRequest scan = request(WifiRequestTypeScan);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* warning;
        bool answered;  // with WifiStatusError
    };
    // Cuts or extends a valid request to a given length: 99 loses the last byte and 101 gains a
    // zero, so the length is the only thing wrong with it.
    auto bytes = [](const WifiRequest& r, size_t size) {
        std::vector<uint8_t> b(size, 0);
        std::memcpy(b.data(), &r, std::min(size, sizeof(r)));
        return b;
    };
    WifiRequest bad_mode = connect("home", "", WifiSecurityModeOpen);
    // The first value above the valid range of 0 to 7. The request is otherwise a good one for a
    // network in range, so only the check of the mode can stop it.
    bad_mode.connect.security_mode = 8;
    WifiRequest deinit = request(WifiRequestTypeDeinit);
    WifiRequest info = request(WifiRequestTypeBackendInfo);
    WifiRequest high = request(WifiRequestTypeScan);
    high.type = 0xFF;
    const Case cases[] = {
        {"99 bytes", bytes(scan, 99), "Request dropped: 99 bytes received, a request is 100 bytes", false},
        {"101 bytes", bytes(scan, 101), "Request dropped: 101 bytes received, a request is 100 bytes", false},
        {"type 4", bytes(info, 100), "Request dropped: type 4 labels link information", false},
        {"type 6", bytes(deinit, 100), "Request refused: unknown type 6", true},
        {"type 255", bytes(high, 100), "Request refused: unknown type 255", true},
        {"security mode 8", bytes(bad_mode, 100), "Connect refused: unknown security mode 8 (0 to 7)", true},
    };
    for(const Case& c : cases) {
        size_t before = control().size();
        send(c.bytes.data(), c.bytes.size());
        // Longer than the 1200 ms of a scan, so a scan started by mistake would have ended and
        // been answered by the time the responses are counted.
        device_.run(2000);
        EXPECT_TRUE(has(c.warning)) << c.what << "\n" << device_.log();
        std::vector<Timed> all = control();
        if(c.answered) {
            ASSERT_EQ(all.size(), before + 1) << c.what;
            // The type is the first byte of a request. A refusal repeats it, even when it is
            // unknown, so the host can tell which request was refused.
            EXPECT_EQ(all.back().response.type, c.bytes[0]) << c.what;
            EXPECT_EQ(all.back().response.status, WifiStatusError) << c.what;
        } else {
            EXPECT_EQ(all.size(), before) << c.what;
        }
    }
    EXPECT_EQ(sl_wifi_sim::counters().scans, 0u) << "nothing was acted on";
    EXPECT_EQ(sl_wifi_sim::counters().joins, 0u);

    // a request while another is served is dropped
    size_t before = control().size();
    // The scan keeps the service busy for 1200 ms and Init arrives 10 ms into it. Only the scan
    // may be answered: the second request is neither queued nor allowed to disturb the first.
    send(&scan, sizeof(scan));
    device_.run(10);
    WifiRequest init = request(WifiRequestTypeInit);
    send(&init, sizeof(init));
    device_.run(kScanMs + 100);
    EXPECT_TRUE(has("Request dropped: the previous request is still being served")) << device_.log();
    std::vector<Timed> all = control();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().response.type, WifiRequestTypeScan);
    EXPECT_EQ(sl_wifi_sim::counters().scans, 1u);

    // The very request that was dropped a moment ago is served now that the scan has ended.
    std::optional<Timed> a = ask(init);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, WifiStatusOk);
}

TEST_F(WifiScenario, SsidFieldWithoutTerminatorIsReadAs32Bytes) {
    const std::string longest(32, 'S');
    sim_air::add(ap(longest, sim_air::Security::Open, ""));
    WifiRequest r = connect(longest, "", WifiSecurityModeOpen);
    // Replaces the two zero bytes that connect() left after the 32 characters. Reading on to a
    // terminator would run beyond the field, and taking all 34 bytes would name a network that
    // does not exist.
    std::memset(r.connect.ssid, 'S', sizeof(r.connect.ssid));  // 34 bytes, no terminator
    std::optional<Timed> a = ask(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, WifiStatusOk) << "the first 32 bytes name the network";
}

TEST_F(WifiScenario, FramesFromTheAccessPointReachTheHostPaddedTo60AndHostFramesReachTheWiredSide) {
    sim_air::add(ap("home", sim_air::Security::Open, ""));
    std::vector<std::vector<uint8_t>> wired;
    // The handler fills a local vector by reference, so it has to be removed before the test ends;
    // the device belongs to the fixture and is still run afterwards.
    sim_air::set_wired_side([&](const std::string& ssid, const uint8_t* frame, size_t size) {
        EXPECT_EQ(ssid, "home");
        // the station's own IP stack speaks IPv6 on the link as well
        if(size >= 14 && frame[12] == 0x86 && frame[13] == 0xDD) return;
        wired.emplace_back(frame, frame + size);
    });
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);

    // An ARP packet in Ethernet is 14 + 28 = 42 bytes, below the 60-byte minimum of a frame
    // without its checksum. The host must get it filled up to 60; only the first 42 bytes are
    // compared, so the content of the padding is left open.
    std::vector<uint8_t> arp(42, 0xAB);
    arp[12] = 0x08;
    arp[13] = 0x06;
    ASSERT_TRUE(sim_air::wired_send("home", arp.data(), arp.size()));
    device_.run(20);
    std::vector<std::vector<uint8_t>> to_host = device_.host().payloads(kData);
    ASSERT_EQ(to_host.size(), 1u);
    ASSERT_EQ(to_host[0].size(), 60u);
    EXPECT_TRUE(std::equal(arp.begin(), arp.end(), to_host[0].begin()));

    // Bytes 12 and 13 are 0x5A as well, so the handler above does not mistake this frame for IPv6
    // and skip it.
    std::vector<uint8_t> frame(100, 0x5A);
    ASSERT_EQ(device_.send(kData, frame.data(), frame.size()), frame.size());
    device_.run(20);
    ASSERT_EQ(wired.size(), 1u);
    EXPECT_EQ(wired[0], frame);
    sim_air::set_wired_side(nullptr);

    // Once the station has left the network, a frame from the host has nowhere to go. It must be
    // counted and logged as dropped.
    ASSERT_TRUE(ask(request(WifiRequestTypeDisconnect)));
    ASSERT_EQ(device_.send(kData, frame.data(), frame.size()), frame.size());
    device_.run(20);
    EXPECT_TRUE(has("TX: Dropped packet (1 total), reason: 0xB4B")) << device_.log();
}

// ---- The IP side: lwIP's interface "WL" on the station ----------------------------------------

constexpr uint8_t kStationMac[6] = {0x02, 0x17, 0x91, 0x00, 0x00, 0x01};  // the model's default
// fe80::17:91ff:fe00:1, the station's link-local address from its MAC (EUI-64, U/L bit flipped)
constexpr uint8_t kStationLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x17, 0x91, 0xff, 0xfe, 0x00, 0x00, 0x01};
// The peer's link-local address follows from its MAC address in the same way as the station's: FF
// FE goes in the middle and the U/L bit is flipped, so 02:AA:BB:CC:DD:01 gives
// FE80::AA:BBFF:FECC:DD01.
constexpr uint8_t kPeerMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr uint8_t kPeerLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0xaa, 0xbb, 0xff, 0xfe, 0xcc, 0xdd, 0x01};

// The type is stored high byte first, so 0x86 and 0xDD give 0x86DD. A frame too short for an
// Ethernet header yields 0, which matches none of the types compared here.
uint16_t ethertype_of(const std::vector<uint8_t>& f) {
    return f.size() >= 14 ? static_cast<uint16_t>(f[12] << 8 | f[13]) : 0;
}

// ICMPv6 type of an IPv6 frame without extension headers, or -1.
int icmp6_type_of(const std::vector<uint8_t>& f) {
    // The offsets count the 14-byte Ethernet header and the 40-byte IPv6 header. Byte 20 is the
    // next-header field, where 58 stands for ICMPv6, and byte 54 is the first one of the message,
    // so at least 55 bytes are needed.
    if(ethertype_of(f) != 0x86DD || f.size() < 55 || f[20] != 58) return -1;
    return f[54];
}

// The ICMPv6 checksum (RFC 4443): next header 58.
uint16_t icmp6_checksum(const uint8_t src[16], const uint8_t dst[16], const std::vector<uint8_t>& message) {
    return sim_fixtures::ipv6_checksum(src, dst, 58, message);
}

// An Ethernet frame with one IPv6 packet carrying `icmp` (checksum filled in), hop limit 255.
std::vector<uint8_t> icmp6_frame(const uint8_t dst_mac[6], const uint8_t src_mac[6], const uint8_t src[16],
                                 const uint8_t dst[16], std::vector<uint8_t> icmp) {
    // The checksum also covers its own field, which must be zero while it is computed; callers
    // pass bytes 2 and 3 as zero. `icmp` is a copy, so filling it in does not change the caller's
    // message.
    uint16_t sum = icmp6_checksum(src, dst, icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    std::vector<uint8_t> f(dst_mac, dst_mac + 6);
    f.insert(f.end(), src_mac, src_mac + 6);
    // The EtherType for IPv6, then version 6, the payload length, next header 58 and hop limit
    // 255. Neighbour discovery messages with any other hop limit are discarded by the receiver, so
    // a lower value would leave a solicitation unanswered.
    f.insert(f.end(), {0x86, 0xDD, 0x60, 0, 0, 0, static_cast<uint8_t>(icmp.size() >> 8),
                       static_cast<uint8_t>(icmp.size()), 58, 255});
    f.insert(f.end(), src, src + 16);
    f.insert(f.end(), dst, dst + 16);
    f.insert(f.end(), icmp.begin(), icmp.end());
    return f;
}

// A neighbour solicitation for `target` from the peer, with its link-layer address.
std::vector<uint8_t> neighbour_solicitation(const uint8_t target[16]) {
    std::vector<uint8_t> icmp = {135, 0, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), target, target + 16);
    // The option for the source link-layer address. Its length is given in units of 8 bytes: type,
    // length and the 6-byte MAC address make exactly one. The receiver can answer the peer
    // directly because of it.
    icmp.insert(icmp.end(), {1, 1});
    icmp.insert(icmp.end(), kPeerMac, kPeerMac + 6);
    // to the target's solicited-node multicast group ff02::1:ffXX:XXXX
    uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, target[13], target[14], target[15]};
    // An IPv6 multicast group maps to 33:33 followed by the last four bytes of the group address.
    // For the station's own address that gives 33:33:FF:00:00:01.
    uint8_t group_mac[6] = {0x33, 0x33, 0xff, target[13], target[14], target[15]};
    return icmp6_frame(group_mac, kPeerMac, kPeerLinkLocal, group, icmp);
}

class WifiIpScenario : public WifiScenario {
protected:
    void SetUp() override {
        // The base class goes first, so the device is ready and the heap figure is taken before
        // the network and the wired-side handler are added.
        WifiScenario::SetUp();
        sim_air::add(ap("home", sim_air::Security::Open, ""));
        sim_air::set_wired_side([this](const std::string&, const uint8_t* frame, size_t size) {
            std::vector<uint8_t> f(frame, frame + size);
            wired_.push_back(f);
            // The frame goes back into the air from within the handler, so the station hears it as
            // if the access point had repeated it.
            if(echo_) sim_air::wired_send("home", frame, size);
        });
    }
    void TearDown() override {
        // The handler uses members of this fixture, and the base TearDown still runs the device.
        // Removing it first means that no late frame is recorded or echoed during the heap check.
        sim_air::set_wired_side(nullptr);
        WifiScenario::TearDown();
    }
    std::vector<std::vector<uint8_t>> wired_;
    bool echo_ = false;  // the access point repeats the station's frames back to it
};

TEST_F(WifiIpScenario, JoinBringsTheInterfaceUpWithAValidLinkLocalAddress) {
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    EXPECT_TRUE(has("IPv6 address is valid")) << device_.log();
    EXPECT_TRUE(has("IPv6 link-local addr: FE80::17:91FF:FE00:1")) << device_.log();
    EXPECT_FALSE(has("IPv6 configuration failed")) << device_.log();
    bool solicited = false;
    // wired_ holds everything sent since SetUp, including the solicitation (type 135) that goes
    // out while the join is still waiting for its address.
    for(const auto& f : wired_) solicited |= icmp6_type_of(f) == 135;
    EXPECT_TRUE(solicited) << "duplicate address detection solicits its own address";
}

TEST_F(WifiIpScenario, OwnSolicitationEchoedBackDuringAddressDetectionIsDropped) {
    // A solicitation for an address still being checked normally means that another node wants the
    // same one. Here it is the station's own, so it has to be recognised and dropped, or the
    // station would give up its address as a duplicate.
    echo_ = true;
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    EXPECT_TRUE(has("Dropping packet")) << device_.log();
    EXPECT_TRUE(has("IPv6 address is valid")) << device_.log();
    EXPECT_FALSE(has("Duplicate IPv6 address")) << device_.log();
    echo_ = false;
}

TEST_F(WifiIpScenario, ArpGoesToTheHostAndANeighbourSolicitationToLwip) {
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    device_.run(100);
    // Removes the frames of the address detection, so that an advertisement found below can only
    // be the reaction to what is sent here.
    wired_.clear();
    size_t to_host_before = device_.host().payloads(kData).size();

    std::vector<uint8_t> arp(42, 0);
    std::memset(arp.data(), 0xFF, 6);
    std::memcpy(arp.data() + 6, kPeerMac, 6);
    arp[12] = 0x08;
    arp[13] = 0x06;
    ASSERT_TRUE(sim_air::wired_send("home", arp.data(), arp.size()));
    std::vector<uint8_t> ns = neighbour_solicitation(kStationLinkLocal);
    ASSERT_TRUE(sim_air::wired_send("home", ns.data(), ns.size()));
    device_.run(50);

    std::vector<std::vector<uint8_t>> to_host = device_.host().payloads(kData);
    // Two frames went in. ARP belongs to the host, while the solicitation is taken by lwIP and
    // must not be passed on as well.
    ASSERT_EQ(to_host.size(), to_host_before + 1) << "only the ARP frame reaches the host";
    EXPECT_EQ(ethertype_of(to_host.back()), 0x0806);
    EXPECT_EQ(to_host.back().size(), 60u);

    // lwIP answers with a neighbour advertisement to the peer
    bool advertised = false;
    for(const auto& f : wired_) {
        // Type 136 is a neighbour advertisement. The destination and source MAC addresses are
        // checked too, so that neither a multicast announcement nor a frame from elsewhere counts
        // as the answer.
        if(icmp6_type_of(f) == 136 && std::equal(kPeerMac, kPeerMac + 6, f.begin()) &&
           std::equal(kStationMac, kStationMac + 6, f.begin() + 6))
            advertised = true;
    }
    EXPECT_TRUE(advertised) << wired_.size() << " frames on the wired side";
}

// An echo request too long for one frame, as two IPv6 fragments from the peer.
std::vector<std::vector<uint8_t>> fragmented_echo_request(const std::vector<uint8_t>& data, size_t first_part) {
    std::vector<uint8_t> icmp = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
    icmp.insert(icmp.end(), data.begin(), data.end());
    // Computed over the whole message before it is split, since the receiver verifies it only
    // after putting the fragments together.
    uint16_t sum = icmp6_checksum(kPeerLinkLocal, kStationLinkLocal, icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    std::vector<std::vector<uint8_t>> frames;
    // Offsets are sent in units of 8 bytes, so `first_part` must be a multiple of 8. With 1800
    // bytes of data the message has 1808 bytes and splits into 1448 and 360.
    for(size_t offset = 0; offset < icmp.size(); offset += first_part) {
        size_t part = std::min(first_part, icmp.size() - offset);
        bool more = offset + part < icmp.size();
        uint16_t length = static_cast<uint16_t>(8 + part);
        std::vector<uint8_t> f(kStationMac, kStationMac + 6);
        f.insert(f.end(), kPeerMac, kPeerMac + 6);
        f.insert(f.end(), {0x86, 0xDD, 0x60, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           44, 64});
        f.insert(f.end(), kPeerLinkLocal, kPeerLinkLocal + 16);
        f.insert(f.end(), kStationLinkLocal, kStationLinkLocal + 16);
        // The upper 13 bits hold the offset in 8-byte units and the lowest bit says that more
        // fragments follow. For a split at 1448 the first fragment gets 0x0001 and the last one
        // 181 << 3 = 0x05A8.
        uint16_t offset_field = static_cast<uint16_t>((offset / 8) << 3 | (more ? 1 : 0));
        // The fragment header: 58 names the protocol of the reassembled message, and the last four
        // bytes identify the packet. They are the same in each fragment, because the receiver
        // joins only fragments that carry the same identification.
        f.insert(f.end(), {58, 0, static_cast<uint8_t>(offset_field >> 8), static_cast<uint8_t>(offset_field), 0, 0, 0,
                           0x73});
        f.insert(f.end(), icmp.begin() + offset, icmp.begin() + offset + part);
        frames.push_back(f);
    }
    return frames;
}

TEST_F(WifiIpScenario, ReplyLongerThanTheMtuLeavesAsWholeFragments) {
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    // the peer introduces itself first, so the reply needs no address resolution
    std::vector<uint8_t> ns = neighbour_solicitation(kStationLinkLocal);
    // The solicitation carries the peer's MAC address, which lwIP can store while answering it.
    // The wired side is cleared after that, so only the reply to the echo request is collected.
    ASSERT_TRUE(sim_air::wired_send("home", ns.data(), ns.size()));
    device_.run(50);
    wired_.clear();

    std::vector<uint8_t> data(1800);
    for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    for(const std::vector<uint8_t>& f : fragmented_echo_request(data, 1448)) {
        ASSERT_TRUE(sim_air::wired_send("home", f.data(), f.size()));
    }
    device_.run(100);

    // lwIP sends each fragment as a header buffer followed by a piece of the reply
    std::vector<uint8_t> reply;
    size_t fragments = 0;
    for(const auto& f : wired_) {
        // Keeps IPv6 frames whose next header is 44, a fragment. 62 bytes are the Ethernet, IPv6
        // and fragment headers, 14 + 40 + 8, and the reads and the copy below rely on that
        // minimum.
        if(ethertype_of(f) != 0x86DD || f.size() < 62 || f[20] != 44) continue;
        fragments++;
        size_t payload = static_cast<size_t>(f[18] << 8 | f[19]);
        // The IPv6 header announces the length of the payload. A frame sent with only the first
        // buffer of lwIP's chain would be shorter than announced and fail here.
        ASSERT_EQ(f.size(), 14 + 40 + payload) << "fragment " << fragments << " went out whole";
        // Clearing the low three bits leaves the offset in bytes without a multiplication, because
        // the field holds units of 8 shifted left by 3.
        size_t offset = static_cast<size_t>((f[56] << 8 | f[57]) & 0xFFF8);
        // The payload length includes the 8-byte fragment header, which is not part of the reply.
        // Growing the buffer only when needed lets the fragments arrive in any order.
        if(reply.size() < offset + payload - 8) reply.resize(offset + payload - 8);
        std::copy(f.begin() + 62, f.end(), reply.begin() + offset);
    }
    EXPECT_EQ(fragments, 2u) << wired_.size() << " frames on the wired side";
    // The 8 bytes of the echo header and the 1800 bytes of data. The length and the comparison
    // below together show that no piece is missing or in the wrong place.
    ASSERT_EQ(reply.size(), 8 + data.size());
    EXPECT_EQ(reply[0], 129) << "an echo reply";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reply.begin() + 8)) << "with the request's data";
}

TEST_F(WifiIpScenario, FramesLongerThanOneHostLinkPayloadOrShorterThanAHeaderAreDropped) {
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    size_t to_host_before = device_.host().payloads(kData).size();
    // The longest ordinary Ethernet frame, 1500 bytes and a 14-byte header. IPv4 is meant for the
    // host, but this one does not fit a single payload of the link and has to be dropped whole.
    std::vector<uint8_t> ipv4(1514, 0x11);
    ipv4[12] = 0x08;
    ipv4[13] = 0x00;
    ASSERT_TRUE(sim_air::wired_send("home", ipv4.data(), ipv4.size()));
    ipv4.resize(1019);
    ASSERT_TRUE(sim_air::wired_send("home", ipv4.data(), ipv4.size()));
    // One byte short of an Ethernet header, so there is no complete type field to choose a
    // receiver by. It is logged by its own message and not as a second dropped packet.
    ASSERT_TRUE(sim_air::wired_send("home", ipv4.data(), 13));
    device_.run(50);
    std::vector<std::vector<uint8_t>> to_host = device_.host().payloads(kData);
    ASSERT_EQ(to_host.size(), to_host_before + 1) << "the longest payload passes, the longer frame does not";
    EXPECT_EQ(to_host.back().size(), 1019u);
    EXPECT_TRUE(has("RX: Dropped packet (1 total)")) << device_.log();
    EXPECT_TRUE(has("RX: Dropped a 13-byte frame, shorter than an Ethernet header")) << device_.log();
}

TEST_F(WifiIpScenario, LeavingTakesTheInterfaceDownAndAJoinBringsItBack) {
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    ASSERT_TRUE(ask(request(WifiRequestTypeDisconnect)));
    ASSERT_EQ(join("home", "", WifiSecurityModeOpen), WifiStatusOk);
    // The address is logged once for each join, so two lines show that the interface really went
    // down and came up again. A single line would mean that the second join found it still
    // configured.
    EXPECT_EQ(count("IPv6 link-local addr: FE80::17:91FF:FE00:1"), 2u) << device_.log();
    EXPECT_FALSE(has("IPv6 configuration failed")) << device_.log();
}

}  // namespace
