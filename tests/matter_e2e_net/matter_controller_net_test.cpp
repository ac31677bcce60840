// The device as a real Matter controller meets it: q73-sim with its access points wired to a
// TAP device inside a network namespace this test creates, the station joined, hostlink serve
// holding the host link, and matter.js (tests/matter_peer/controller.mjs) commissioning the
// device over IPv6 with the manual code the host got, switching it, watching it, and coming
// back over CASE after a restart. The host sees every change on its Matter channel
// (`hostlink matter watch`). Skipped with the reason without root, TAP devices or the peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "kelo_hal/kelo_hal_crypto.h"
#include "matter_factory_data.h"
#include "matter_net_rig.h"

namespace {

using matter_net::Rig;
using matter_net::Outcome;

constexpr int kStepMs = 15000;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string hex(const std::vector<uint8_t>& bytes, bool upper) {
    static const char* const digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::string out;
    for(uint8_t b : bytes) {
        out += digits[upper][b >> 4];
        out += digits[upper][b & 15];
    }
    return out;
}

class MatterControllerNet : public ::testing::Test {
protected:
    MatterControllerNet() = default;
    explicit MatterControllerNet(const std::vector<matter_fixtures::Record>& records) : rig_(records) {}

    void SetUp() override {
        if(!rig_.refusal().empty()) GTEST_SKIP() << rig_.refusal();
        ASSERT_TRUE(rig_.power_on()) << rig_.error();
    }

    // `hostlink matter watch` running until the end of the test, and what it printed so far.
    void start_watch() {
        watch_ = rig_.hostlink_started({"matter", "watch"});
        ASSERT_TRUE(e2e::eventually([&] { return watch_->err().find("Watching") != std::string::npos; }, kStepMs))
            << watch_->describe();
    }
    bool watch_shows(const std::string& line, size_t times = 1) {
        return e2e::eventually([&] { return count_of(watch_->out(), line + "\n") >= times; }, kStepMs);
    }

    // The controller run, its result line checked.
    Outcome controller(const std::vector<std::string>& args, const std::string& expected_line) {
        Outcome run = rig_.controller(args);
        EXPECT_TRUE(run.ok() && !run.line(expected_line).empty())
            << "controller " << args[0] << ": expected '" << expected_line << "'\n"
            << run.describe() << "\n--- device log ---\n" << rig_.device_log();
        return run;
    }

    // No secret in the device's log (raised to Trace for every boot): the setup data, the
    // attestation key, the keys of the controller's sessions (at least `sessions` of them).
    void expect_no_secret_in_log(size_t sessions) {
        std::string log = rig_.device_log();
        std::vector<uint8_t> key = matter_fixtures::test_attestation_key();
        std::vector<uint8_t> verifier;
        for(const matter_fixtures::Record& r : matter_fixtures::test_device_records()) {
            if(r.type == KeloHalCryptoKeyTypeMatterSetup && r.id == 1) verifier = r.data;
        }
        ASSERT_EQ(verifier.size(), 97u);
        std::vector<uint8_t> w0(verifier.begin(), verifier.begin() + 32);
        std::string manual_digits = matter_fixtures::kManualCode;
        manual_digits.erase(std::remove(manual_digits.begin(), manual_digits.end(), '-'), manual_digits.end());
        struct Secret {
            std::string what, text;
        };
        std::vector<Secret> secrets = {
            {"the passcode", std::to_string(matter_fixtures::kPasscode)},
            {"the manual pairing code", manual_digits},
            {"the QR code", std::string(matter_fixtures::kQrCode).substr(3)},
            {"the attestation key (hex)", hex(key, false)},
            {"the attestation key (HEX)", hex(key, true)},
            {"the attestation key (bytes)", std::string(key.begin(), key.end())},
            {"the verifier's w0 (hex)", hex(w0, false)},
            {"the verifier's w0 (HEX)", hex(w0, true)},
        };
        std::vector<std::vector<uint8_t>> session_keys = rig_.session_keys();
        EXPECT_GE(session_keys.size(), 3 * sessions) << "the keys of the controller's sessions";
        for(const std::vector<uint8_t>& k : session_keys) {
            secrets.push_back({"a session key (hex) " + hex(k, false), hex(k, false)});
            secrets.push_back({"a session key (HEX) " + hex(k, false), hex(k, true)});
            secrets.push_back({"a session key (bytes) " + hex(k, false), std::string(k.begin(), k.end())});
        }
        EXPECT_NE(log.find("PASE established"), std::string::npos) << "the scan covers a commissioning";
        for(const auto& s : secrets) EXPECT_EQ(log.find(s.text), std::string::npos) << s.what << " is in the log";
    }

