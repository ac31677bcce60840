/*
 * Reports the device's properties to the host once at start-up. The HAL walks them and calls a
 * static callback for each, which fills a frame on its stack and sends it over the opened channel.
 */
#include "sl_info/sl_info.h"

#include "intercom/intercom.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_info.h"
#include "sl_info/sl_info_frame.h"

#define TAG "SlInfo"

static void sl_info_send_property(const char* key, const char* value, bool last, void* context) {
    IntercomChannel* channel = context;
    SlInfoIntercomFrame frame;
    sl_info_frame_fill(&frame, key, value, last);
    /* The wait has no time limit, so a short count is a failure and not a timeout. */
    size_t sent = intercom_tx(channel, &frame, sizeof(frame), KeloWaitForever);
    kelo_check(sent == sizeof(frame), "SlInfo: a property frame was not sent whole");
}

void sl_info_on_system_start(void) {
    Intercom* intercom = kelo_record_open(RECORD_INTERCOM);
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdSlInfo, NULL, NULL);
    KELO_LOG_D(TAG, "Sending info ...");
    kelo_hal_info_get(sl_info_send_property, '_', channel);
    KELO_LOG_D(TAG, "Info sent");
    kelo_record_close(RECORD_INTERCOM);
}
