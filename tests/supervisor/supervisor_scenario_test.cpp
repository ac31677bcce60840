// The supervisor as the firmware image runs it: it starts once the network processor has, and
// polls the TLS device key that the processor's flash holds at power-on. A key that signs
// keeps it quiet; one that cannot ends the firmware after eleven failing polls.
#include <gtest/gtest.h>
#include <sim_board.h>
#include <sim_cpu.h>
#include <sim_nwp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo/core/memmgr.h"
#include "sim_host_board.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;

// CRC-32 as zlib computes it (reflected 0xEDB88320), bit by bit.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t size) {
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for(int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for(int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The TLS device key's slot at the start of the Main partition: a 28-byte header (magic,
// reserved, size, type EcdsaPriv256, flags none, id 0x11, reserved, CRC-32 over the first 24
// bytes and the data zero-filled to 996 bytes), then the P-256 scalar.
std::vector<uint8_t> tls_key_slot(const std::vector<uint8_t>& scalar) {
    std::vector<uint8_t> slot;
    put32(slot, 0x444F5652u);
    slot.push_back(0xFF);
    slot.push_back(0xFF);
    slot.push_back(static_cast<uint8_t>(scalar.size()));
    slot.push_back(0);
    put32(slot, 8);
    put32(slot, 0);
    put32(slot, 0x11);
    put32(slot, 0xFFFFFFFFu);
    std::vector<uint8_t> data(996, 0);
    std::memcpy(data.data(), scalar.data(), scalar.size());
    put32(slot, crc32(crc32(0, slot.data(), 24), data.data(), data.size()));
    slot.insert(slot.end(), scalar.begin(), scalar.end());
    return slot;
}

FirmwareOptions with_tls_key(const std::vector<uint8_t>& scalar) {
    FirmwareOptions o;
    o.at_power_on = [scalar] {
        std::vector<uint8_t> slot = tls_key_slot(scalar);
        ASSERT_TRUE(sim_nwp_flash_program(SimFlashCommon, 0, slot.data(), slot.size()));
    };
    return o;
}

std::vector<uint8_t> scalar_ending_in(uint8_t last) {
    std::vector<uint8_t> scalar(32, 0);
    scalar[31] = last;
    return scalar;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(SupervisorScenario, AKeyThatSignsKeepsItQuietAndTheHeapAtItsFigure) {
    FirmwareWithHost device(with_tls_key(scalar_ending_in(1)));  // the scalar 1: a valid key
    ASSERT_TRUE(device.run_until([&] { return device.log().find("Startup complete") != std::string::npos; }, 5000))
        << device.log();
    device.run(1500);  // the first poll has signed
    size_t heap = xPortGetFreeHeapSize();
    device.run(15000);
    EXPECT_EQ(count_of(device.log(), "Health check failed"), 0u) << device.log();
    EXPECT_EQ(count_of(device.log(), "ECDSA signing failed"), 0u) << device.log();
    EXPECT_EQ(xPortGetFreeHeapSize(), heap) << "each poll frees what it took";
}

using SupervisorScenarioDeathTest = ::testing::Test;

// The log goes to the board's log UART, which the fixture keeps; it is copied to standard
// error as it comes, where the death test reads it.
void run_and_copy_log(FirmwareWithHost& device, uint32_t ms) {
    size_t copied = 0;
    for(uint32_t i = 0; i < ms; i++) {
        device.run(1);
        std::string log = device.log();
        if(log.size() > copied) (void)!write(2, log.data() + copied, log.size() - copied);
        copied = log.size();
    }
}

TEST_F(SupervisorScenarioDeathTest, AKeyThatCannotSignEndsTheFirmwareOnTheEleventhPoll) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FirmwareWithHost device(with_tls_key(scalar_ending_in(0)));  // the scalar 0: no key
            run_and_copy_log(device, 20000);
        },
        ::testing::ExitedWithCode(SIM_EXIT_CRASH),
        "ECDSA signing failed.*(Health check failed: TlsCrypto.*){11}\\[CRASH\\]\\[Supervisor\\] Error threshold exceeded");
}

}  // namespace
