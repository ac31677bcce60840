#include "matter_factory_data.h"

#include <cstring>

#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "toolbox/crc32.h"

namespace matter_fixtures {
namespace {

constexpr size_t kCommonFlashSize = 0x5000;

std::vector<uint8_t> le(uint32_t value, size_t size) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + strlen(s) + 1);
}

}  // namespace

std::vector<Record> test_device_records() {
    return {
        {KeloHalCryptoKeyTypeMatterSetup, 4, le(kPasscode, 4)},
        {KeloHalCryptoKeyTypeMatterSetup, 3, le(kDiscriminator, 2)},
        {KeloHalCryptoKeyTypeMatterSetup, 2, le(1000, 4)},
        {KeloHalCryptoKeyTypeMatterSetup, 0, std::vector<uint8_t>(16, 0x53)},
        {KeloHalCryptoKeyTypeMatterSetup, 1, std::vector<uint8_t>(97, 0x56)},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 0, le(kVendorId, 2)},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 1, le(kProductId, 2)},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 2, text("TAVO")},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 3, text("Status Bar")},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 7, text("SN-0001")},
    };
}

std::vector<uint8_t> common_flash_with(const std::vector<Record>& records) {
    std::vector<uint8_t> flash(kCommonFlashSize, 0xFF);
    size_t at = 0;
    for(const Record& r : records) {
        KeloHalCryptoKeySlotHeader header;
        header.magic_number = KELO_HAL_CRYPTO_SLOT_MAGIC;
        header.reserved = 0xFFFF;
        header.size = static_cast<uint16_t>(r.data.size());
        header.type = r.type;
        header.flags = KeloHalCryptoKeyFlagNone;
        header.id = r.id;
        header.reserved1 = 0xFFFFFFFFu;
        // over the header up to the check value, then the data zero-filled to 996 bytes
        std::vector<uint8_t> data = r.data;
        data.resize(KELO_HAL_CRYPTO_KEY_DATA_SIZE, 0);
        uint32_t crc = crc32_calc_buffer(0, &header, offsetof(KeloHalCryptoKeySlotHeader, crc32));
        header.crc32 = crc32_calc_buffer(crc, data.data(), data.size());
        memcpy(&flash[at], &header, sizeof(header));
        memcpy(&flash[at + sizeof(header)], r.data.data(), r.data.size());
        at += sizeof(header) + r.data.size();
    }
    return flash;
}

}  // namespace matter_fixtures
