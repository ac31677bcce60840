/*
 * Builds a flash image that gives a simulated device its Matter identity and commissioning
 * secrets. The fixed test values become a list of typed records, and the image builder writes
 * these back to back, each behind a header with a check value, into otherwise erased flash. The
 * end-to-end test stores the result in the simulator's state folder before the first boot. The
 * credentials depend on one another, so they are replaced as a set.
 */
#include "matter_factory_data.h"

#include <cstring>
#include <string>

#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "toolbox/crc32.h"

namespace matter_fixtures {
namespace {

// Fixed size of the image, 20480 bytes. The headers and data of all records together have to fit,
// because the copies below do not check for space.
constexpr size_t kCommonFlashSize = 0x5000;

// Little-endian bytes of the value, lowest first: le(1000, 4) gives E8 03 00 00. The size may be
// at most 4, the width of the shifted value; higher bytes that do not fit a smaller size are
// dropped.
std::vector<uint8_t> le(uint32_t value, size_t size) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// The terminating zero is part of the record, so "TAVO" takes five bytes.
std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + strlen(s) + 1);
}

// Two digits make one byte, so "4637" gives 46 37. The loop ends at the terminator, and a last
// digit without a partner is ignored.
std::vector<uint8_t> from_hex(const char* hex) {
    std::vector<uint8_t> out;
    for(size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// One run of tests/matter_peer/device_credentials.mjs (matter.js): the SPAKE2+ verifier (w0 || L)
// of the passcode with the salt of 16 x 0x53 and 1000 iterations, the attestation key, its
// certificate (DAC, vendor 0xFFF1, product 0x8000) and the intermediate (PAI) signed by the Matter
// test PAA, and a test certification declaration.
const char kVerifier[] =
    "43323e78790fa3f864432cdc810e3bce5acca52e0b46df843ced0e7f644d772e0487947028a1a3a0feb45d619c30291a"
    "377351d4f83ddd0787ef735b2b27d663606c9ece832ea17dc4469cfb0781cace8bf01e5db9490e202428c02412f487aa"
    "10";
// Private half of the key pair certified by kDac; replacing one means replacing the other.
const char kDacKey[] =
    "4637c64d79d1159c4086239007f2006c602be7b5bdb930bb5427a0ac672b0eaa";
const char kDac[] =
    "308201e93082018fa003020102020102300a06082a8648ce3d0403023042312a302806035504030c216e6f64652d6d61"
    "74746572204465762050414920307846464631206e6f2050494431143012060a2b0601040182a27c02010c0446464631"
    "301e170d3235313232363032333732355a170d3336313232333032333732355a3058312a302806035504030c216e6f64"
    "652d6d61747465722044657620444143203078464646312f30783830303031143012060a2b0601040182a27c02010c04"
    "4646463131143012060a2b0601040182a27c02020c04383030303059301306072a8648ce3d020106082a8648ce3d0301"
    "070342000432dca24c1c994ab01443ac9f68dca2b6c56ad16c1dd6ec9174a83ef2e9384c477ed7d869bc304c6ce92087"
    "dce4d3fb11e1a66f36002511ffa80bc3e35770b147a360305e300c0603551d130101ff04023000300e0603551d0f0101"
    "ff040403020780301d0603551d0e0416041454bb269fff4f83cdf354373894782d74b1715c3c301f0603551d23041830"
    "1680145c2275915c77e2bb07a0f84cc1cfea778d1d64e6300a06082a8648ce3d0403020348003045022068320f5411bc"
    "34515f5ae6ca9dfd1e97cfd045fa6f2d1f0dbd9e69c444a308ed0221009e287d639c74937bede5545adab4330537b2e5"
    "bfa6277078606954fc74e42a10";
const char kPai[] =
    "308201b230820157a003020102020101300a06082a8648ce3d040302301a3118301606035504030c0f4d617474657220"
    "5465737420504141301e170d3235313232363032333732355a170d3336313232333032333732355a3042312a30280603"
    "5504030c216e6f64652d6d6174746572204465762050414920307846464631206e6f2050494431143012060a2b060104"
    "0182a27c02010c04464646313059301306072a8648ce3d020106082a8648ce3d030107034200041e29023807fd79522a"
    "dd8a63e64f69a9cab78a312ac23876e22e3a8e0c4243ff6b6cbfd2dac103b9ecdfac12887d36bf1991f5cd1cb331c3bd"
    "759d0a3f84eccca366306430120603551d130101ff040830060101ff020100300e0603551d0f0101ff04040302010630"
    "1d0603551d0e041604145c2275915c77e2bb07a0f84cc1cfea778d1d64e6301f0603551d23041830168014785ce705b8"
    "6b8f4e6fc793aa60cb43ea696882d5300a06082a8648ce3d0403020349003046022100819e96554165d7ca22669ba261"
    "25f8d23688949e8b7417c29bbaebe75990c79e022100efd3f14abf5eca3b768f488390c88930a2b329b0bf0d3114fcd2"
    "8c0b446996b4";
// Not among the flash records: a test gets it from test_certification_declaration and passes it on
// itself.
const char kCertificationDeclaration[] =
    "3081e606092a864886f70d010702a081d83081d5020103310d300b0609608648016503040201304306092a864886f70d"
    "010701a0360434152400012501f1ff3602050080182403162c0413435341303030303053574330303030302d30302405"
    "0024060024070124080018317c307a020103801462fa823359acfaa9963e1cfa140addf504f37160300b060960864801"
    "6503040201300a06082a8648ce3d0403020446304402202dd6f33e74e7c27d620dc21a319af9f714040bc74b87711ff5"
    "a790c6b2b9d39902204cfab695d6f072b646074e370961518d4a5c0bc53dc210d154fb7d40e60dd86a";

}  // namespace

// The verifier holds only for this passcode, salt and iteration count, so a change to one of them
// needs a new kVerifier. The pairing codes expected by the end-to-end test also derive from the
// passcode, discriminator, vendor and product here. Numbers are stored little-endian at the width
// given.
std::vector<Record> test_device_records() {
    return {
        {KeloHalCryptoKeyTypeMatterSetup, 4, le(kPasscode, 4)},
        {KeloHalCryptoKeyTypeMatterSetup, 3, le(kDiscriminator, 2)},
        {KeloHalCryptoKeyTypeMatterSetup, 2, le(1000, 4)},
        {KeloHalCryptoKeyTypeMatterSetup, 0, std::vector<uint8_t>(16, 0x53)},
        {KeloHalCryptoKeyTypeMatterSetup, 1, from_hex(kVerifier)},
        {KeloHalCryptoKeyTypeMatterAttestation, 0, from_hex(kDacKey)},
        {KeloHalCryptoKeyTypeMatterAttestation, 1, from_hex(kDac)},
        {KeloHalCryptoKeyTypeMatterAttestation, 2, from_hex(kPai)},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 0, le(kVendorId, 2)},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 1, le(kProductId, 2)},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 2, text("TAVO")},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 3, text("Status Bar")},
        {KeloHalCryptoKeyTypeMatterDeviceInfo, 7, text("SN-0001")},
    };
}