    Rig rig_;
    std::unique_ptr<e2e::Process> watch_;
};

TEST_F(MatterControllerNet, CommissionedSwitchedAndWatchedThenReachedOverCaseAfterARestart) {
    std::string code = rig_.open_commissioning();
    ASSERT_FALSE(code.empty()) << rig_.error();
    ASSERT_NO_FATAL_FAILURE(start_watch());

    Outcome commissioned = rig_.controller({"commission", "--code", code, "--timeout", "40"});
    ASSERT_TRUE(commissioned.ok() && !commissioned.line("commissioned ").empty())
        << commissioned.describe() << "\n--- device log ---\n" << rig_.device_log();
    // the device's test credentials are not in matter.js's trust store, but they verify
    EXPECT_EQ(count_of(commissioned.out, " rejected:"), 0u) << commissioned.out;
    EXPECT_EQ(commissioned.out.find("AttestationSignatureInvalid"), std::string::npos) << commissioned.out;
    EXPECT_TRUE(watch_shows("commissioning Started")) << watch_->describe();
    EXPECT_TRUE(watch_shows("commissioning Complete")) << watch_->describe();
    EXPECT_TRUE(watch_shows("fabrics 1")) << watch_->describe();

    // the controller's commands, each a SwitchState on the host's channel
    controller({"read"}, "read onoff=false");
    controller({"toggle"}, "invoked toggle");
    EXPECT_TRUE(watch_shows("switch On")) << watch_->describe();
    controller({"read"}, "read onoff=true");
    controller({"toggle"}, "invoked toggle");
    EXPECT_TRUE(watch_shows("switch Off")) << watch_->describe();
    controller({"on"}, "invoked on");
    EXPECT_TRUE(watch_shows("switch On", 2)) << watch_->describe();
    controller({"off"}, "invoked off");
    EXPECT_TRUE(watch_shows("switch Off", 2)) << watch_->describe();
    watch_->stop();  // the host's own switch needs the Matter channel

    // the host's switch reaches the controller's subscription
    std::unique_ptr<e2e::Process> subscription = rig_.controller_started({"subscribe", "--for", "4"});
    ASSERT_TRUE(e2e::eventually([&] { return subscription->out().find("subscribed ") != std::string::npos; }, 30000))
        << subscription->describe();
    Outcome switched = rig_.hostlink({"matter", "switch", "on"});
    EXPECT_TRUE(switched.ok()) << switched.describe();
    EXPECT_TRUE(e2e::eventually([&] { return subscription->out().find("report onoff=true") != std::string::npos; },
                                kStepMs))
        << subscription->describe() << "\n--- device log ---\n" << rig_.device_log();
    EXPECT_EQ(subscription->wait(kStepMs), 0) << subscription->describe();

    // a restart with the same state: the controller comes back over CASE, without PASE
    usleep(2500 * 1000);  // the key-value store writes its table 2 s after the last change
    rig_.power_off();
    size_t pase_before = count_of(rig_.device_log(), "PASE established");
    ASSERT_TRUE(rig_.power_on()) << rig_.error();
    controller({"read"}, "read onoff=");
    controller({"toggle"}, "invoked toggle");
    EXPECT_EQ(count_of(rig_.device_log(), "PASE established"), pase_before) << "no commissioning after the restart";

    // a factory reset: the old fabric is gone, the controller must commission anew
    Outcome reset = rig_.hostlink({"matter", "reset"});
    EXPECT_TRUE(reset.ok()) << reset.describe();
    Outcome refused = rig_.controller({"read", "--timeout", "3"});
    EXPECT_NE(refused.status, 0) << "a reset device does not answer its old fabric:\n" << refused.describe();
    EXPECT_FALSE(refused.line("error: ").empty()) << refused.describe();
    code = rig_.open_commissioning();
    ASSERT_FALSE(code.empty()) << rig_.error();
    ASSERT_NO_FATAL_FAILURE(start_watch());
    controller({"commission", "--code", code}, "commissioned ");
    EXPECT_TRUE(watch_shows("fabrics 1")) << watch_->describe();
    controller({"read"}, "read onoff=");

    // the controller removes its fabric
    controller({"remove-fabric"}, "removed fabric");
    EXPECT_TRUE(watch_shows("fabrics 0")) << watch_->describe();
    watch_->stop();
    rig_.power_off();

    expect_no_secret_in_log(6);
}

// Garbage datagrams to both ports, faster than the device takes them, before and during its
// commissioning: dropped (some with a log line), nothing crashes, and the controller still
// commissions and switches it.
TEST_F(MatterControllerNet, AFloodOfGarbageDatagramsLeavesTheDeviceCommissionable) {
    Outcome flood = rig_.noise(3000, 1);
    ASSERT_TRUE(flood.ok() && !flood.line("sent=3000").empty()) << flood.describe();
    std::string code = rig_.open_commissioning();
    ASSERT_FALSE(code.empty()) << rig_.error();
    std::unique_ptr<e2e::Process> more = rig_.controller_started({"commission", "--code", code, "--timeout", "40"});
    Outcome during = rig_.noise(1000, 2);
    EXPECT_TRUE(during.ok()) << during.describe();
    EXPECT_EQ(more->wait(45000), 0) << more->describe() << "\n--- device log ---\n" << rig_.device_log();
    controller({"toggle"}, "invoked toggle");
    controller({"read"}, "read onoff=true");
    std::string log = rig_.device_log();
    EXPECT_EQ(log.find("[CRASH]"), std::string::npos) << log;
    EXPECT_NE(log.find("Dropped a datagram"), std::string::npos) << "the garbage reached the device";
}

// A device that signs its attestation with a key other than its certificate's: the controller
// prints the finding and refuses to commission it.
class MatterControllerNetWrongKey : public MatterControllerNet {
protected:
    static std::vector<matter_fixtures::Record> records() {
        std::vector<matter_fixtures::Record> records = matter_fixtures::test_device_records();
        for(matter_fixtures::Record& r : records) {
            if(r.type == KeloHalCryptoKeyTypeMatterAttestation && r.id == 0) r.data[31] ^= 0x01;
        }
        return records;
    }
    MatterControllerNetWrongKey() : MatterControllerNet(records()) {}
};

TEST_F(MatterControllerNetWrongKey, AnAttestationThatDoesNotVerifyEndsTheCommissioning) {
    std::string code = rig_.open_commissioning();
    ASSERT_FALSE(code.empty()) << rig_.error();
    Outcome refused = rig_.controller({"commission", "--code", code, "--timeout", "40"});
    EXPECT_EQ(refused.status, 1) << refused.describe();
    EXPECT_NE(refused.out.find("attestation finding=AttestationSignatureInvalid level=error rejected"), std::string::npos)
        << refused.describe();
    EXPECT_TRUE(refused.line("commissioned ").empty()) << refused.describe();
}

}  // namespace
