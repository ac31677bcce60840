/* Access points through the board control: what `ap ...` accepts and refuses, passphrase
 * files, air files, and the lines that carry the air to a boot. */
#include "air_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace q73_sim {
namespace {

// Splitting at runs of blanks means that no word can hold one, and that "" gives an empty vector,
// which is how the first refused case reaches the parser with no words at all.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while(in >> w) out.push_back(w);
    return out;
}

// Gives each test a real folder of its own. The test's name is part of the folder's name, so the
// tests of this fixture don't share files within a run, and TearDown removes the folder with
// whatever was written into it.
class ApFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("air_requests_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream closes at the end of its statement, so the text is in the file before
    // the path is returned and can be read at once. Opening truncates, so a second write to the
    // same name replaces the first, as the loop over the security modes needs.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    std::filesystem::path dir_;
};

// The second column shows which defaults the parser fills in: "add home" comes back with wpa2, -55
// and channel 6, and "refuse home" with a count of 1. The input lacks the leading "ap", which the
// formatter puts back.
TEST(ApRequests, AcceptedRequestsSpellTheSameWayAgain) {
    const struct {
        const char* line;
        const char* again;
    } cases[] = {
        {"add home --passphrase-file /p", "ap add home --security wpa2 --passphrase-file /p --rssi -55 --channel 6"},
        {"add cafe --security open --rssi -71 --channel 1", "ap add cafe --security open --rssi -71 --channel 1"},
        {"add corp --security wpa2-enterprise", "ap add corp --security wpa2-enterprise --rssi -55 --channel 6"},
        {"add x --security wpa3 --passphrase-file f --refuse 2",
         "ap add x --security wpa3 --passphrase-file f --rssi -55 --channel 6 --refuse 2"},
        {"remove home", "ap remove home"},
        {"rssi home -80", "ap rssi home -80"},
        {"refuse home", "ap refuse home 1"},
        {"passphrase home --passphrase-file f", "ap passphrase home --passphrase-file f"},
        {"list", "ap list"},
    };
    for(const auto& c : cases) {
        std::string error;
        std::optional<ApRequest> r = parse_ap_request(words(c.line), error);
        ASSERT_TRUE(r) << c.line << ": " << error;
        EXPECT_EQ(format_ap_request(*r), c.again) << c.line;
    }
}

// Each line breaks one rule, and the expected text is the part of the message that names it. The
// long SSID is 26 letters and 7 digits, 33 bytes, one more than the limit.
TEST(ApRequests, RefusedRequestsSayWhy) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"", "say what to do"},
        {"fly home", "unknown access-point request 'ap fly'"},
        {"add", "needs the access point's SSID"},
        {"add abcdefghijklmnopqrstuvwxyz0123456", "has 33 bytes; an SSID has at most 32"},
        {"add home", "an access point of mode wpa2 needs --passphrase-file FILE"},
        {"add home --security open --passphrase-file f", "an access point of mode open takes no passphrase"},
        {"add home --passphrase secret", "give the passphrase in a file"},
        {"add home --security wpa4", "unknown security mode 'wpa4'"},
        {"add home --security open --rssi 5", "not a signal strength in dBm from -100 to 0"},
        {"add home --security open --channel 36", "not a 2.4 GHz channel from 1 to 14"},
        {"add home --security open --rssi", "--rssi needs a value"},
        {"rssi home", "usage: ap rssi SSID DBM"},
        {"refuse home many", "usage: ap refuse SSID [N]"},
        {"remove home now", "usage: ap remove SSID"},
        {"passphrase home --rssi -50", "usage: ap passphrase SSID --passphrase-file FILE"},
        {"list all", "usage: ap list"},
    };
    for(const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_ap_request(words(c.line), error)) << c.line;
        // Looks for a substring only, so the words around the expected part can change without
        // breaking the test.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
}

