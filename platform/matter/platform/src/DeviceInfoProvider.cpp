/*
 * Keeps the user labels of an endpoint as numbered entries plus a stored length, and builds
 * setting, clearing and appending from operations on single entries. Entries change first and the
 * length is written last, so a new entry is counted only once it is stored. A length that cannot
 * be read is taken as an empty list.
 */
#include "platform/DeviceInfoProvider.h"

namespace chip {
namespace DeviceLayer {

/* The list is written label by label, then its length; labels beyond the new length are
 * deleted, so a shorter list leaves nothing behind. */
CHIP_ERROR DeviceInfoProvider::SetUserLabelList(EndpointId endpoint, Span<const UserLabelType> labels) {
    VerifyOrReturnError(labels.size() <= kMaxUserLabelListLength, CHIP_ERROR_INVALID_LIST_LENGTH);
    // All labels are checked before the first write, so one that is too long leaves the stored
    // list as it was.
    for(const UserLabelType& label : labels) {
        VerifyOrReturnError(label.label.size() <= kMaxLabelNameLength && label.value.size() <= kMaxLabelValueLength,
                            CHIP_ERROR_INVALID_ARGUMENT);
    }
    size_t previous = 0;
    if(!GetUserLabelLength(endpoint, previous).IsSuccess()) previous = 0;
    for(size_t i = 0; i < labels.size(); i++) {
        ReturnErrorOnFailure(SetUserLabelAt(endpoint, i, labels[i]));
    }
    // With 5 old labels and 2 new ones, this deletes entries 2, 3 and 4.
    for(size_t i = labels.size(); i < previous; i++) {
        DeleteUserLabelAt(endpoint, i);
    }
    return SetUserLabelLength(endpoint, labels.size());
}

CHIP_ERROR DeviceInfoProvider::ClearUserLabelList(EndpointId endpoint) {
    size_t length = 0;
    if(!GetUserLabelLength(endpoint, length).IsSuccess()) return CHIP_NO_ERROR;
    for(size_t i = 0; i < length; i++) {
        DeleteUserLabelAt(endpoint, i);
    }
    return SetUserLabelLength(endpoint, 0);
}

CHIP_ERROR DeviceInfoProvider::AppendUserLabel(EndpointId endpoint, const UserLabelType& label) {
    VerifyOrReturnError(label.label.size() <= kMaxLabelNameLength && label.value.size() <= kMaxLabelValueLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    size_t length = 0;
    if(!GetUserLabelLength(endpoint, length).IsSuccess()) length = 0;
    // The current length is also the index of the new entry, so it must stay below the maximum.
    VerifyOrReturnError(length < kMaxUserLabelListLength, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(SetUserLabelAt(endpoint, length, label));
    return SetUserLabelLength(endpoint, length + 1);
}

}  // namespace DeviceLayer
}  // namespace chip
