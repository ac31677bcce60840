/*
 * Answers the Matter stack's questions about this device from three sources: factory records in
 * key storage, values the host hands over at start-up, and user labels in the key-value store.
 * Fixed-size records pass through one loader that insists on the exact length, while texts pass
 * through another that makes sure of a terminator. Labels are listed through heap iterators that
 * the caller gives back with Release, and they need the storage delegate to be set first. The
 * accessors at the end hand out one shared instance per provider, so what the host sets is what
 * the stack later reads.
 */
#include "vyk_text_i.h"
#include "VYKProviders.h"

#include <stdio.h>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "VYKKeyStorage.h"
#include "kelo/core/check.h"
#include "lib/support/CodeUtils.h"
#include "matter_tlv.h"

namespace chip {

namespace {

// Factory record ids (key storage, Main partition).
enum : uint32_t {
    // Ids are separate for each key type: 0 is the attestation key, the Spake2p salt or the vendor
    // id, depending on the type passed with it. The numbers select records already in storage, so
    // renumbering them would make lookups miss or return the wrong record.
    kAttestationKey = 0,
    kAttestationCert = 1,
    kIntermediateCert = 2,
};
enum : uint32_t {
    kSpake2pSalt = 0,
    kSpake2pVerifier = 1,
    kSpake2pIterations = 2,
    kDiscriminator = 3,
    kPasscode = 4,
};
enum : uint32_t {
    kVendorId = 0,
    kProductId = 1,
    kVendorName = 2,
    kProductName = 3,
    kPartNumber = 4,
    kProductUrl = 5,
    kProductLabel = 6,
    kSerialNumber = 7,
    kManufacturingDate = 8,
};

// A fixed-size record straight into `value` (little-endian, as the target keeps it).
template <typename T>
CHIP_ERROR LoadFixed(KeloHalCryptoKeyType type, uint32_t id, T& value) {
    // The buffer is exactly as large as T, so a longer record fails in the load with
    // CHIP_ERROR_BUFFER_TOO_SMALL and a shorter one at the size check. Only a full match reaches
    // `value`: the bytes 00 0F load as the uint16_t 0x0F00, which is 3840.
    uint8_t bytes[sizeof(T)];
    MutableByteSpan span(bytes, sizeof(bytes));
    ReturnErrorOnFailure(VYK::LoadCryptoStorageKey(type, id, span));
    VerifyOrReturnError(span.size() == sizeof(T), CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(&value, bytes, sizeof(T));
    return CHIP_NO_ERROR;
}

}  // namespace

// ---- Commissioning data ------------------------------------------------------------------

namespace DeviceLayer {

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& setupDiscriminator) {
    return LoadFixed(KeloHalCryptoKeyTypeMatterSetup, kDiscriminator, setupDiscriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    return LoadFixed(KeloHalCryptoKeyTypeMatterSetup, kSpake2pIterations, iterationCount);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& saltBuf) {
    return VYK::LoadCryptoStorageKey(KeloHalCryptoKeyTypeMatterSetup, kSpake2pSalt, saltBuf);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) {
    // The load shrinks the span to the record, and that size is then reported a second time in
    // outVerifierLen. On failure outVerifierLen is not touched.
    ReturnErrorOnFailure(VYK::LoadCryptoStorageKey(KeloHalCryptoKeyTypeMatterSetup, kSpake2pVerifier, verifierBuf));
    outVerifierLen = verifierBuf.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& setupPasscode) {
    return LoadFixed(KeloHalCryptoKeyTypeMatterSetup, kPasscode, setupPasscode);
}

// ---- Labels, locales, calendars ----------------------------------------------------------

namespace {

const char* const locales[] = {"en-US", "zh-CN", "ru-RU"};

// The count has a key of its own, which is the prefix of the label keys: endpoint 10 gives
// "g/userlbl/a".
void CountKey(EndpointId endpoint, char (&key)[32]) {
    snprintf(key, sizeof(key), "g/userlbl/%x", static_cast<unsigned>(endpoint));
}

void LabelKey(EndpointId endpoint, size_t index, char (&key)[32]) {
    // Both numbers are in hexadecimal, so index 10 on endpoint 1 gives "g/userlbl/1/a". The format
    // is the address of stored labels; changing it would orphan them. The 32 characters hold the
    // longest key: 10 for the prefix, 4 for the endpoint, a slash, up to 16 index digits and the
    // terminator.
    snprintf(key, sizeof(key), "g/userlbl/%x/%lx", static_cast<unsigned>(endpoint), static_cast<unsigned long>(index));
}

// A text field of a label, cut to `size` - 1 characters.
void CopyCut(char* out, size_t size, const char* text, size_t length) {
    // `size` must be at least 1, as the subtraction would wrap at 0. With a size of 17, a text of
    // 20 bytes keeps its first 16 and the terminator goes to out[16].
    if(length > size - 1) length = size - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

class NoFixedLabels final : public DeviceInfoProvider::FixedLabelIterator {
public:
    size_t Count() override { return 0; }
    bool Next(DeviceInfoProvider::FixedLabelType&) override { return false; }
    // The iterators here delete themselves, so they must come from new and must not be used after
    // Release.
    void Release() override { delete this; }
};

class LocalesIterator final : public DeviceInfoProvider::SupportedLocalesIterator {
public:
    size_t Count() override { return std::size(locales); }
    bool Next(CharSpan& item) override {
        if(mIndex >= std::size(locales)) return false;
        // The spans point at string literals, so they stay valid after the iterator is released.
        item = CharSpan(locales[mIndex], strlen(locales[mIndex]));
        mIndex++;
        return true;
    }
    void Release() override { delete this; }

private:
    size_t mIndex = 0;
};

class CalendarTypesIterator final : public DeviceInfoProvider::SupportedCalendarTypesIterator {
public:
    size_t Count() override { return 1; }
    bool Next(DeviceInfoProvider::CalendarType& item) override {
        if(mDone) return false;
        item = DeviceInfoProvider::CalendarType::kGregorian;
        mDone = true;
        return true;
    }
    void Release() override { delete this; }

private:
    bool mDone = false;
};

}  // namespace

// Walks the labels of one endpoint by index, reading each from the store when it is asked for. It
// stays outside the unnamed namespace because the provider's header names it as a friend, which
// gives it access to the protected label getters.
class UserLabelIteratorImpl final : public DeviceInfoProvider::UserLabelIterator {
public:
    UserLabelIteratorImpl(DeviceInfoProviderImpl& provider, EndpointId endpoint) : mProvider(provider), mEndpoint(endpoint) {
        // The count is read once, so labels added later are not seen by this iterator. An endpoint
        // with no stored count, or a provider without storage, simply looks empty.
        if(!mProvider.GetUserLabelLength(mEndpoint, mCount).IsSuccess()) mCount = 0;
    }
    size_t Count() override { return mCount; }
    bool Next(DeviceInfoProvider::UserLabelType& item) override {
        if(mIndex >= mCount) return false;
        // A label that can't be read ends the walk even if later ones exist. The index stays where
        // it is, so another call tries the same label again.
        if(!mProvider.GetUserLabelAt(mEndpoint, mIndex, item).IsSuccess()) return false;
        mIndex++;
        return true;
    }
    void Release() override { delete this; }

private:
    DeviceInfoProviderImpl& mProvider;
    EndpointId mEndpoint;
    size_t mIndex = 0;
    size_t mCount = 0;
};

DeviceInfoProvider::FixedLabelIterator* DeviceInfoProviderImpl::IterateFixedLabel(EndpointId) {
    return new NoFixedLabels();
}

DeviceInfoProvider::UserLabelIterator* DeviceInfoProviderImpl::IterateUserLabel(EndpointId endpoint) {
    return new UserLabelIteratorImpl(*this, endpoint);
}

DeviceInfoProvider::SupportedLocalesIterator* DeviceInfoProviderImpl::IterateSupportedLocales() {
    return new LocalesIterator();
}

DeviceInfoProvider::SupportedCalendarTypesIterator* DeviceInfoProviderImpl::IterateSupportedCalendarTypes() {
    return new CalendarTypesIterator();
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(EndpointId endpoint, size_t& val) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    char key[32];
    CountKey(endpoint, key);
    uint32_t count = 0;
    uint16_t size = sizeof(count);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, &count, size));
    // The count is stored as 32 bits whatever the width of size_t, and a record of another size is
    // refused rather than read in part.
    VerifyOrReturnError(size == sizeof(count), CHIP_ERROR_INVALID_ARGUMENT);
    val = count;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(EndpointId endpoint, size_t val) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    char key[32];
    CountKey(endpoint, key);
    uint32_t count = static_cast<uint32_t>(val);
    return mStorage->SyncSetKeyValue(key, &count, sizeof(count));
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelAt(EndpointId endpoint, size_t index, UserLabelType& userLabel) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    char key[32];
    LabelKey(endpoint, index, key);
    // Big enough for the largest label SetUserLabelAt accepts: 1 byte opens the structure, each
    // 16-character text takes 3 bytes of header plus its 16, and 1 byte closes it, so 1 + 19 + 19
    // + 1 = 40 of the 42 bytes.
    uint8_t tlv[kLabelTlvMax];
    uint16_t size = sizeof(tlv);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, tlv, size));

