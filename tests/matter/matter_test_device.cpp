// Puts the Matter test device's factory data (the setup and identity records of the Matter
// test vectors) into a q73-sim state folder, so that `hostlink matter commission` has pairing
// codes to show and a controller can commission it: matter-test-device --state DIR [--cd FILE].
// A fresh folder only: key storage already in the folder is never overwritten. --cd also writes
// the test certification declaration for `hostlink matter init --cd FILE`.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "matter_factory_data.h"

int main(int argc, char** argv) {
    std::string dir, cd_path;
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if(arg == "--state" && i + 1 < argc) {
            dir = argv[++i];
        } else if(arg == "--cd" && i + 1 < argc) {
            cd_path = argv[++i];
        } else if(arg == "--help" || arg == "-h") {
            std::cout << "usage: matter-test-device --state DIR [--cd FILE]\n"
                         "Writes the Matter test device's factory data (passcode 20202021, discriminator 3840,\n"
                         "vendor 0xFFF1, product 0x8000, a test attestation key and certificates) into\n"
                         "DIR/flash/nwp-common.bin for q73-sim --state DIR; with --cd, its test certification\n"
                         "declaration into FILE for hostlink matter init --cd FILE.\n";
            return 0;
        } else {
            std::cerr << "matter-test-device: unknown argument '" << arg << "' (see --help)\n";
            return 2;
        }
    }
    if(dir.empty()) {
        std::cerr << "matter-test-device: give the state folder: --state DIR\n";
        return 2;
    }
    std::string flash_dir = dir + "/flash";
    mkdir(dir.c_str(), 0700);
    mkdir(flash_dir.c_str(), 0700);
    std::string path = flash_dir + "/nwp-common.bin";
    struct stat st;
    if(stat(path.c_str(), &st) == 0) {
        std::cerr << "matter-test-device: " << path << " exists already; its key storage is kept. Use a fresh\n"
                     "state folder (or remove that file, which erases the device's keys) and run again\n";
        return 1;
    }
    std::vector<uint8_t> flash = matter_fixtures::common_flash_with(matter_fixtures::test_device_records());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if(!out) {
        std::cerr << "matter-test-device: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << "Factory data of the Matter test device written to " << path << "\n";
    if(!cd_path.empty()) {
        std::vector<uint8_t> cd = matter_fixtures::test_certification_declaration();
        std::ofstream cd_out(cd_path, std::ios::binary);
        cd_out.write(reinterpret_cast<const char*>(cd.data()), static_cast<std::streamsize>(cd.size()));
        if(!cd_out) {
            std::cerr << "matter-test-device: cannot write " << cd_path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        std::cout << "Test certification declaration written to " << cd_path << "\n";
    }
    return 0;
}
