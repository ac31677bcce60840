/* The device's property report on the host link's channel 9: one property per frame, the
 * last one flagged. One definition for the firmware and the host tool. */
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_TEXT_MAX 128u /* characters of a key or a value; longer ones are cut */

typedef struct __attribute__((packed)) {
    char key[SL_INFO_TEXT_MAX + 1];   /* NUL-terminated; bytes after the NUL carry no meaning */
    char value[SL_INFO_TEXT_MAX + 1]; /* NUL-terminated; bytes after the NUL carry no meaning */
    uint8_t is_last;                  /* 1 on the report's last property, else 0 */
} SlInfoIntercomFrame;
static_assert(sizeof(SlInfoIntercomFrame) == 259, "a property frame is 259 bytes");

/* Fills `frame` from one property, cutting key and value to SL_INFO_TEXT_MAX characters. */
void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last);

#ifdef __cplusplus
}
#endif
