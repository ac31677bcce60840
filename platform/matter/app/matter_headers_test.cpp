/* The stand-in's basic types as the platform layer and the service rely on them: every public
 * header compiles on its own terms, the device event keeps the target's size, and spans,
 * optional and nullable values, bit flags, errors and storage keys behave as the stack's do. */
#include <gtest/gtest.h>

#include <string>

#include "access/Privilege.h"
#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "app/ConcreteAttributePath.h"
#include "app/InteractionModel.h"
#include "app/clusters/identify-server/identify-server.h"
#include "app/clusters/on-off-server/on-off-server.h"
#include "app/data-model/Nullable.h"
#include "app/server/CommissioningWindowManager.h"
#include "app/server/Dnssd.h"
#include "app/server/FailSafeContext.h"
#include "app/server/OnboardingCodesUtil.h"
#include "app/server/Server.h"
#include "app/testing/SimulatedController.h"
#include "app/util/attribute-metadata.h"
#include "app/util/attribute-storage.h"
#include "credentials/DeviceAttestationCredsProvider.h"
#include "credentials/FabricTable.h"
#include "crypto/RandUtils.h"
#include "inet/UDPEndPointManager.h"
#include "kelo_test.h"
#include "lib/core/CHIPError.h"
#include "lib/core/CHIPPersistentStorageDelegate.h"
#include "lib/core/DataModelTypes.h"
#include "lib/core/Optional.h"
#include "lib/support/BitFlags.h"
#include "lib/support/CHIPMem.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/DefaultStorageKeyAllocator.h"
#include "lib/support/Span.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/CHIPDeviceEvent.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/ConfigurationManager.h"
#include "platform/ConnectivityManager.h"
#include "platform/DeviceInfoProvider.h"
#include "platform/DeviceInstanceInfoProvider.h"
#include "platform/DiagnosticDataProvider.h"
#include "platform/KeyValueStoreManager.h"
#include "platform/PlatformManager.h"
#include "platform/internal/GenericConfigurationManagerImpl.h"
#include "platform/internal/GenericPlatformManagerImpl.h"
#include "protocols/interaction_model/StatusCode.h"
#include "setup_payload/ManualSetupPayloadGenerator.h"
#include "setup_payload/QRCodeSetupPayloadGenerator.h"
#include "setup_payload/SetupPayload.h"
#include "system/SystemClock.h"
#include "system/SystemLayer.h"

using namespace chip;

// Size and offset are checked together because fields could move inside the struct, shifting
// CallWorkFunct away from byte 8, while the total stayed at 40.
TEST(MatterTypes, DeviceEventIsFortyBytes) {
    EXPECT_EQ(sizeof(DeviceLayer::ChipDeviceEvent), 40u);
    EXPECT_EQ(offsetof(DeviceLayer::ChipDeviceEvent, CallWorkFunct), 8u);
}

// An error packs its range into the top byte and its value into the low 24 bits. For the platform
// row, 0xFFFFFFFE keeps only 0xFFFFFE, and range 1 above it gives 0x01FFFFFE, so the top byte of a
// negative platform code is lost.
TEST(MatterTypes, ErrorsCarryRangeAndValue) {
    struct Case {
        CHIP_ERROR error;
        uint32_t integer;
    } cases[] = {
        {CHIP_NO_ERROR, 0},
        {CHIP_ERROR_INCORRECT_STATE, 0x03},
        {CHIP_ERROR_TIMEOUT, 0x32},
        {CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 0xA0},
        {CHIP_ERROR_CONFIG_NOT_FOUND, 0x201},
        {CHIP_ERROR_PLATFORM(0xFFFFFFFE), 0x01FFFFFE},
    };
    // IsSuccess must agree with a zero integer in each row, which holds only for CHIP_NO_ERROR
    // here.
    for(const Case& c : cases) {
        EXPECT_EQ(c.error.AsInteger(), c.integer);
        EXPECT_EQ(c.error.IsSuccess(), c.integer == 0);
    }
    EXPECT_EQ(CHIP_ERROR_PLATFORM(7).GetRange(), ChipError::Range::kPlatform);
    // The text pads the integer to eight hex digits, so 0x32 prints as 00000032.
    EXPECT_STREQ(CHIP_ERROR_TIMEOUT.Format(), "CHIP Error 0x00000032");
}

