/*
 * Keeps a single constant record, filled at compile time from the version macros, and answers
 * questions about it or about a record the caller passes. Getters that read a field first go
 * through version_or_own, which replaces a null pointer with the build's record. No state changes
 * after start-up, so the calls need no order.
 */
#include "version/version.h"

#include "version/build_info.h"

static const Version version_record = {
    .magic = VERSION_MAGIC,
    .major = VERSION_MAJOR,
    .minor = VERSION_MINOR,
    .git_hash = VERSION_BUILD_GIT_HASH,
    .git_branch = VERSION_BUILD_GIT_BRANCH,
    .build_date = VERSION_BUILD_DATE,
    .version = VERSION_BUILD_RELEASE,
    .target = VERSION_BUILD_TARGET,
    .build_is_dirty = VERSION_BUILD_DIRTY,
    .firmware_origin = VERSION_BUILD_FIRMWARE_ORIGIN,
    .git_origin = VERSION_BUILD_GIT_ORIGIN,
};

/* An absent record stands for the build's own one. */
static const Version* version_or_own(const Version* v) {
    return v ? v : &version_record;
}

/* Returns the same pointer on each call; it stays valid for the whole run and must not be freed. */
const Version* version_get(void) {
    return &version_record;
}

/* The string belongs to the record and is not copied. */
const char* version_get_githash(const Version* v) {
    return version_or_own(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return version_or_own(v)->git_branch;
}

const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return version_or_own(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return version_or_own(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return version_or_own(v)->target;
}

bool version_get_dirty_flag(const Version* v) {
    return version_or_own(v)->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    return version_or_own(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return version_or_own(v)->git_origin;
}
