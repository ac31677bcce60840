// Commands from the host on the crypto backup channel, through the channel's receive callback,
// to the command threads and the network processor's flash. The flash is a stand-in here: the
// 20480 bytes of the key area, and any command outside them is a finding.
//
// An input is a sequence of frames: a byte 0 starts a whole 524-byte event taken from the
// bytes after it (zero-filled when the input ends first); any other byte n starts a payload of
// n bytes, which has the wrong size. Every answer must be 524 bytes; after each frame the
// command thread has ended before the next.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto_backup/crypto_backup.h"
#include "intercom/intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo_fuzz.h"
#include "sl_si91x_common_flash.h"
#include "sl_wifi.h"

/* The firmware's receive hook of the Wi-Fi stand-in, which the device information brings; this
 * harness has no data path. */
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t*) {
    return SL_STATUS_OK;
}

namespace {
int link_record, wifi_record, channel_record;
IntercomRxCallback rx_callback;
void* rx_context;
uint8_t flash[CRYPTO_BACKUP_AREA_SIZE];
}  // namespace

extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId, IntercomRxCallback callback,
                                                  void* context) {
    rx_context = context;
    rx_callback = callback;
    return reinterpret_cast<IntercomChannel*>(&channel_record);
}

extern "C" size_t intercom_tx(IntercomChannel*, const void*, size_t size, uint32_t) {
    if(size != CRYPTO_BACKUP_EVENT_SIZE) abort();
    return size;
}

extern "C" sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output) {
    if(address > sizeof(flash) || length > sizeof(flash) - address) abort();
    memcpy(output, flash + address, length);
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data, uint32_t length,
                                                              uint8_t erase) {
    if(address > sizeof(flash) || length > sizeof(flash) - address) abort();
    if(erase) {
        memset(flash + address, 0xFF, length);
    } else {
        for(uint32_t i = 0; i < length; i++) flash[address + i] &= data[i];
    }
    return SL_STATUS_OK;
}

namespace {

void setup() {
    memset(flash, 0xFF, sizeof flash);
    kelo_record_init();
    kelo_record_create("wifi", &wifi_record);
    kelo_record_create(RECORD_INTERCOM, &link_record);
    crypto_backup_server_init();
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo_fuzz::for_each_sized_message(data, size, CRYPTO_BACKUP_EVENT_SIZE, [](const uint8_t* payload, size_t length) {
        rx_callback(payload, length, rx_context);
        /* a Read takes 40 chunks 10 ms apart; the thread is reaped after it */
        kelo_delay_ms(500);
    });
    return 0;
}
