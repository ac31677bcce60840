/* The target build's check of cross-compiled objects: each name an object leaves undefined is
 * accepted when the firmware, the C library, the kernel, CMSIS or the chip SDK defines it, and
 * refused, naming the object and the name, when it is a host call, a simulator name or unknown.
 * The objects are compiled here for the Cortex-M4F from small sources. */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const char* const kFlags = "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16";

struct Outcome {
    int status;
    std::string output;
};

Outcome run(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class TargetCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if(std::string(Q73_ARM_GCC).empty()) {
            GTEST_SKIP() << "arm-none-eabi-gcc is not installed (tools/bootstrap.sh installs it)";
        }
        dir_ = fs::temp_directory_path() / ("q73_target_check_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if(!dir_.empty()) fs::remove_all(dir_);
    }

    /* Compiles `code` as unit `name` of archive `archive` and adds it to the manifest. */
    void object(const std::string& name, const std::string& code) {
        fs::path source = dir_ / (name + ".c");
        fs::path object = dir_ / (name + ".o");
        std::ofstream(source) << code;
        Outcome r = run(std::string(Q73_ARM_GCC) + " " + kFlags + " -Os -c " + source.string() + " -o " + object.string());
        ASSERT_EQ(r.status, 0) << r.output;
        manifest_ += "services\tprobe\t" + name + ".c\t" + object.string() + "\n";
    }

    Outcome check() {
        std::ofstream(dir_ / "objects.tsv") << manifest_;
        return run("bash " Q73_SOURCE_DIR "/tools/target_check.sh --toolchain " Q73_ARM_GCC " --flags '" +
                   std::string(kFlags) + "' --symbols " Q73_SOURCE_DIR "/cmake/target_symbols.txt --objects " +
                   (dir_ / "objects.tsv").string());
    }

    fs::path dir_;
    std::string manifest_;
};

/* A function that calls `name` (declared here without its real signature; only the reference
 * matters). */
std::string calling(const std::string& name) {
    return "void " + name + "(void);\nvoid probe_" + name + "(void) { " + name + "(); }\n";
}

TEST_F(TargetCheckTest, AcceptsFirmwareTheCLibraryTheKernelCmsisAndTheChipSdk) {
    object("own", "int own_helper(int x) { return x + 1; }\n");
    object("uses",
           "#include <string.h>\n#include <stdio.h>\n"
           "int own_helper(int x);\n"
           "void xTaskDelay(unsigned); void NVIC_SystemReset(void); int sl_wifi_init(void);\n"
           "int kelo_hal_soc_read(int); int uECC_verify(void);\n"
           "int probe(char* d, const char* s, double f) {\n"
           "  memcpy(d, s, 4); snprintf(d, 4, \"%f\", f); xTaskDelay(1); NVIC_SystemReset();\n"
           "  return own_helper(sl_wifi_init()) + kelo_hal_soc_read(0) + uECC_verify(); }\n");
    Outcome r = check();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("the 2 objects of the firmware image"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("total"), std::string::npos) << r.output;
}

struct RefusedCase {
    const char* name;
    const char* because;
};

const RefusedCase kRefused[] = {
    {"sim_cpu_halt", "a simulator name"},
    {"write", "a host operating-system call"},
    {"_write", "a host operating-system call"},
    {"clock_gettime", "a host operating-system call"},
    {"pthread_mutex_lock", "a host operating-system call"},
    {"getrandom", "a host operating-system call"},
    {"board_backdoor", "no name of the firmware, the C library, the kernel, CMSIS or the chip SDK"},
};

TEST_F(TargetCheckTest, RefusesHostCallsSimulatorNamesAndUnknownNamesNamingObjectAndName) {
    for(const RefusedCase& c : kRefused) object(std::string("calls_") + c.name, calling(c.name));
    Outcome r = check();
    EXPECT_EQ(r.status, 1) << r.output;
    for(const RefusedCase& c : kRefused) {
        std::string line = std::string("target check: calls_") + c.name + ".c (probe) references " + c.name + ": " +
                           c.because;
        EXPECT_NE(r.output.find(line), std::string::npos) << "missing: " << line << "\n" << r.output;
    }
    EXPECT_NE(r.output.find("target check failed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("total"), std::string::npos) << "no size table after a failure\n" << r.output;
}

}  // namespace
