/* The air's access points as the station's model sees them: joins by security mode and key. */
#include "sim_air.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// Only the first 8 of the 32 key bytes are compared, which is enough to catch a wrong hash, salt
// or iteration count.
TEST(SimAir, WpaPskOfAKnownPassphrase) {
    // IEEE 802.11i test vector: "password", SSID "IEEE"
    std::array<uint8_t, 32> psk = sim_air::wpa_psk("password", "IEEE");
    const uint8_t expected[8] = {0xf4, 0x2c, 0x6f, 0xc5, 0x2d, 0xf0, 0xeb, 0xef};
    EXPECT_EQ(0, std::memcmp(psk.data(), expected, sizeof(expected)));
}

// The steps share one access point and build on each other: the joins in the table leave the
// station associated, and the frame checks after it depend on that.
TEST(SimAir, JoinsByModeAndKeyAndCarriesFramesOnlyWhileJoined) {
    sim_air::clear();
    sim_air::AccessPoint ap;
    ap.ssid = "home";
    ap.security = sim_air::Security::WpaWpa2Mixed;
    ap.passphrase = "correct horse";
    sim_air::add(ap);
    std::array<uint8_t, 32> psk = sim_air::wpa_psk("correct horse", "home");
    char hex[65];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in hex[64], hence 65 bytes.
    for(int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02X", psk[i]);
    using S = sim_air::Security;
    using R = sim_air::JoinResult;
    // Order matters, because the two joining cases come last. The 64 zeros have the length of a
    // raw key in hex, so they test a wrong key in that form as well as a wrong passphrase.
    const struct {
        const char* ssid;
        S security;
        std::string key;
        R result;
    } cases[] = {
        {"elsewhere", S::Wpa2, "correct horse", R::NotFound},
        {"home", S::Wpa3, "correct horse", R::SecurityMismatch},
        {"home", S::Wpa2, "wrong horse", R::WrongKey},
        {"home", S::Wpa2, std::string(64, '0'), R::WrongKey},
        {"home", S::Wpa2, hex, R::Joined},
        {"home", S::Wpa, "correct horse", R::Joined},
    };
    for(const auto& c : cases) EXPECT_EQ(sim_air::join(c.ssid, c.security, c.key), c.result) << c.ssid << " " << c.key;
    EXPECT_TRUE(sim_air::associated());
    size_t carried = 0;
    sim_air::set_wired_side([&](const std::string&, const uint8_t*, size_t size) { carried += size; });
    uint8_t frame[60] = {};
    EXPECT_TRUE(sim_air::station_send(frame, sizeof(frame)));
    // Only the station's frame has been sent so far, so the count is exactly one frame of 60
    // bytes.
    EXPECT_EQ(carried, 60u);
    EXPECT_TRUE(sim_air::wired_send("home", frame, sizeof(frame)));
    EXPECT_FALSE(sim_air::wired_send("other", frame, sizeof(frame)));
    EXPECT_TRUE(sim_air::take_station_frame());
    // Removing the access point while the station is joined must also stop its sending.
    sim_air::remove("home");
    EXPECT_FALSE(sim_air::station_send(frame, sizeof(frame))) << "the access point is gone";
    EXPECT_TRUE(sim_air::list().empty());
    sim_air::clear();
}

}  // namespace