// The same bytes that the records carry as attestation item 0.
std::vector<uint8_t> test_attestation_key() {
    return from_hex(kDacKey);
}

std::vector<uint8_t> test_certification_declaration() {
    return from_hex(kCertificationDeclaration);
}

// Records are written in list order, without sorting or removing duplicates. Each one's data may
// be at most KELO_HAL_CRYPTO_KEY_DATA_SIZE bytes long, since the check value covers no more than
// that.
std::vector<uint8_t> common_flash_with(const std::vector<Record>& records) {
    // 0xFF is what erased flash reads as, so everything after the last record looks unwritten.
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
        // Only this copy is padded. A two-byte discriminator is checked as 2 bytes plus 994 zeros,
        // yet its header says size 2 and only 2 bytes reach the image.
        data.resize(KELO_HAL_CRYPTO_KEY_DATA_SIZE, 0);
        // The first result seeds the second call, so header and data share one running check
        // value. The header fields it covers must be final by this point.
        uint32_t crc = crc32_calc_buffer(0, &header, offsetof(KeloHalCryptoKeySlotHeader, crc32));
        header.crc32 = crc32_calc_buffer(crc, data.data(), data.size());
        memcpy(&flash[at], &header, sizeof(header));
        memcpy(&flash[at + sizeof(header)], r.data.data(), r.data.size());
        // The next header follows directly, with no padding or alignment: after the 4-byte
        // passcode it starts sizeof(header) + 4 bytes further on.
        at += sizeof(header) + r.data.size();
    }
    return flash;
}

}  // namespace matter_fixtures