// The cases sit at the edges of the rules. "short" has 5 characters where WPA needs 8; the
// 64-character text ending in 'g' is too long for a passphrase and not hexadecimal either;
// "abcdef" has 6 characters, which fits no WEP length. The tab case has a valid length and is
// refused for its content. Both line endings must be stripped.
TEST_F(ApFiles, PassphraseFilesAreCheckedAgainstTheMode) {
    const struct {
        const char* security;
        const char* text;
        bool ok;
    } cases[] = {
        {"wpa2", "correct horse\n", true},
        {"wpa2", "correct horse\r\n", true},
        {"wpa2", "short\n", false},
        {"wpa2", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {"wpa2", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg", false},
        {"wpa3", "tab\tinside\n", false},
        {"wep", "abcde", true},
        {"wep", "0123456789", true},
        {"wep", "abcdef", false},
    };
    for(const auto& c : cases) {
        std::string error;
        // Parsing has to succeed even for the cases refused later, because it sees the file's name
        // and not its content; on the first pass p.txt does not exist yet.
        std::optional<ApRequest> r =
            parse_ap_request(words(std::string("add home --security ") + c.security + " --passphrase-file p.txt"), error);
        ASSERT_TRUE(r) << error;
        write("p.txt", c.text);
        EXPECT_EQ(load_passphrase(*r, dir_.string(), error), c.ok) << c.security << " " << c.text << ": " << error;
    }
    std::string error;
    std::optional<ApRequest> r = parse_ap_request(words("add home --passphrase-file missing.txt"), error);
    ASSERT_TRUE(r);
    EXPECT_FALSE(load_passphrase(*r, dir_.string(), error));
    EXPECT_NE(error.find("cannot read the passphrase file"), std::string::npos) << error;
}

TEST_F(ApFiles, AirFileLoadsItsAccessPointsWithPassphrasesBesideIt) {
    // The air file names pass.txt without a folder, so loading it works only if the name is
    // resolved from the air file's folder and not from the current directory.
    write("pass.txt", "correct horse\n");
    std::string path = write("air.txt",
                             "# two networks\n\n"
                             "ap add home --security wpa2 --passphrase-file pass.txt --rssi -48\n"
                             "   ap add cafe --security open --channel 1\n");
    std::string error;
    std::optional<std::vector<sim_air::AccessPoint>> air = load_air_file(path, error);
    ASSERT_TRUE(air) << error;
    ASSERT_EQ(air->size(), 2u);
    EXPECT_EQ((*air)[0].ssid, "home");
    EXPECT_EQ((*air)[0].passphrase, "correct horse");
    EXPECT_EQ((*air)[0].rssi, -48);
    // The line gives no BSSID, so the loaded one must be the one derived from the SSID.
    EXPECT_EQ((*air)[0].bssid, sim_air::bssid_of("home"));
    EXPECT_EQ((*air)[1].channel, 1);

    // The first line is valid, yet the whole file is refused: one bad line leaves no partial
    // result, and the message gives the file and the line number.
    path = write("bad.txt", "ap add home --security open\nap remove home\n");
    EXPECT_FALSE(load_air_file(path, error));
    EXPECT_NE(error.find("bad.txt line 2: an air file holds 'ap add SSID ...' lines only"), std::string::npos) << error;
}

// Follows one access point through both uses of a request: first as a change to a plain list, then
// as a line applied to the air of this process.
TEST(ApRequests, ChangesApplyToTheSupervisorsAirAndTravelToABoot) {
    std::vector<sim_air::AccessPoint> air;
    std::string error;
    ApRequest add = *parse_ap_request(words("add home --security open"), error);
    ASSERT_TRUE(apply_ap_request(air, add, error));
    ApRequest rssi = *parse_ap_request(words("rssi home -90"), error);
    ASSERT_TRUE(apply_ap_request(air, rssi, error));
    EXPECT_EQ(air[0].rssi, -90);
    ApRequest gone = *parse_ap_request(words("remove nothere"), error);
    EXPECT_FALSE(apply_ap_request(air, gone, error));
    EXPECT_NE(error.find("no access point 'nothere'"), std::string::npos);

    // The SSID is set directly because the parser takes a single word and could never produce one
    // with a blank. The BSSID is left as it was, so the comparison below shows that the line
    // carries it.
    air[0].passphrase = "p w";  // any bytes travel, blanks included
    air[0].ssid = "my home";
    // The air is shared by the whole process, so it is emptied first; what find() returns
    // afterwards can only have come from the line.
    sim_air::clear();
    ASSERT_TRUE(apply_air_line(format_air_line(air[0])));
    std::optional<sim_air::AccessPoint> seen = sim_air::find("my home");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->rssi, -90);
    EXPECT_EQ(seen->bssid, air[0].bssid);
    ASSERT_TRUE(apply_air_line(format_air_remove_line("my home")));
    EXPECT_FALSE(sim_air::find("my home"));
    // A line with the right verb and a broken payload is refused just like a line of another kind.
    EXPECT_FALSE(apply_air_line("air-set zz"));
    EXPECT_FALSE(apply_air_line("press ok"));
}

}  // namespace
}  // namespace q73_sim
