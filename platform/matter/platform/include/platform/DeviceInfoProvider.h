/* User-facing device information: fixed and user labels per endpoint, supported locales and
 * calendar types. The base keeps the storage delegate and builds the label-list operations
 * on the platform's per-label calls (DeviceInfoProviderImpl). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/core/CHIPError.h"
#include "lib/core/CHIPPersistentStorageDelegate.h"
#include "lib/core/DataModelTypes.h"
#include "lib/support/Span.h"

namespace chip {
namespace app {
namespace Clusters {
/* A label: name and value, each a view of UTF-8 text (at most 16 bytes each on the wire). */
struct LabelStruct {
    CharSpan label;
    CharSpan value;
};
namespace TimeFormatLocalization {
enum class CalendarTypeEnum : uint8_t {
    kBuddhist = 0,
    kChinese = 1,
    kCoptic = 2,
    kEthiopian = 3,
    kGregorian = 4,
    kHebrew = 5,
    kIndian = 6,
    kIslamic = 7,
    kJapanese = 8,
    kKorean = 9,
    kPersian = 10,
    kTaiwanese = 11,
};
}  // namespace TimeFormatLocalization
}  // namespace Clusters
}  // namespace app

namespace DeviceLayer {

class DeviceInfoProvider {
public:
    static constexpr size_t kMaxLabelNameLength = 16;
    static constexpr size_t kMaxLabelValueLength = 16;
    static constexpr size_t kMaxUserLabelListLength = 10;

    using FixedLabelType = app::Clusters::LabelStruct;
    using UserLabelType = app::Clusters::LabelStruct;
    using CalendarType = app::Clusters::TimeFormatLocalization::CalendarTypeEnum;

    /* A walk over a list; the caller calls Release when done. Items stay valid until the next
     * call of Next or Release. */
    template <typename T>
    class Iterator {
    public:
        virtual ~Iterator() = default;
        virtual size_t Count() = 0;
        virtual bool Next(T& item) = 0;
        virtual void Release() = 0;
    };

    using FixedLabelIterator = Iterator<FixedLabelType>;
    using UserLabelIterator = Iterator<UserLabelType>;
    using SupportedLocalesIterator = Iterator<CharSpan>;
    using SupportedCalendarTypesIterator = Iterator<CalendarType>;

    DeviceInfoProvider() = default;
    virtual ~DeviceInfoProvider() = default;

    /* Where the user labels live (the server's persistent storage). */
    void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }
    PersistentStorageDelegate* GetStorageDelegate() const { return mStorage; }

    /* Replaces the endpoint's user labels (at most kMaxUserLabelListLength). */
    CHIP_ERROR SetUserLabelList(EndpointId endpoint, Span<const UserLabelType> labels);
    CHIP_ERROR ClearUserLabelList(EndpointId endpoint);
    CHIP_ERROR AppendUserLabel(EndpointId endpoint, const UserLabelType& label);

    virtual FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) = 0;
    virtual UserLabelIterator* IterateUserLabel(EndpointId endpoint) = 0;
    virtual SupportedLocalesIterator* IterateSupportedLocales() = 0;
    virtual SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() = 0;

protected:
    PersistentStorageDelegate* mStorage = nullptr;

    virtual CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& val) = 0;
    virtual CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t val) = 0;
    virtual CHIP_ERROR GetUserLabelAt(EndpointId endpoint, size_t index, UserLabelType& userLabel) = 0;
    virtual CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) = 0;
    virtual CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) = 0;
};

/* The installed provider; null before one is set. */
DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

}  // namespace DeviceLayer
}  // namespace chip
