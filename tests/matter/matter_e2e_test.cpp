// The Matter device end to end as processes, in real time: q73-sim with a state folder holding
// a test device's factory data, hostlink serve holding the link, hostlink matter driving it.
// What the stack keeps (the light's state, its start-up mode, the fabrics) survives a restart;
// a factory reset clears it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../e2e/process.h"
#include "matter_factory_data.h"

namespace {

using e2e::Process;

const std::string kSim = Q73_SIM_PATH;
const std::string kHostlink = Q73_HOSTLINK_PATH;
constexpr int kStartMs = 5000;
constexpr int kRunMs = 15000;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class MatterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((dir_.path() + "/state").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_.path() + "/state/flash").c_str(), 0700), 0);
        std::vector<uint8_t> flash = matter_fixtures::common_flash_with(matter_fixtures::test_device_records());
        std::ofstream(dir_.path() + "/state/flash/nwp-common.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        std::ofstream(cd(), std::ios::binary) << std::string(120, '\x30');
    }
    void TearDown() override { power_off(); }

    std::string socket() const { return dir_.path() + "/host-link.sock"; }
    std::string cd() const { return dir_.path() + "/cd.der"; }
    std::string log() const { return dir_.path() + "/device.log"; }

    // q73-sim on the state folder and a holder of its link: one boot of the device.
    void power_on() {
        sim_ = std::make_unique<Process>(std::vector<std::string>{kSim, "--host-link", socket(), "--state",
                                                                  dir_.path() + "/state", "--log", log()},
                                         dir_.path() + "/q73-sim" + std::to_string(runs_++));
        ASSERT_TRUE(e2e::eventually([&] { return exists(socket()) || !sim_->running(); }, kStartMs)) << sim_->describe();
        holder_ = hostlink({"serve"});
        ASSERT_TRUE(e2e::eventually([&] { return exists(socket() + ".hold") || !holder_->running(); }, kRunMs))
            << holder_->describe();
    }
    void power_off() {
        if(holder_) holder_->stop();
        if(sim_) sim_->stop();
        holder_.reset();
        sim_.reset();
    }

    std::unique_ptr<Process> hostlink(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHostlink, "--socket", socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, dir_.path() + "/hostlink" + std::to_string(runs_++));
    }
    // Runs `hostlink matter ARGS` to its end; its standard output.
    std::string matter(std::vector<std::string> args) {
        args.insert(args.begin(), "matter");
        std::unique_ptr<Process> run = hostlink(args);
        int status = run->wait(kRunMs);
        EXPECT_EQ(status, 0) << run->describe() << "\n--- device log ---\n" << e2e::read_file(log());
        return run->out();
    }

    e2e::TempDir dir_;
    std::unique_ptr<Process> sim_, holder_;
    int runs_ = 0;
};

TEST_F(MatterEndToEnd, SwitchAndStartUpModeSurviveARestartAndFactoryResetClearsThem) {
    power_on();
    EXPECT_EQ(matter({"init", "--cd", cd()}), "Matter ready: switch Off, 0 fabrics\n");
    EXPECT_EQ(matter({"switch", "on"}), "switch On\n");
    EXPECT_EQ(matter({"startup", "last"}), "start-up mode last\n");
    std::string codes = matter({"commission", "--no-draw"});
    EXPECT_NE(codes.find("Manual pairing code: 3497-011-2332\n"), std::string::npos) << codes;
    EXPECT_NE(codes.find("QR code: MT:Y.K90AFN00KA0648G00\n"), std::string::npos) << codes;
    // the holder replays the latest state, so toggling needs no state kept by the tool
    EXPECT_EQ(matter({"switch", "toggle"}), "switch Off\n");
    EXPECT_EQ(matter({"switch", "toggle"}), "switch On\n");
    // the key-value store writes its table 2 s after the last change
    usleep(2500 * 1000);
    power_off();

    power_on();
    EXPECT_EQ(matter({"init", "--cd", cd()}), "Matter ready: switch On, 0 fabrics\n") << "the last state is restored";
    EXPECT_EQ(matter({"reset"}), "Factory reset requested: the device forgets its fabrics and Matter settings\n");
    // give the Matter thread time to erase
    usleep(1000 * 1000);
    power_off();

    power_on();
    EXPECT_EQ(matter({"init", "--cd", cd()}), "Matter ready: switch Off, 0 fabrics\n") << "the start-up mode is gone";
    std::string device_log = e2e::read_file(log());
    for(const char* secret : {"20202021", "34970112332", "Y.K90AFN00KA0648G00"}) {
        EXPECT_EQ(device_log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