    MatterTlvReader reader;
    matter_tlv_reader_init(&reader, tlv, size);
    const char* name = nullptr;
    const char* value = nullptr;
    size_t name_length = 0, value_length = 0;
    // The steps depend on each other, and the first that fails stops the chain. Tag 0 is the name
    // and tag 1 the value, looked up in the order SetUserLabelAt writes them.
    bool ok = matter_tlv_next(&reader) == MatterTlvStatusOk && matter_tlv_reader_type(&reader) == MatterTlvTypeStructure &&
              matter_tlv_enter_container(&reader) == MatterTlvStatusOk &&
              matter_tlv_next_tagged(&reader, matter_tlv_tag_context(0)) == MatterTlvStatusOk &&
              matter_tlv_get_utf8(&reader, &name, &name_length) == MatterTlvStatusOk &&
              matter_tlv_next_tagged(&reader, matter_tlv_tag_context(1)) == MatterTlvStatusOk &&
              matter_tlv_get_utf8(&reader, &value, &value_length) == MatterTlvStatusOk;
    VerifyOrReturnError(ok, CHIP_ERROR_INVALID_TLV_ELEMENT);
    // The texts are copied into the provider because the record buffer ends with this call. The
    // spans returned therefore hold only until the next label is read, through this or another
    // iterator; a caller that needs two labels at once must copy the first.
    CopyCut(mLabelName, sizeof(mLabelName), name, name_length);
    CopyCut(mLabelValue, sizeof(mLabelValue), value, value_length);
    userLabel.label = CharSpan(mLabelName, strlen(mLabelName));
    userLabel.value = CharSpan(mLabelValue, strlen(mLabelValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Too long a text is refused here instead of being cut, before anything is written to the
    // store.
    VerifyOrReturnError(userLabel.label.size() <= kMaxLabelNameLength && userLabel.value.size() <= kMaxLabelValueLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t tlv[kLabelTlvMax];
    MatterTlvWriter writer;
    matter_tlv_writer_init(&writer, tlv, sizeof(tlv));
    matter_tlv_start_container(&writer, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_utf8(&writer, matter_tlv_tag_context(0), userLabel.label.data(), userLabel.label.size());
    matter_tlv_put_utf8(&writer, matter_tlv_tag_context(1), userLabel.value.data(), userLabel.value.size());
    matter_tlv_end_container(&writer);
    size_t length = 0;
    // The store is touched only after the whole structure has been encoded, so a failed encoding
    // leaves the old label in place.
    VerifyOrReturnError(matter_tlv_writer_finish(&writer, &length) == MatterTlvStatusOk, CHIP_ERROR_BUFFER_TOO_SMALL);
    char key[32];
    LabelKey(endpoint, index, key);
    return mStorage->SyncSetKeyValue(key, tlv, static_cast<uint16_t>(length));
}

// Removes the one record only. Later labels keep their index and the stored count stays as it is,
// so the caller has to update it with SetUserLabelLength.
CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(EndpointId endpoint, size_t index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    char key[32];
    LabelKey(endpoint, index, key);
    return mStorage->SyncDeleteKeyValue(key);
}

}  // namespace DeviceLayer

// ---- Attestation and identity ------------------------------------------------------------

namespace VYK {

CHIP_ERROR VYKDACProvider::GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) {
    // A null buffer means that the host has given no declaration yet.
    VerifyOrReturnError(m_cd_buffer != nullptr, CHIP_ERROR_CERT_NOT_FOUND);
    return CopySpanToMutableSpan(ByteSpan(m_cd_buffer, m_cd_size), out_cd_buffer);
}

CHIP_ERROR VYKDACProvider::GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) {
    // Firmware information is reported as empty with success, so the caller sees no data and not
    // an error.
    out_firmware_info_buffer.reduce_size(0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR VYKDACProvider::GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) {
    return LoadCryptoStorageKey(KeloHalCryptoKeyTypeMatterAttestation, kAttestationCert, out_dac_buffer);
}

CHIP_ERROR VYKDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) {
    return LoadCryptoStorageKey(KeloHalCryptoKeyTypeMatterAttestation, kIntermediateCert, out_pai_buffer);
}

CHIP_ERROR VYKDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message_to_sign,
                                                        MutableByteSpan& out_signature_buffer) {
    return SignWithECDSA256Key(KeloHalCryptoKeyTypeMatterAttestation, kAttestationKey, message_to_sign,
                               out_signature_buffer);
}

// The bytes are copied, so the host may reuse its buffer after the call. A size of 0 leaves the
// member null and so does not use up the single chance: a later call with data is still taken. The
// null check comes first and applies even when the size is 0.
void VYKDACProvider::SetCertificationDeclaration(const uint8_t* buffer, size_t size) {
    kelo_check(buffer != nullptr);
    // the stack may be using the declaration it has; a later one is not taken
    if(size == 0 || m_cd_buffer != nullptr) return;
    m_cd_buffer = static_cast<uint8_t*>(malloc(size));
    memcpy(m_cd_buffer, buffer, size);
    m_cd_size = size;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetString(uint32_t id, char* buf, size_t bufSize) {
    MutableByteSpan span = ToMutableByteSpan(buf, bufSize);
    ReturnErrorOnFailure(LoadCryptoStorageKey(KeloHalCryptoKeyTypeMatterDeviceInfo, id, span));
    // a record is stored with its terminator; one without gets it here, if there is room
    if(span.size() == 0 || buf[span.size() - 1] != '\0') {
        VerifyOrReturnError(span.size() < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
        buf[span.size()] = '\0';
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t bufSize) {
    return GetString(kVendorName, buf, bufSize);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    // Numeric ids go through the exact-size loader, and the texts around them through GetString.
    return LoadFixed(KeloHalCryptoKeyTypeMatterDeviceInfo, kVendorId, vendorId);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t bufSize) {
    return GetString(kProductName, buf, bufSize);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    return LoadFixed(KeloHalCryptoKeyTypeMatterDeviceInfo, kProductId, productId);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t bufSize) {
    return GetString(kPartNumber, buf, bufSize);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t bufSize) {
    return GetString(kProductUrl, buf, bufSize);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t bufSize) {
    return GetString(kProductLabel, buf, bufSize);
}
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t bufSize) {
    return GetString(kSerialNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) {
    uint8_t bytes[4];
    MutableByteSpan span(bytes, sizeof(bytes));
    ReturnErrorOnFailure(LoadCryptoStorageKey(KeloHalCryptoKeyTypeMatterDeviceInfo, kManufacturingDate, span));
    VerifyOrReturnError(span.size() == sizeof(bytes), CHIP_ERROR_INVALID_ARGUMENT);
    // The year is two bytes, low byte first, followed by month and day: E8 07 03 0F is 0x07E8 =
    // 2024, month 3, day 15.
    year = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    month = bytes[2];
    day = bytes[3];
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    // The text doubles as the flag that a version was set, so 0 remains a valid number. If the
    // host sets an empty text, both getters go on reporting CHIP_ERROR_INCORRECT_STATE, whatever
    // the number.
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    hardwareVersion = m_hw_version;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t bufSize) {
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    // This must come before the subtraction below, which would wrap for a size of 0.
    VerifyOrReturnError(buf != nullptr && bufSize > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    // Unlike the factory texts, a version too long for the buffer is cut and still succeeds: a
    // buffer of 5 gets at most 4 characters and the terminator.
    size_t length = BoundedLength(m_hw_version_str, bufSize - 1);
    memcpy(buf, m_hw_version_str, length);
    buf[length] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) {
    // An empty id with success: this provider supplies no unique id for rotating device ids.
    uniqueIdSpan.reduce_size(0);
    return CHIP_NO_ERROR;
}

// Each call replaces the version before it, unlike the certification declaration. One byte is kept
// for the terminator, so a text of 25 characters is stored as its first 19.
void DeviceInstanceInfoProviderImpl::SetHardwareVersion(uint16_t number, const char* text) {
    kelo_check(text != nullptr);
    m_hw_version = number;
    size_t length = BoundedLength(text, kHardwareVersionStringSize - 1);
    memcpy(m_hw_version_str, text, length);
    m_hw_version_str[length] = '\0';
}

DeviceLayer::CommissionableDataProvider* GetCommissionableDataProvider() {
    static DeviceLayer::CommissionableDataProviderImpl provider;
    return &provider;
}

VYKDACProvider* GetDeviceAttestationCredentialsProvider() {
    // Built on the first call and shared from then on. The host must set the declaration through
    // this same accessor for the stack to find it.
    static VYKDACProvider provider;
    return &provider;
}

DeviceInstanceInfoProviderImpl* GetDeviceInstanceInfoProvider() {
    static DeviceInstanceInfoProviderImpl provider;
    return &provider;
}

DeviceLayer::DeviceInfoProviderImpl* GetDeviceInfoProvider() {
    // The label methods of this instance return CHIP_ERROR_INCORRECT_STATE while its storage
    // delegate is null; locales and calendar types work without one.
    static DeviceLayer::DeviceInfoProviderImpl provider;
    return &provider;
}

}  // namespace VYK
}  // namespace chip
