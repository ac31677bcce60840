/*
 * Sends three properties through one reused context to a collecting callback, then compares the
 * recorded lines.
 */
#include "toolbox/property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo_test.h"

namespace {

struct Seen {
    std::vector<std::string> lines;
};

// Copies the texts into a new string, because the key buffer is rewritten by the next property.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<Seen*>(context)->lines.push_back(std::string(key) + "=" + value + (last ? " (last)" : ""));
}

TEST(Property, KeysAreJoinedAndValuesFormatted) {
    kelo_test::run_firmware([] {
        Seen seen;
        PropertyValueContext context = {
            .key = kelo_string_alloc(),
            .value = kelo_string_alloc(),
            .out = collect,
            .sep = '_',
            .last = false,
            .context = &seen,
        };
        // The count separates key parts from format arguments: the first 2 texts form the key, and
        // 1u and 12u feed the format.
        property_value_out(&context, "%u.%u", 2, "firmware", "version", 1u, 12u);
        property_value_out(&context, NULL, 3, "radio", "mac", "ble", "00:11:22:33:44:55");
        context.last = true;
        // A single part gets no separator.
        property_value_out(&context, "%s", 1, "name", "a value longer than seven bytes");
        // Stops here on a wrong count, since the lines below index the vector.
        ASSERT_EQ(seen.lines.size(), 3u);
        EXPECT_EQ(seen.lines[0], "firmware_version=1.12");
        EXPECT_EQ(seen.lines[1], "radio_mac_ble=00:11:22:33:44:55");
        EXPECT_EQ(seen.lines[2], "name=a value longer than seven bytes (last)");
        kelo_string_free(context.key);
        kelo_string_free(context.value);
    });
}

} // namespace
