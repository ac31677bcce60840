/*
 * Checks the build's version record in three ways: the form of its values, the answers for a null
 * record, and the answers for a record made by the test. The last two belong together, since a
 * getter that ignored its argument would pass the null test and fail only with foreign values. The
 * values of the build are not fixed here, so they are compared with patterns, generated macros or
 * each other.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "version/build_info.h"

namespace {

TEST(Version, RecordCarriesTheBuildValuesInTheirForms) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    // regex_match has to cover the whole string, so a hash of 7 or 9 digits fails as well as one
    // with capital letters.
    EXPECT_TRUE(std::regex_match(v->git_hash, std::regex("[0-9a-f]{8}"))) << v->git_hash;
    EXPECT_TRUE(std::regex_match(v->build_date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")))
        << v->build_date;
    EXPECT_TRUE(std::regex_match(v->version, std::regex("r[0-9]+"))) << v->version;
    // A branch name has no fixed form, so it is only required not to be empty.
    EXPECT_STRNE(v->git_branch, "");
    // The host tools read the same generated values.
    EXPECT_STREQ(v->git_hash, VERSION_BUILD_GIT_HASH);
    EXPECT_EQ(v->target, VERSION_BUILD_TARGET);
}

TEST(Version, AbsentRecordAnswersWithTheBuildsOwnValues) {
    const Version* own = version_get();
    EXPECT_STREQ(version_get_githash(nullptr), version_get_githash(own));
    EXPECT_STREQ(version_get_gitbranch(nullptr), version_get_gitbranch(own));
    EXPECT_STREQ(version_get_builddate(nullptr), version_get_builddate(own));
    EXPECT_STREQ(version_get_version(nullptr), version_get_version(own));
    EXPECT_EQ(version_get_target(nullptr), version_get_target(own));
    // Compares with the build's own flag instead of a fixed value, so the test passes for a
    // modified tree and for an unmodified one.
    EXPECT_EQ(version_get_dirty_flag(nullptr), version_get_dirty_flag(own));
    EXPECT_STREQ(version_get_firmware_origin(nullptr), version_get_firmware_origin(own));
    EXPECT_STREQ(version_get_git_origin(nullptr), version_get_git_origin(own));
}

TEST(Version, GettersReadTheGivenRecord) {
    // The initialisers are positional and must follow the field order of Version; a field inserted
    // there shifts the values here.
    const Version other = {0xBE40, 1, 1, "0badc0de", "feature/x", "2024-01-02", "r7", 3,
                           true, "Official", "https://example.org/repo.git"};
    EXPECT_STREQ(version_get_githash(&other), "0badc0de");
    EXPECT_STREQ(version_get_gitbranch(&other), "feature/x");
    EXPECT_STREQ(version_get_builddate(&other), "2024-01-02");
    EXPECT_STREQ(version_get_version(&other), "r7");
    EXPECT_EQ(version_get_target(&other), 3);
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_STREQ(version_get_firmware_origin(&other), "Official");
    EXPECT_STREQ(version_get_git_origin(&other), "https://example.org/repo.git");
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
    // The answer is the same for a given, a null and the build's own record, because the argument
    // is not read.
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_STREQ(version_get_gitbranchnum(version_get()), "0");
}

}  // namespace
