// Factory data of a test device for the Matter tests: the setup and identity records a
// factory writes into key storage (the Main partition of the network processor's common
// flash), built as the flash holds them so a test can put them in place before the power-on.
// The values are the Matter test vectors' (passcode 20202021, discriminator 3840, vendor
// 0xFFF1, product 0x8000); they exist only in the tests, never in the firmware image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace matter_fixtures {

constexpr uint32_t kPasscode = 20202021;
constexpr uint16_t kDiscriminator = 3840;
constexpr uint16_t kVendorId = 0xFFF1;
constexpr uint16_t kProductId = 0x8000;
constexpr const char* kQrCode = "MT:Y.K90AFN00KA0648G00";
constexpr const char* kManualCode = "3497-011-2332";

struct Record {
    uint32_t type;  // KeloHalCryptoKeyType
    uint32_t id;
    std::vector<uint8_t> data;
};

// The setup records (passcode, discriminator, SPAKE2+ parameters), the attestation records (key,
// DAC, PAI) and the identity records.
std::vector<Record> test_device_records();

// The attestation private key of those records (32 bytes), for scans that it never leaks.
std::vector<uint8_t> test_attestation_key();

// A test certification declaration (CMS, vendor 0xFFF1, product 0x8000) for `matter init --cd`.
std::vector<uint8_t> test_certification_declaration();

// The common flash (0x5000 bytes) with `records` as the Main partition's slots, the rest erased.
std::vector<uint8_t> common_flash_with(const std::vector<Record>& records);

}  // namespace matter_fixtures
