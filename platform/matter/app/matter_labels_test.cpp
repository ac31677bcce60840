/* The device-info provider's label lists over a platform's per-label calls: a shorter list
 * leaves no stale labels, and lists or labels beyond the limits are refused untouched. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/DeviceInfoProvider.h"

using namespace chip;
using Label = DeviceLayer::DeviceInfoProvider::UserLabelType;

namespace {

/* Labels kept as strings per (endpoint, index); the length per endpoint. */
class MemoryLabels : public DeviceLayer::DeviceInfoProvider {
public:
    // The key is (endpoint, index) and the value is (name, value), so in the checks below .first
    // is the label's name and .second its value. The map is public because the tests read it
    // directly.
    std::map<std::pair<EndpointId, size_t>, std::pair<std::string, std::string>> labels;
    // An endpoint without an entry has never had a length stored. GetUserLabelLength reports that
    // as "not found", which differs from a stored length of 0.
    std::map<EndpointId, size_t> lengths;

    FixedLabelIterator* IterateFixedLabel(EndpointId) override { return nullptr; }
    UserLabelIterator* IterateUserLabel(EndpointId) override { return nullptr; }
    SupportedLocalesIterator* IterateSupportedLocales() override { return nullptr; }
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override { return nullptr; }

protected:
    CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& val) override {
        auto it = lengths.find(endpoint);
        if(it == lengths.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        val = it->second;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t val) override {
        lengths[endpoint] = val;
        return CHIP_NO_ERROR;
    }
    // Reading a label back always fails here. The list calls under test still have to succeed, so
    // they must not depend on it, and the tests look into the map instead.
    CHIP_ERROR GetUserLabelAt(EndpointId, size_t, UserLabelType&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& label) override {
        // The spans carry a pointer and a size, so the strings are built from both and no
        // terminator is needed. The copies stay valid after the caller's array is gone.
        labels[{endpoint, index}] = {std::string(label.label.data(), label.label.size()),
                                     std::string(label.value.data(), label.value.size())};
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) override {
        // Erasing an absent key does nothing and still counts as success, so deleting the same
        // index twice is harmless.
        labels.erase({endpoint, index});
        return CHIP_NO_ERROR;
    }
};

// CharSpan only points at the characters, so pass strings that outlive the label. The literals
// used here do.
Label label(const char* name, const char* value) {
    return Label{CharSpan::fromCharString(name), CharSpan::fromCharString(value)};
}

}  // namespace

TEST(MatterLabels, ShorterListLeavesNoStaleLabels) {
    MemoryLabels provider;
    Label three[] = {label("room", "office"), label("floor", "2"), label("desk", "left")};
    ASSERT_EQ(provider.SetUserLabelList(1, Span<const Label>(three)), CHIP_NO_ERROR);
    EXPECT_EQ(provider.lengths[1], 3u);
    Label one[] = {label("room", "kitchen")};
    ASSERT_EQ(provider.SetUserLabelList(1, Span<const Label>(one)), CHIP_NO_ERROR);
    EXPECT_EQ(provider.lengths[1], 1u);
    // The map holds the labels of all endpoints. Had indices 1 and 2 of the first list been left
    // behind, the size would be 3.
    EXPECT_EQ(provider.labels.size(), 1u);
    EXPECT_EQ(provider.labels[std::make_pair(EndpointId(1), size_t(0))].second, "kitchen");
    ASSERT_EQ(provider.AppendUserLabel(1, label("lamp", "on")), CHIP_NO_ERROR);
    // Appending uses the old length as the index: with one label stored, the new one lands at
    // index 1.
    EXPECT_EQ(provider.labels[std::make_pair(EndpointId(1), size_t(1))].first, "lamp");
    ASSERT_EQ(provider.ClearUserLabelList(1), CHIP_NO_ERROR);
    EXPECT_TRUE(provider.labels.empty());
    EXPECT_EQ(provider.lengths[1], 0u);
}

TEST(MatterLabels, LimitsAreCheckedBeforeAnythingIsWritten) {
    MemoryLabels provider;
    Label first[] = {label("room", "office")};
    ASSERT_EQ(provider.SetUserLabelList(1, Span<const Label>(first)), CHIP_NO_ERROR);
    // Each case breaks a single limit, either ten labels per list or 16 characters per name or
    // value, by exactly one.
    struct Case {
        const char* what;
        std::vector<Label> list;
        CHIP_ERROR error;
    } cases[] = {
        {"eleven labels", std::vector<Label>(11, label("a", "b")), CHIP_ERROR_INVALID_LIST_LENGTH},
        {"name of 17 characters", {label("abcdefghijklmnopq", "v")}, CHIP_ERROR_INVALID_ARGUMENT},
        {"value of 17 characters", {label("n", "abcdefghijklmnopq")}, CHIP_ERROR_INVALID_ARGUMENT},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(provider.SetUserLabelList(1, Span<const Label>(c.list.data(), c.list.size())), c.error) << c.what;
        // If the label had been deleted, operator[] would insert an empty one and the comparison
        // would still fail.
        EXPECT_EQ(provider.labels[std::make_pair(EndpointId(1), size_t(0))].second, "office") << c.what;
        EXPECT_EQ(provider.lengths[1], 1u) << c.what;
    }
    // Ten labels are accepted, so the limit is inclusive. The temporary vector lives until the end
    // of the full expression, which keeps the span valid during the call.
    EXPECT_EQ(provider.SetUserLabelList(1, Span<const Label>(std::vector<Label>(10, label("a", "b")).data(), 10)),
              CHIP_NO_ERROR);
    EXPECT_EQ(provider.AppendUserLabel(1, label("x", "y")), CHIP_ERROR_NO_MEMORY) << "the eleventh";
    // Endpoint 2 has no labels yet, so the error comes from the 17 characters and not from a full
    // list.
    EXPECT_EQ(provider.AppendUserLabel(2, label("abcdefghijklmnopq", "y")), CHIP_ERROR_INVALID_ARGUMENT);
}
