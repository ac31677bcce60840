/* The build's version record: one constant record, filled at build time from source control
 * and the build settings, and a getter per field.
 *
 * Every getter accepts NULL and then answers with the build's own value, so callers never
 * need to test for an absent record. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40
#define VERSION_MAJOR 1
#define VERSION_MINOR 1

typedef struct {
    uint16_t magic; /* record marker, VERSION_MAGIC */
    uint8_t major; /* record layout major number */
    uint8_t minor; /* record layout minor number */
    const char* git_hash; /* short commit hash, 8 hexadecimal digits */
    const char* git_branch; /* branch name of the source tree */
    const char* build_date; /* YYYY-MM-DD */
    const char* version; /* release name: "r" and the release number */
    uint8_t target; /* hardware target number */
    bool build_is_dirty; /* the tree had uncommitted changes */
    const char* firmware_origin; /* who built it, "Official" for release builds */
    const char* git_origin; /* address of the source repository */
} Version;

/* The build's record (in read-only memory). */
const Version* version_get(void);

const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
/* Always "0": the record carries no branch number. */
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
/* An absent record answers with the build's own flag, like every other getter: answering
 * false would report a modified tree as clean. */
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