TEST(MatterTypes, SpansViewWithoutOwning) {
    uint8_t bytes[] = {1, 2, 3, 4};
    MutableByteSpan span(bytes);
    EXPECT_EQ(span.size(), 4u);
    // The arguments are offset and length, not start and end: (1, 2) views the bytes {2, 3}, so
    // view[0] is 2.
    ByteSpan view = span.SubSpan(1, 2);
    EXPECT_EQ(view[0], 2);
    uint8_t copy[2];
    MutableByteSpan into(copy);
    EXPECT_EQ(CopySpanToMutableSpan(view, into), CHIP_NO_ERROR);
    EXPECT_TRUE(into.data_equal(view));
    // One byte of room cannot take the two-byte view. The copy must report an error instead of
    // truncating, and the destination span keeps its size of 1.
    MutableByteSpan small(copy, 1);
    EXPECT_EQ(CopySpanToMutableSpan(view, small), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.size(), 1u);
    // The length stops before the terminating zero, so "abc" gives 3 although the literal occupies
    // 4 bytes.
    EXPECT_EQ(CharSpan::fromCharString("abc").size(), 3u);
}

TEST(MatterTypes, OptionalNullableAndFlags) {
    Optional<uint16_t> missing;
    EXPECT_FALSE(missing.HasValue());
    EXPECT_EQ(missing.ValueOr(7), 7);
    EXPECT_EQ(MakeOptional<uint16_t>(3).Value(), 3);

    // A default-constructed Nullable starts as null, and SetNull must return it to that state even
    // after it has held a value.
    app::DataModel::Nullable<uint8_t> value;
    EXPECT_TRUE(value.IsNull());
    value.SetNonNull(2);
    EXPECT_FALSE(value.IsNull());
    EXPECT_EQ(value.Value(), 2);
    value.SetNull();
    EXPECT_TRUE(value.IsNull());

    // Raw exposes the combined bits: kOnNetwork alone is 4, and Set adds kBLE's bit 2 without
    // clearing it, giving 4 | 2 = 6.
    RendezvousInformationFlags flags(RendezvousInformationFlag::kOnNetwork);
    EXPECT_EQ(flags.Raw(), 4);
    EXPECT_TRUE(flags.Has(RendezvousInformationFlag::kOnNetwork));
    EXPECT_FALSE(flags.Has(RendezvousInformationFlag::kBLE));
    flags.Set(RendezvousInformationFlag::kBLE);
    EXPECT_EQ(flags.Raw(), 6);
}

// The held privilege comes first and the needed one second. Swapping them would let Operate pass
// where Manage is required, so the Manage and Operate pair is checked in both directions.
TEST(MatterTypes, PrivilegesCoverTheOnesBelow) {
    using Access::Privilege;
    EXPECT_TRUE(Access::PrivilegeCovers(Privilege::kAdminister, Privilege::kManage));
    EXPECT_TRUE(Access::PrivilegeCovers(Privilege::kManage, Privilege::kOperate));
    EXPECT_FALSE(Access::PrivilegeCovers(Privilege::kOperate, Privilege::kManage));
    EXPECT_FALSE(Access::PrivilegeCovers(Privilege::kView, Privilege::kOperate));
}

// Ids appear in lowercase hex with no 0x and no padding, so 0x1A becomes "1a" and 0x4003 becomes
// "4003". The exact spelling matters because a value stored under one name is not found under
// another after a restart.
TEST(MatterTypes, StorageKeysAreTheStacksNames) {
    kelo_test::run_firmware([] {
        EXPECT_STREQ(DefaultStorageKeyAllocator::UserLabelLengthKey(1).KeyName(), "g/userlbl/1");
        EXPECT_STREQ(DefaultStorageKeyAllocator::UserLabelIndexKey(0x1A, 0).KeyName(), "g/userlbl/1a/0");
        EXPECT_STREQ(DefaultStorageKeyAllocator::AttributeValue(1, 6, 0x4003).KeyName(), "g/a/1/6/4003");
        EXPECT_STREQ(DefaultStorageKeyAllocator::FabricMetadata(2).KeyName(), "f/2/m");
    });
}

// Shrinking a two-byte span to 3 would make it reach past its array, so the check must stop the
// program, not return an error. GoogleTest runs suites whose names end in DeathTest before the
// others.
TEST(MatterTypesDeathTest, SpanOutOfRangeStops) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          uint8_t bytes[2] = {};
                          MutableByteSpan span(bytes);
                          span.reduce_size(3);
                      }),
                      "VerifyOrDie failure");
}
